// Pieces of a log line shared by the program's logger and the logging facade.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace cindral::lumber {

// Local time with milliseconds and the zone offset without colon ("Z" for UTC):
// 2006-01-02T15:04:05.000-0700.
std::string EntryTime(std::chrono::system_clock::time_point t);
// RFC 3339 local time in seconds, offset with a colon or "Z": 2006-01-02T15:04:05+07:00.
std::string Rfc3339(std::chrono::system_clock::time_point t);
// The calling source file as its last folder and file name, a colon and the line.
std::string Caller(const std::source_location& where);
// s as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view s);

}  // namespace cindral::lumber
