// Random (version 4) UUIDs.
#pragma once

#include <string>

#include "pkg/errs/error.h"

namespace cindral::utils {

// A new version-4 UUID as 36 lower-case characters; an error when the
// system's random source cannot give the bits.
errs::Result<std::string> NewRandomUUID();

}  // namespace cindral::utils
