// A small filter-expression language over JSON-like data, used to pick rows of
// data files.
//
//   expression := term ("or" term)*
//   term       := factor ("and" factor)*
//   factor     := "not" factor | "(" expression ")" | comparison
//   comparison := selector "==" value        | selector "!=" value
//               | selector "contains" value  | value "in" selector | value "not" "in" selector
//               | selector "is" "empty"      | selector "is" "not" "empty"
//               | selector "matches" value   | selector "not" "matches" value
//
// A selector names a member, with dots for nested members ("user.region"); a
// segment of digits picks a list element. Values are double-quoted texts with
// backslash escapes (\" \\ \a \b \f \n \r \t \v \xHH \uHHHH \UHHHHHHHH).
// Keywords are lower case and cannot be used as a whole selector.
//
// Comparisons see a member through its text form: a text as itself, a number
// in plain decimal, a boolean as true/false; null, lists and objects have no
// text form and never equal or match a value. "contains" / "in" look for an
// element with that text form in a list, a member of that name in an object, or
// a substring in a text. "is empty" holds for a missing member, null, "", [] and
// {}. "matches" searches the text form with an RE2 pattern. A comparison whose
// selector the element lacks is true for "!=", "not in", "is empty" and
// "not matches", false for the others.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/error.h"

namespace cindral::filterexpr {

struct Node;

class Filter {
 public:
  // Parses an expression; fails on a text that is not a valid expression
  // (including an invalid regular expression after "matches").
  static errs::Result<Filter> New(std::string_view expression);

  // True when the expression holds for the element.
  bool Matches(const nlohmann::json& element) const;

  // Keeps, in their order, the elements of a list for which the expression
  // holds. Fails when the value is not a list.
  errs::Result<nlohmann::json> Apply(nlohmann::json list) const;

 private:
  explicit Filter(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace cindral::filterexpr
