/*
 * Per-request proxy values and child environment entries travel as context values, each stored as
 * one string of texts joined by NULs. WithProxyVariables and ProxyVariablesOf write and read the
 * four proxy values, and WithChildEntries and ChildEntriesOf do the same for child entries.
 * WithProxyEntries turns carried proxy values into a child's "NAME=value" list.
 */
#include "pkg/core/work_environment.h"

#include <algorithm>

namespace cindral::core {
namespace {

// Each value of a context holds its texts split by NULs: a text is cut at its
// first NUL, as the C texts that transfers and children get would cut it.
constexpr char kSeparator = '\0';
constexpr std::string_view kProxyVariablesKey = "ProxyVariables";
constexpr std::string_view kChildEntriesKey = "ChildEntries";

// Each text is cut at its own first NUL so the separators stay unambiguous: {"a", "b\0c"} joins to
// "a\0b".
std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += kSeparator;
    joined += std::string_view(texts[i]).substr(0, texts[i].find(kSeparator));
  }
  return joined;
}

// Always returns at least one text: "" gives {""} and "a\0\0b" gives {"a", "", "b"}, so it undoes
// Join.
std::vector<std::string> Split(const std::string& joined) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t end; (end = joined.find(kSeparator, from)) != std::string::npos; from = end + 1) {
    out.push_back(joined.substr(from, end - from));
  }
  out.push_back(joined.substr(from));
  return out;
}

// An entry without '=' is all name.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Context WithProxyVariables(const Context& parent, const ProxyVariables& vars) {
  // Always three separators, so a carried value is never the "" of an absent key.
  return WithValue(parent, std::string(kProxyVariablesKey), Join({vars.begin(), vars.end()}));
}

std::optional<ProxyVariables> ProxyVariablesOf(const Context& ctx) {
  const std::string joined = ctx.Value(kProxyVariablesKey);
  // An empty value is an absent key; carried proxy values are never empty, since four values
  // joined always hold three NULs.
  if (joined.empty()) return std::nullopt;
  const auto texts = Split(joined);
  ProxyVariables vars;
  // A value that does not split into exactly four texts is treated as absent.
  if (texts.size() != vars.size()) return std::nullopt;
  std::copy(texts.begin(), texts.end(), vars.begin());
  return vars;
}

// Every entry of the four names is dropped, whatever its value. With {"PATH=/bin", "http_proxy=x"}
// and vars {"p", "", "", ""}, the result is {"PATH=/bin", "http_proxy=p"}.
std::vector<std::string> WithProxyEntries(std::vector<std::string> env, const ProxyVariables& vars) {
  std::erase_if(env, [](const std::string& entry) {
    return std::find(kProxyVariableNames.begin(), kProxyVariableNames.end(), NameOf(entry)) !=
           kProxyVariableNames.end();
  });
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (!vars[i].empty()) env.push_back(std::string(kProxyVariableNames[i]) + "=" + vars[i]);
  }
  return env;
}

Context WithChildEntries(const Context& parent, const std::vector<std::string>& entries) {
  std::vector<std::string> all = entries;
  // Inherited entries whose name no given entry has are kept after the given ones. Duplicates
  // among the given entries themselves stay.
  for (auto& inherited : ChildEntriesOf(parent)) {
    const bool replaced = std::any_of(entries.begin(), entries.end(),
                                      [&](const std::string& e) { return NameOf(e) == NameOf(inherited); });
    if (!replaced) all.push_back(std::move(inherited));
  }
  // With nothing given and nothing inherited, no new context value is added.
  if (all.empty()) return parent;
  return WithValue(parent, std::string(kChildEntriesKey), Join(all));
}

std::vector<std::string> ChildEntriesOf(const Context& ctx) {
  const std::string joined = ctx.Value(kChildEntriesKey);
  if (joined.empty()) return {};
  return Split(joined);
}

}  // namespace cindral::core
