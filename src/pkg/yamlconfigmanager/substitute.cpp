#include "pkg/yamlconfigmanager/substitute.h"

#include <algorithm>
#include <functional>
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

// A variable whose values lead back to itself would expand without end; name
// the first such loop. A value that is exactly a reference to its own variable
// is left as written by the expansion and so is no loop.
errs::error FindLoop(const VarScope& scope) {
  // Edges to the variables a value refers to that the expansion would replace.
  auto next = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& value : scope.vars.at(name).values) {
      for (const auto& ref : FindReferences(value)) {
        auto it = scope.vars.find(ref.name);
        if (it == scope.vars.end() || it->second.emptyText || it->second.values.empty()) continue;
        if (ref.name == name && value == ref.full) continue;
        out.push_back(ref.name);
      }
    }
    return out;
  };
  enum class Mark { kNew, kOpen, kDone };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::function<errs::error(const std::string&)> visit = [&](const std::string& name) -> errs::error {
    Mark& mark = marks[name];
    if (mark == Mark::kDone) return nullptr;
    if (mark == Mark::kOpen) {
      auto from = std::find(path.begin(), path.end(), name);
      std::vector<std::string> loop(from, path.end());
      loop.push_back(name);
      return errs::ErrYmlVal(gofmt::Sprintf("Variable %s refers to itself (%s)", name, Join(loop, " -> ")));
    }
    mark = Mark::kOpen;
    path.push_back(name);
    for (const auto& to : next(name)) {
      if (auto err = visit(to)) return err;
    }
    path.pop_back();
    marks[name] = Mark::kDone;
    return nullptr;
  };
  for (const auto& [name, entry] : scope.vars) {
    if (auto err = visit(name)) return err;
  }
  return nullptr;
}

}  // namespace

errs::error PrepareVars(VarScope& scope, const std::vector<FlagVar>& flag_vars) {
  for (const auto& [key, values] : flag_vars) {
    scope.vars[key] = VarScope::Entry{values, false};
  }
  if (auto err = FindLoop(scope)) return err;
  // Names are taken from a snapshot, values are updated in place so that later
  // expansions see the expanded form.
  std::vector<std::string> names;
  names.reserve(scope.vars.size());
  for (const auto& [name, entry] : scope.vars) names.push_back(name);

  std::map<std::string, VarScope::Entry> collected;
  // The bounds hold for all variables together.
  std::size_t count = 0, bytes = 0;
  for (const auto& name : names) {
    std::vector<std::string> expanded;
    // Copy: expanding may not touch this entry, but it is replaced below.
    const std::vector<std::string> values = scope.vars[name].values;
    for (const auto& value : values) {
      auto more = replaceVars(scope, value);
      if (!more) return more.error();
      count += more->size();
      for (auto& item : *more) {
        bytes += item.size();
        expanded.push_back(std::move(item));
      }
      if (count > kMaxExpansionResults) return ErrTooManyValues();
      if (bytes > kMaxExpansionBytes) return ErrTooManyBytes();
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
