// What the work under a context sees in place of the process environment.
// The local API servers run requests side by side, each with its own proxy
// and its own test-list address for the runners it starts, so these travel
// with each request's context to its transfers and its children; the process
// environment is never rewritten for a request.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"

namespace cindral::core {

// The four variables, in this order, as ProxyVariables holds their values.
inline constexpr std::array<std::string_view, 4> kProxyVariableNames = {"http_proxy", "https_proxy", "HTTP_PROXY",
                                                                        "HTTPS_PROXY"};
// A value per name of kProxyVariableNames; an empty one counts as unset.
using ProxyVariables = std::array<std::string, 4>;

// A child of parent whose work uses vars in place of the process's four
// proxy variables, for its transfers and its children (the other proxy
// settings, such as "no_proxy", stay the process's).
Context WithProxyVariables(const Context& parent, const ProxyVariables& vars);
// The variables the context carries; nullopt when the process's own apply.
std::optional<ProxyVariables> ProxyVariablesOf(const Context& ctx);

// env ("NAME=value" entries) with every entry of the four names dropped and
// each non-empty value of vars added.
std::vector<std::string> WithProxyEntries(std::vector<std::string> env, const ProxyVariables& vars);

// A child of parent whose children (the processes its work starts) get
// entries ("NAME=value") over the process environment, beside those parent
// gives them (an entry here wins over one of the same name there).
Context WithChildEntries(const Context& parent, const std::vector<std::string>& entries);
// The entries the children of the work under ctx get; none when it gives none.
std::vector<std::string> ChildEntriesOf(const Context& ctx);

}  // namespace cindral::core
