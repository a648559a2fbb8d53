// The version-2 outcome of a discover request as a filter text of the test
// query language: the tests that the Maven runner reported, limited to the
// TestNG suite files that the Maven options or the project's POM name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/error.h"

namespace cindral::server::apis::discovery {

struct DiscoveryV2 {
  std::string Filter;          // "filter", left out when empty
  std::string Status;          // "status": "success" or "failed"
  std::string Message;         // "message", left out when empty
  std::string ExecutionLevel;  // "executionLevel": "suiteMethod" or "suiteClass", left out when empty
};
std::string ToJson(const DiscoveryV2& v);

// The Maven options whose value may follow as a separate token.
bool IsMavenValueOption(std::string_view token);

// Every text split at white space, in order; a value option joined with its
// next token as "option=value"; leading backquotes removed from each token.
std::vector<std::string> splitAndGroupMavenFlags(const std::vector<std::vector<std::string>>& flag_lists);
// The "-Dname=value" properties; a later one wins.
std::map<std::string, std::string> extractSystemProperties(const std::vector<std::string>& tokens);
// The POM that "-f=" names (blanks and quotes trimmed), else "pom.xml".
std::string extractPomFile(const std::vector<std::string>& tokens);
// The suite files of the property "surefire.suiteXmlFiles", else of the
// surefire plugins of the POM; a missing POM gives none.
errs::Result<std::vector<std::string>> extractTestNgXMLFiles(const std::vector<std::string>& tokens);
// The "suiteXmlFile" entries of every surefire plugin of a build section.
errs::Result<std::vector<std::string>> extractXMLFilesFromPom(const std::string& pom,
                                                              const std::map<std::string, std::string>& properties);
// "${name}" replaced by the property's value; unknown names stay as written.
std::string expandPlaceholders(std::string_view text, const std::map<std::string, std::string>& properties);

// The filter for the test names that version-2 discovery gave for record.
DiscoveryV2 getV2DiscoveryFilter(const models::BriselYamlConfig& record, const std::vector<std::string>& tests);

}  // namespace cindral::server::apis::discovery
