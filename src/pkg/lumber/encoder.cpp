/*
 * Formats the pieces of a log line: local timestamps, caller locations and JSON string literals.
 * Split turns a time point into local calendar fields, milliseconds and a zone offset in minutes.
 * Date and Offset render those parts, and EntryTime and Rfc3339 join them in two shapes.
 */
#include "pkg/lumber/encoder.h"

#include <ctime>

#include "pkg/gofmt/gofmt.h"

namespace cindral::lumber {
namespace {

struct LocalParts {
  std::tm tm{};
  long offset_minutes = 0;
  int millis = 0;
};

LocalParts Split(std::chrono::system_clock::time_point t) {
  LocalParts p;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  p.millis = static_cast<int>(ms % 1000);
  // Integer division truncates toward zero, so times before the epoch give negative millis. For
  // example, -1500 ms gives secs -1 and millis -500, which becomes secs -2 and millis 500.
  if (p.millis < 0) {
    p.millis += 1000;
    --secs;
  }
  localtime_r(&secs, &p.tm);
  // tm_gmtoff is in seconds east of UTC, so 7200 becomes 120 minutes.
  p.offset_minutes = p.tm.tm_gmtoff / 60;
  return p;
}

std::string Offset(long minutes, bool colon) {
  if (minutes == 0) return "Z";
  std::string sign = minutes < 0 ? "-" : "+";
  if (minutes < 0) minutes = -minutes;
  // The sign is split off first so the fields stay positive. For example, -330 becomes "-05:30"
  // with a colon, or "-0530" without.
  return gofmt::Sprintf(colon ? "%s%02d:%02d" : "%s%02d%02d", sign, minutes / 60, minutes % 60);
}

std::string Date(const std::tm& tm) {
  return gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string EntryTime(std::chrono::system_clock::time_point t) {
  LocalParts p = Split(t);
  return Date(p.tm) + gofmt::Sprintf(".%03d", p.millis) + Offset(p.offset_minutes, false);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  LocalParts p = Split(t);
  return Date(p.tm) + Offset(p.offset_minutes, true);
}

std::string Caller(const std::source_location& where) {
  std::string_view file = where.file_name();
  std::size_t last = file.find_last_of('/');
  // Keeps the last folder and the file name, so "/a/b/c.cpp" becomes "b/c.cpp". A path with one
  // slash or none stays whole, for example "src/x.cpp" or "/x.cpp".
  if (last != std::string_view::npos && last > 0) {
    std::size_t prev = file.find_last_of('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace cindral::lumber
