// Character-set conversion of documents that declare their own encoding
// (XML project and settings files).
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::platform {

// text, written in the encoding named by label (any of the usual labels,
// compared without regard to case), converted to UTF-8. An unknown label
// fails with "unsupported charset: %q"; bytes that are not valid in that
// encoding fail with "invalid %s text".
errs::Result<std::string> ToUTF8(std::string_view text, std::string_view label);

}  // namespace cindral::platform
