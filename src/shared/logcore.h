// The shared kit's logging facade: a second logger with its own console format,
// used by the error-mapping client. Every sink writes through the secret masker.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"

namespace cindral::secrets {
class Writer;
}

namespace cindral::logcore {

using lumber::FormatAt;
using lumber::Level;

struct Options {
  int LoggerType = 0;  // 0 structured; the field-map and key-value back ends are not built
  bool EnableConsole = true;
  std::string ConsoleLevel = "debug";
  bool EnableFile = false;
  std::string FileLevel = "debug";
  std::string FileLocation;
  bool CompactMode = false;  // plain lines of message and fields only; plain on the console
  bool JSONLogger = false;
  bool Verbose = true;  // console at debug whatever ConsoleLevel says
  int FileMazSize = 100;  // megabytes
  int FileMazAge = 30;  // days
  bool FileCompress = true;
  std::shared_ptr<secrets::Writer> Writer;  // console destination instead of standard output
  bool MaskSecrets = false;  // not read: masking always applies
};

using Option = std::function<void(Options&)>;

Option WithConsoleLevel(std::string level);

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one entry at the level (the message is already formatted).
  virtual void Entry(Level level, const std::string& message, const std::source_location& where) = 0;
  // A logger that adds the key-value pairs as fields of every later entry; a key
  // already known keeps its first value, and a last key without value gets "(MISSING)".
  virtual LoggerPtr With(const std::vector<gofmt::Arg>& key_values) const = 0;
  // One debug entry of the values printed one after another; never fails.
  errs::error Log(const std::vector<gofmt::Arg>& values,
                  std::source_location where = std::source_location::current());

  template <class... A>
  void Debugf(FormatAt format, const A&... args) {
    Entry(Level::kDebug, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Infof(FormatAt format, const A&... args) {
    Entry(Level::kInfo, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Printf(FormatAt format, const A&... args) {
    Entry(Level::kInfo, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Warnf(FormatAt format, const A&... args) {
    Entry(Level::kWarn, gofmt::Sprintf(format.text, args...), format.where);
  }
  template <class... A>
  void Errorf(FormatAt format, const A&... args) {
    Entry(Level::kError, gofmt::Sprintf(format.text, args...), format.where);
  }
  // Ends the process with status 1 after writing.
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... args) {
    Entry(Level::kFatal, gofmt::Sprintf(format.text, args...), format.where);
    EndProcess();
  }
  // Throws lumber::PanicError with the message after writing.
  template <class... A>
  [[noreturn]] void Panicf(FormatAt format, const A&... args) {
    std::string message = gofmt::Sprintf(format.text, args...);
    Entry(Level::kPanic, message, format.where);
    throw lumber::PanicError(message);
  }

 private:
  [[noreturn]] static void EndProcess();
};

// Defaults, then each option in order.
LoggerPtr NewLogger(const std::vector<Option>& options = {});

// The level a facade name stands for: "debug", "info", "warn", "error", "panic",
// "fatal"; anything else is info.
Level ParseLevel(std::string_view name);

}  // namespace cindral::logcore
