// The YAML form of a JSON value in which the dashboard's page saves a job
// file: block style, two-space indentation, list items at their key's
// indentation, keys in natural order, numbers in shortest form, texts quoted
// only where a reader would take them for something else, texts of several
// lines as literal blocks.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"
#include "yaml/any.h"

namespace cindral::web {

// Nesting deeper than this is refused rather than written.
inline constexpr int kMaxYamlFormDepth = 256;

// Every text is written so that the job-file reader reads it back: controls
// and non-characters as escapes, keys past 1024 characters as explicit keys.
// Refused: texts that are not UTF-8, and a form longer than max_bytes.
errs::Result<std::string> YamlForm(const yaml::Any& value,
                                   std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Key order: letters by character code, any other character before a letter,
// runs of digits by their numeric value ("a9" before "a10").
bool KeyLess(std::string_view a, std::string_view b);

// A number as written: the shortest decimal form that reads back to the same
// value, in exponent form below 0.0001 and from one million up.
std::string NumberText(double d);

}  // namespace cindral::web
