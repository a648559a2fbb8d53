// Textual variable references ("${name}") and their expansion against a table
// of variables, the process environment and a strict switch.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/yamlconfigmanager/limits.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::yamlconfigmanager {

// Expansion stops with an error beyond these bounds: a variable that refers to
// itself would otherwise expand without end, and lists crossed with lists can
// exhaust memory (each value is held several times over, some hundreds of
// bytes in all). They lie far above what real job files hold: the values of
// a job file of the largest size fit, and four times its bytes.
inline constexpr int kMaxExpansionDepth = 1000;
inline constexpr std::size_t kMaxExpansionResults = 250'000;
inline constexpr std::size_t kMaxExpansionBytes = 4 * kMaxJobFileBytes;

// The refusals of those bounds.
errs::error ErrTooManyValues();
errs::error ErrTooManyBytes();

// One occurrence of "${name}" in a text: its full text and the name between the
// braces, taken exactly (blanks included, possibly empty).
struct VarRef {
  std::string full;
  std::string name;
  friend bool operator==(const VarRef&, const VarRef&) = default;
};

// Every reference in the text, left to right. "${{...}}" (a secret reference)
// is not a reference.
std::vector<VarRef> FindReferences(std::string_view text);

// The variables one substitution works with, in their list form.
struct VarScope {
  struct Entry {
    std::vector<std::string> values;
    // The variable still holds the empty text it was written with; such a
    // variable does not make a value worth expanding.
    bool emptyText = false;
  };
  std::map<std::string, Entry> vars;
  bool strict = false;
  // May be null: nothing is logged (used where the text may be a secret).
  lumber::Logger* logger = nullptr;

  // The values of a name: the variable's, else a set and non-empty environment
  // variable of that exact name, else none (unresolved).
  std::vector<std::string> Resolve(const std::string& name) const;
};

struct ReplaceResult {
  std::vector<std::string> texts;
  bool found = false;
  errs::error err;
  // err is a bound being exceeded, not an unresolved reference in strict mode.
  bool overflow = false;
};

// Replaces the given references in the text, crossing the results with the
// values of each resolved reference in turn.
ReplaceResult Replacer(const VarScope& scope, const std::vector<VarRef>& refs, std::string_view text);

// Expands one variable value until no reference in it resolves; a value may
// yield several texts when it refers to list variables.
errs::Result<std::vector<std::string>> replaceVars(const VarScope& scope, std::string_view text);

}  // namespace cindral::yamlconfigmanager
