// The plain standard-error logger: "YYYY/MM/DD HH:MM:SS message", one line per call,
// for the few messages that are reported before or outside a Logger.
#pragma once

#include <string>
#include <string_view>

#include "pkg/gofmt/gofmt.h"

namespace cindral::lumber {

// The line as written, without masking: local time, a blank, the message, a line
// break (added only when the message has none).
std::string StdLogLine(std::string_view message);
// Writes the message to standard error through the secret masker.
void StdLog(std::string_view message);

template <class... A>
void StdLogf(std::string_view format, const A&... args) {
  StdLog(gofmt::Sprintf(format, args...));
}

}  // namespace cindral::lumber
