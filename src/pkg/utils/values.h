// Tests and conversions of loosely typed values (decoded JSON data).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>

#include "pkg/errs/error.h"

namespace cindral::utils {

// When list is an array: whether an element is deeply equal to value (same
// kind and content, recursively; whole numbers of any sign compare by value,
// but never equal a fractional-kind number) and the index of the first one.
// (false, -1) otherwise.
std::pair<bool, int> InArray(const nlohmann::json& value, const nlohmann::json& list);

// null: ""; a fractional number: its shortest plain decimal form without an
// exponent ("1.5", "3"); a whole number: decimal; a text: itself; anything
// else: the error "Unsupported type".
errs::Result<std::string> ConvertInterfaceToString(const nlohmann::json& value);

}  // namespace cindral::utils
