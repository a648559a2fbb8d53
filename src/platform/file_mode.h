// Making a file movable. On Windows a read-only file cannot be renamed over or
// removed until its read-only attribute is cleared; POSIX has no such
// attribute, and widening the mode there would only make the file writable and
// executable for everyone.
#pragma once

#include <string>

#include "pkg/errs/error.h"

namespace cindral::platform {

// Clears what keeps path from being moved (Windows: the read-only attribute).
// Changes nothing on POSIX.
errs::error PrepareForMove(const std::string& path);

// The permission bits mode leaves once the process's file-creation mask (the
// user's umask) has taken its bits away: what a file the user's programs
// create with mode gets. Windows has no such mask: mode as it is.
unsigned UnderCreationMask(unsigned mode);

}  // namespace cindral::platform
