// The program's logger: one call writes the bare message to the console and a
// JSON line (level, time, caller, msg) to the rotating log file.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logging_config.h"

namespace cindral::secrets {
class Writer;
}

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

class Logger;

// Thrown by Panicf after the entry is written: an unrecoverable failure of the
// calling task. Nothing in the program catches it, so it ends the process.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Flushes the logger and the standard streams, then ends the process with status 1.
[[noreturn]] void ExitAfterFatal(Logger& logger);

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one finished message at the given level. Fatal ends the process and
  // panic throws after writing; both are handled by the implementation.
  virtual void Write(Level level, const std::string& message, const std::source_location& where) = 0;
  // The text every error line starts with: the process start time, four blanks, "error".
  virtual const std::string& ErrorPrefix() const = 0;
  // Pushes buffered output to its sinks (before the process ends).
  virtual void Sync() {}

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
    ExitAfterFatal(*this);
  }
  template <class... A>
  [[noreturn]] void Panicf(FormatAt format, const A&... args) {
    std::string message = gofmt::Sprintf(format.text, args...);
    Write(Level::kPanic, message, format.where);
    throw PanicError(message);
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Rotation limits of the log file.
inline constexpr std::uint64_t kFileMaxBytes = 25ull * 1024 * 1024;
inline constexpr int kFileMaxAgeDays = 28;

// Back end 0 is the console-and-file logger every command uses; 1 is the
// single-formatter variant; any other number fails with "invalid logger Instance".
// console replaces standard output as the console's destination (tests). Console
// and file output both pass through the process's secret masker.
errs::Result<LoggerPtr> NewLogger(const LoggingConfig& config, bool verbose, int backend,
                                  std::shared_ptr<secrets::Writer> console = nullptr);

// "<process start time in RFC 3339>    error", fixed when the process starts.
const std::string& ProcessErrorPrefix();

// The level a name in the settings stands for: "debug", "info", "warn", "error",
// "fatal"; anything else is info.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level level);

}  // namespace cindral::lumber
