// Substitution of variable references in whole texts: preparing the variable
// table (command-line variables, expansion of values and names) and replacing
// every reference of a text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/yamlconfigmanager/limits.h"
#include "pkg/yamlconfigmanager/replacer.h"

namespace cindral::yamlconfigmanager {

// A substituted text never grows beyond this: it is decoded next. A list
// variable referenced many times could otherwise exhaust memory.
inline constexpr std::size_t kMaxSubstitutedBytes = kMaxJobFileBytes;

// A variable given on the command line: its name and values.
using FlagVar = std::pair<std::string, std::vector<std::string>>;

// Puts the command-line variables over the scope's, then expands every value
// and every name; the scope then holds the substituted variables.
errs::error PrepareVars(VarScope& scope, const std::vector<FlagVar>& flag_vars);

struct SubstituteResult {
  std::string text;
  // At least one reference was looked at without failing.
  bool found = false;
  // The last failure met; the other references are still replaced.
  errs::error err;
};

// Replaces each reference of the text by its values joined with ","; an
// unresolved reference stays as written.
SubstituteResult SubstituteText(const VarScope& scope, std::string_view text);

}  // namespace cindral::yamlconfigmanager
