// The log of the dependency-file readers: one leveled logger shared by the
// whole library. Info and warning lines go to standard error, one per entry:
// the time (ISO-8601 with milliseconds and zone), the level in capitals, the
// caller's position (folder, file and line) and the message, tab-separated.
// Debug lines are dropped.
#pragma once

#include <source_location>
#include <string>

#include "pkg/lumber/logger.h"

namespace cindral::depparser::log {

enum class Level { kDebug, kInfo, kWarn };

// True when lines of level are written (so dropped ones cost no formatting).
bool Enabled(Level level);
// Writes one finished message as the caller at where.
void Write(Level level, const std::string& message, const std::source_location& where);

template <class... A>
void Debugf(lumber::FormatAt format, const A&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, gofmt::Sprintf(format.text, args...), format.where);
}
template <class... A>
void Infof(lumber::FormatAt format, const A&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, gofmt::Sprintf(format.text, args...), format.where);
}
template <class... A>
void Warnf(lumber::FormatAt format, const A&... args) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, gofmt::Sprintf(format.text, args...), format.where);
}

}  // namespace cindral::depparser::log
