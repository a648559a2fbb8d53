// The failure of a component that this build of the client does not have.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::core {

inline errs::error NotAvailable(std::string_view what) {
  return errs::New(std::string(what) + " is not available in this build of the client");
}

}  // namespace cindral::core
