// The fixed tables that tell test frameworks, test reporters and public
// repositories of Java builds apart, and the lines the report shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analyzer/core/core.h"

namespace cindral::analyzer::dependencies::java {

// Framework key to group:artifact coordinates, in table order.
using frameworkTable = std::vector<std::pair<std::string, std::vector<std::string>>>;
const frameworkTable& javaTestFrameworks();

// Reporter key to an unanchored expression, in table order.
using reporterTable = std::vector<std::pair<std::string, std::string>>;
const reporterTable& javaTestReporters();

// Bare host names of public Maven repositories and their mirrors.
const std::unordered_set<std::string>& publicMavenHosts();

// The table key and kind ("framework" or "reporter") of a dependency text
// (group:artifact[:version]; the version is cut first when cut_version).
// Frameworks match on the artifact id alone, the first key in table order
// winning; reporters match the whole uncut text. An empty key: neither.
std::pair<std::string, core::DependencyType> findDep(std::string_view text, bool cut_version);

// The kept records by key, in the order found.
using keptDeps = std::vector<std::pair<std::string, core::Dependency>>;

// Keeps dep under key, in place of one kept there before.
void keepDep(keptDeps& deps, const std::string& key, core::Dependency dep);

// The repository URL as the report shows it (a password hidden) when its
// host, port included, is not a public one; nothing for a public host or a
// text without host.
std::optional<std::string> privateRepository(const std::string& url);

// "key -> Name" lines: frameworks first, reporters second.
std::pair<std::vector<std::string>, std::vector<std::string>> parseDetectedDeps(const keptDeps& deps);

}  // namespace cindral::analyzer::dependencies::java
