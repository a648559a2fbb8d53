#include "pkg/core/proxy_variables.h"

#include <algorithm>

namespace cindral::core {
namespace {

// One context value holds the four, split by NULs: a value is cut at its
// first NUL, as the C texts that transfers and children get it in would cut
// it, and a carried value always holds three, so it is never the "" of an
// absent key.
constexpr std::string_view kProxyVariablesKey = "ProxyVariables";
constexpr char kSeparator = '\0';

}  // namespace

Context WithProxyVariables(const Context& parent, const ProxyVariables& vars) {
  std::string joined;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (i) joined += kSeparator;
    joined += std::string_view(vars[i]).substr(0, vars[i].find(kSeparator));
  }
  return WithValue(parent, std::string(kProxyVariablesKey), std::move(joined));
}

std::optional<ProxyVariables> ProxyVariablesOf(const Context& ctx) {
  const std::string joined = ctx.Value(kProxyVariablesKey);
  if (joined.empty()) return std::nullopt;
  ProxyVariables vars;
  std::size_t from = 0;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const std::size_t end = i + 1 < vars.size() ? joined.find(kSeparator, from) : joined.size();
    if (end == std::string::npos) return std::nullopt;
    vars[i] = joined.substr(from, end - from);
    from = end + 1;
  }
  return vars;
}

std::vector<std::string> WithProxyEntries(std::vector<std::string> env, const ProxyVariables& vars) {
  std::erase_if(env, [](const std::string& entry) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::find(kProxyVariableNames.begin(), kProxyVariableNames.end(), name) != kProxyVariableNames.end();
  });
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (!vars[i].empty()) env.push_back(std::string(kProxyVariableNames[i]) + "=" + vars[i]);
  }
  return env;
}

}  // namespace cindral::core
