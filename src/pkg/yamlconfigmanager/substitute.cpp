#include "pkg/yamlconfigmanager/substitute.h"

#include <map>

#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::yamlconfigmanager {

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

errs::error TextTooLarge() {
  return errs::ErrYmlVal(gofmt::Sprintf("Substituted text grows beyond %d bytes", kMaxSubstitutedBytes));
}

}  // namespace

errs::error PrepareVars(VarScope& scope, const std::vector<FlagVar>& flag_vars) {
  for (const auto& [key, values] : flag_vars) {
    scope.vars[key] = VarScope::Entry{values, false};
  }
  // Names are taken from a snapshot, values are updated in place so that later
  // expansions see the expanded form.
  std::vector<std::string> names;
  names.reserve(scope.vars.size());
  for (const auto& [name, entry] : scope.vars) names.push_back(name);

  std::map<std::string, VarScope::Entry> collected;
  for (const auto& name : names) {
    std::vector<std::string> expanded;
    std::size_t bytes = 0;
    // Copy: expanding may not touch this entry, but it is replaced below.
    const std::vector<std::string> values = scope.vars[name].values;
    for (const auto& value : values) {
      auto more = replaceVars(scope, value);
      if (!more) return more.error();
      for (auto& item : *more) {
        bytes += item.size();
        expanded.push_back(std::move(item));
      }
      if (expanded.size() > kMaxExpansionResults || bytes > kMaxExpansionBytes) {
        return errs::ErrYmlVal(gofmt::Sprintf(
            "Variable references expand to more than %d values or %d bytes; a variable may refer to itself",
            kMaxExpansionResults, kMaxExpansionBytes));
      }
    }
    scope.vars[name] = VarScope::Entry{expanded, false};

    std::string new_name = name;
    auto refs = FindReferences(name);
    if (!refs.empty()) {
      ReplaceResult replaced = Replacer(scope, refs, name);
      if (replaced.err) return replaced.err;
      new_name = Join(replaced.texts, ",");
    }
    collected[new_name] = VarScope::Entry{std::move(expanded), false};
  }
  scope.vars = std::move(collected);
  return nullptr;
}

SubstituteResult SubstituteText(const VarScope& scope, std::string_view text) {
  SubstituteResult res;
  auto refs = FindReferences(text);
  if (refs.empty()) {
    res.text = std::string(text);
    return res;
  }
  res.text.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& ref : refs) {
    std::size_t at = text.find(ref.full, pos);  // references are found left to right
    res.text.append(text, pos, at - pos);
    ReplaceResult replaced = Replacer(scope, {ref}, ref.full);
    if (replaced.err) {
      res.err = replaced.err;
    } else if (replaced.found) {
      res.found = true;
    }
    for (std::size_t i = 0; i < replaced.texts.size(); ++i) {
      if (i > 0) res.text += ',';
      res.text += replaced.texts[i];
    }
    pos = at + ref.full.size();
    if (res.text.size() > kMaxSubstitutedBytes) {
      res.err = TextTooLarge();
      res.text = std::string(text);
      return res;
    }
  }
  res.text.append(text, pos, std::string_view::npos);
  return res;
}

}  // namespace cindral::yamlconfigmanager
