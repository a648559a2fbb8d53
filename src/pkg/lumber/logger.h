// The program's logger: one call writes the bare message to the console and a
// JSON line (level, time, caller, msg) to the rotating log file.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::lumber {

enum class Level { kDebug, kInfo, kWarn, kError, kPanic, kFatal };

// A format text that remembers where it was written, so every entry records the
// caller's source location rather than the logger's.
struct FormatAt {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& s, std::source_location loc = std::source_location::current()) : text(s), where(loc) {}
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one finished message at the given level. Fatal ends the process and
  // panic throws after writing; both are handled by the implementation.
  virtual void Write(Level level, const std::string& message, const std::source_location& where) = 0;
  // The text every error line starts with: the process start time, four blanks, "error".
  virtual const std::string& ErrorPrefix() const = 0;

  template <class... A>
  void Debugf(FormatAt format, const A&... args) {
    Write(Level::kDebug, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Infof(FormatAt format, const A&... args) {
    Write(Level::kInfo, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Warnf(FormatAt format, const A&... args) {
    Write(Level::kWarn, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Errorf(FormatAt format, const A&... args) {
    Write(Level::kError, ErrorPrefix() + "    " + gofmt::Sprintf(format.text, args...), format.where);
  }
  // The error's text and the message, neither used as a format.
  void ErrorPrettyf(const errs::error& err, std::string_view message,
                    std::source_location where = std::source_location::current()) {
    Write(Level::kError, ErrorPrefix() + "    " + err.Text() + "    " + std::string(message), where);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... args) {
    Write(Level::kFatal, gofmt::Sprintf(format.text, args...), format.where);
    std::abort();  // Write ends the process; this is never reached.
  }
  template <class... A>
  void Panicf(FormatAt format, const A&... args) {
    Write(Level::kPanic, gofmt::Sprintf(format.text, args...), format.where);
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace cindral::lumber
