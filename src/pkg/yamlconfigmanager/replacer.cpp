/*
 * Finds "${name}" references in a text and expands them against a VarScope. Replacer substitutes
 * each distinct resolved reference once, crossing the current texts with every value of a list
 * variable, so one text can become many. Expand feeds each changed result back through the same
 * scan until no reference in it resolves. It counts rounds against kMaxExpansionDepth and checks
 * the running count and byte total of results against kMaxExpansionResults and kMaxExpansionBytes.
 * replaceVars starts this at depth 0.
 */
#include "pkg/yamlconfigmanager/replacer.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_set>

#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "platform/environment.h"

namespace cindral::yamlconfigmanager {

namespace {

// Calls visit(full, name) for each reference, left to right.
template <class F>
void ScanReferences(std::string_view text, F&& visit) {
  std::size_t pos = 0;
  while (true) {
    std::size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    // The first brace after "${" decides: "}" closes a reference and "{" means none starts here.
    // Example: "a${b}c" yields full "${b}" and name "b", and "${}" yields an empty name.
    std::size_t end = text.find_first_of("{}", start + 2);
    if (end == std::string_view::npos) break;  // no closing brace anywhere after
    if (text[end] == '}') {
      // Scanning resumes after the closing brace, so references never overlap.
      visit(text.substr(start, end - start + 1), text.substr(start + 2, end - start - 2));
      pos = end + 1;
    } else {
      // "${{" or "${a{": no reference starts here; the next "$" may start one.
      pos = start + 1;
    }
  }
}

}  // namespace

// Duplicates are kept, one entry per occurrence.
std::vector<VarRef> FindReferences(std::string_view text) {
  std::vector<VarRef> refs;
  ScanReferences(text, [&](std::string_view full, std::string_view name) {
    refs.push_back({std::string(full), std::string(name)});
  });
  return refs;
}

namespace {

std::optional<std::string> EnvValue(const std::string& name) {
  auto value = platform::Getenv(name);
  // A variable that is set but empty is treated as unset.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The result is built in a copy, and the inserted text is never searched again, so a value
// containing the reference does not loop.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    if (out.empty()) out.reserve(text.size());
    out.append(text, pos, hit - pos);
    out += with;
    pos = hit + what.size();
  }
  // With a non-empty `what`, pos is still 0 only when nothing matched, so text stays as it was.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}


// The expansion rule for variable values: worth expanding when the environment
// holds the name or a variable holds anything but an empty text.
bool Expandable(const VarScope& scope, const std::string& name) {
  auto it = scope.vars.find(name);
  if (it != scope.vars.end() && !it->second.emptyText) return true;
  return EnvValue(name).has_value();
}

errs::Result<std::vector<std::string>> Expand(const VarScope& scope, std::string_view text, int depth) {
  // A repeated reference is replaced on its first occurrence already.
  std::vector<VarRef> refs;
  // The views point into text, which outlives the set.
  std::unordered_set<std::string_view> seen;
  ScanReferences(text, [&](std::string_view full, std::string_view name) {
    if (seen.insert(full).second) refs.push_back({std::string(full), std::string(name)});
  });
  bool worth = false;
  for (const auto& ref : refs) {
    if (Expandable(scope, ref.name)) {
      worth = true;
      break;
    }
  }
  // No reference can change anything, so the text is final; this is where the recursion ends.
  if (!worth) return std::vector<std::string>{std::string(text)};
  // Depth is checked only when another round would substitute something.
  if (depth >= kMaxExpansionDepth) {
    return errs::Fail(errs::ErrYmlVal(gofmt::Sprintf(
        "Variable references still resolve after %d rounds of expansion: a variable refers to itself, directly or "
        "through other variables",
        kMaxExpansionDepth)));
  }
  ReplaceResult replaced = Replacer(scope, refs, text);
  // Unresolved references are only logged here, even in strict mode.
  if (replaced.overflow) return errs::Fail(replaced.err);
  std::vector<std::string> out;
  std::size_t bytes = 0;
  for (auto& result : replaced.texts) {
    std::vector<std::string> more;
    if (result == text) {
      // Nothing changed (a variable holding itself or no values): expanding
      // again would never end.
      more.push_back(std::move(result));
    } else {
      // Example: a=["x","y"] and text "${a}-${a}" give "x-x" and "y-y"; each holds no reference,
      // so each comes back as itself.
      auto expanded = Expand(scope, result, depth + 1);
      if (!expanded) return expanded;
      more = std::move(*expanded);
    }
    for (auto& item : more) {
      bytes += item.size();
      out.push_back(std::move(item));
    }
    // Checked after each result's expansions are appended, so the bounds cover all results of this
    // round together.
    if (out.size() > kMaxExpansionResults) return errs::Fail(ErrTooManyValues());
    if (bytes > kMaxExpansionBytes) return errs::Fail(ErrTooManyBytes());
  }
  return out;
}

}  // namespace

errs::error ErrTooManyValues() {
  return errs::ErrYmlVal(gofmt::Sprintf("Variable references expand to more than %d values", kMaxExpansionResults));
}

errs::error ErrTooManyBytes() {
  return errs::ErrYmlVal(gofmt::Sprintf("Variable references expand to more than %d bytes", kMaxExpansionBytes));
}

// A variable whose list is empty falls back to the environment.
std::vector<std::string> VarScope::Resolve(const std::string& name) const {
  auto it = vars.find(name);
  if (it != vars.end() && !it->second.values.empty()) return it->second.values;
  if (auto env = EnvValue(name)) return {*env};
  return {};
}

ReplaceResult Replacer(const VarScope& scope, const std::vector<VarRef>& refs, std::string_view text) {
  ReplaceResult res;
  // Starts with the text itself as the one current result.
  res.texts.emplace_back(text);
  // A reference met again has nothing left to replace; crossing again would
  // only repeat every result.
  std::set<std::string> done;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const VarRef& ref = refs[i];
    const bool last = i + 1 == refs.size();
    if (done.contains(ref.full)) continue;
    std::vector<std::string> values = scope.Resolve(ref.name);
    if (values.empty()) {
      if (scope.strict) {
        if (scope.logger != nullptr) {
          errs::error logged = errs::ErrYmlVal(gofmt::Sprintf(
              "Environment variable not set against the variable- %s mentioned in yaml", ref.name));
          scope.logger->Errorf("%s", logged.Text());
        }
        // When the unresolved reference is the last one, found is set and the texts built so far
        // are returned, with err set in strict mode.
        if (last) {
          res.found = true;
          res.err = errs::ErrYmlVal("Environment variable not set against the variable given in .cindral.yaml");
          return res;
        }
      } else {
        if (scope.logger != nullptr) {
          scope.logger->Debugf("Environment variable not set against the variable - %s mentioned in yaml", ref.name);
        }
        if (last) {
          res.found = true;
          return res;
        }
      }
      continue;
    }
    done.insert(ref.full);
    // Checked before building, so the product is never allocated: 600 texts times 500 values gives
    // 300000, above the 250000 bound.
    if (res.texts.size() * values.size() > kMaxExpansionResults) {
      res.found = true;
      res.err = ErrTooManyValues();
      res.overflow = true;
      return res;
    }
    std::vector<std::string> next;
    next.reserve(res.texts.size() * values.size());
    std::size_t bytes = 0;
    // Value-major order: texts [t1,t2] with values [v1,v2] give t1/v1, t2/v1, t1/v2, t2/v2.
    for (const auto& value : values) {
      for (const auto& current : res.texts) {
        std::string replaced = current;
        ReplaceAll(replaced, ref.full, value);
        // bytes counts only the new texts of this reference and restarts for each reference.
        bytes += replaced.size();
        if (bytes > kMaxExpansionBytes) {
          res.found = true;
          res.err = ErrTooManyBytes();
          res.overflow = true;
          return res;
        }
        next.push_back(std::move(replaced));
      }
    }
    res.texts = std::move(next);
  }
  // found means the text had references at all, resolved or not.
  res.found = !refs.empty();
  return res;
}

errs::Result<std::vector<std::string>> replaceVars(const VarScope& scope, std::string_view text) {
  return Expand(scope, text, 0);
}

}  // namespace cindral::yamlconfigmanager
