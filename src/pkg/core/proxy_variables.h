// The proxy variables that the work under a context uses in place of the
// process's own. The local API servers run requests that name different
// proxies side by side, so each request's proxy travels with its context to
// its transfers and to the children it starts; the process environment is
// never rewritten for it.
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
// proxy variables (the other proxy settings, such as "no_proxy", stay the
// process's).
Context WithProxyVariables(const Context& parent, const ProxyVariables& vars);
// The variables the context carries; nullopt when the process's own apply.
std::optional<ProxyVariables> ProxyVariablesOf(const Context& ctx);

// env ("NAME=value" entries) with every entry of the four names dropped and
// each non-empty value of vars added: the environment of a child of the work
// that carries vars.
std::vector<std::string> WithProxyEntries(std::vector<std::string> env, const ProxyVariables& vars);

}  // namespace cindral::core
