// ULIDs: 26 Crockford base-32 characters, 48 bits of milliseconds since the
// epoch then 80 random bits, so that their text sorts by time. Ids made within
// one millisecond by one process still sort in the order they were made.
#pragma once

#include <chrono>
#include <string>

namespace cindral::utils {

// A new ULID for the current time.
std::string NewULID();
// A new ULID for the given time (the randomness is fresh).
std::string NewULIDAt(std::chrono::system_clock::time_point t);

// The process's trace identifier: one ULID made on the first call and the same
// text on every later call; every command puts it into its context.
const std::string& TraceID();

}  // namespace cindral::utils
