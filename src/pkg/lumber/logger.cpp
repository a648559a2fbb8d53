/*
 * Implements the logger behind NewLogger. Each Write masks the message once, then handles every
 * sink whose level admits the entry: it encodes a bare or JSON line and writes it under that
 * sink's mutex. NewLogger builds the sinks from LoggingConfig through one of two back ends, and
 * every sink writer is wrapped in the process's secret masker. A failed sink write is reported on
 * standard error through StdLog. ExitAfterFatal flushes everything before ending the process.
 */
#include "pkg/lumber/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "pkg/lumber/encoder.h"
#include "pkg/lumber/rotating_file.h"
#include "pkg/lumber/stdlog.h"
#include "shared/secrets.h"

namespace cindral::lumber {
namespace {

// Every error line of a run carries the moment the process started.
const std::string kErrorPrefix = Rfc3339(std::chrono::system_clock::now()) + "    error";

// level is the lowest level the sink writes. mu serialises writes so lines from concurrent callers
// do not interleave.
struct Sink {
  Level level;
  bool json;
  std::shared_ptr<secrets::Writer> out;
  std::mutex mu;

  Sink(Level l, bool j, std::shared_ptr<secrets::Writer> o) : level(l), json(j), out(std::move(o)) {}
};

std::string Encode(bool json, Level level, std::chrono::system_clock::time_point t, const std::string& message,
                   const std::source_location& where) {
  if (!json) return message + "\n";
  std::string line = "{\"level\":";
  line += JsonQuote(LevelName(level));
  line += ",\"time\":";
  line += JsonQuote(EntryTime(t));
  line += ",\"caller\":";
  line += JsonQuote(Caller(where));
  line += ",\"msg\":";
  line += JsonQuote(message);
  line += "}\n";
  return line;
}

class SinkLogger : public Logger {
 public:
  void Add(Level level, bool json, std::shared_ptr<secrets::Writer> out) {
    // Everything the sink writes passes through a masker built around out.
    sinks_.push_back(std::make_unique<Sink>(level, json, secrets::GetManager().NewMasker(std::move(out))));
  }

  void Write(Level level, const std::string& message, const std::source_location& where) override {
    auto now = std::chrono::system_clock::now();
    // Masked before encoding: JSON escaping would hide a secret holding a quote
    // or a backslash from the masker in front of the sink.
    const std::string masked = secrets::GetManager().Mask(message);
    for (auto& sink : sinks_) {
      // Levels compare in enum order with kDebug lowest, so a kWarn sink skips debug and info
      // entries.
      if (level < sink->level) continue;
      // Each sink is encoded separately because its format is its own, but every sink gets the
      // same time and caller.
      std::string line = Encode(sink->json, level, now, masked, where);
      errs::error failure;
      {
        std::lock_guard lock(sink->mu);
        // The error is captured inside the lock and reported after it is released, so StdLog never
        // runs while a sink is held.
        if (auto w = sink->out->Write(line); !w) failure = w.error();
      }
      // The entry is lost for this sink only; say so where the user can see it.
      if (failure) StdLog(gofmt::Sprintf("%v write error: %v", EntryTime(now), failure));
    }
  }

  const std::string& ErrorPrefix() const override { return kErrorPrefix; }

  void Sync() override {
    // Sinks write through unbuffered or per-write-flushed streams.
    std::fflush(stdout);
  }

 private:
  std::vector<std::unique_ptr<Sink>> sinks_;
};

std::shared_ptr<secrets::Writer> FileSink(const LoggingConfig& config) {
  // The file rotates at 25 MiB, keeps backups for 28 days and gzips rotated files.
  return std::make_shared<RotatingFile>(config.FileLocation, kFileMaxBytes, kFileMaxAgeDays, true);
}

// The single-formatter variant reads levels strictly.
errs::Result<Level> ParseStrictLevel(std::string_view name) {
  // The strict parser accepts the aliases "trace" and "warning" and rejects any unknown name, so a
  // typo in the settings fails NewLogger.
  if (name == "trace" || name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn" || name == "warning") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  if (name == "panic") return Level::kPanic;
  return errs::Fail(errs::New(gofmt::Sprintf("not a valid level: %q", name)));
}

}  // namespace

// Lenient parsing: "trace", "warning", "panic" and unknown names all become info.
Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  // Reached only for values outside the listed enumerators.
  return "info";
}

const std::string& ProcessErrorPrefix() { return kErrorPrefix; }

void ExitAfterFatal(Logger& logger) {
  logger.Sync();
  std::cout.flush();
  std::cerr.flush();
  // Passing nullptr flushes every open C output stream.
  std::fflush(nullptr);
  // Static destructors are skipped on purpose: other tasks may still be using them.
  std::_Exit(1);
}

errs::Result<LoggerPtr> NewLogger(const LoggingConfig& config, bool verbose, int backend,
                                  std::shared_ptr<secrets::Writer> console) {
  auto logger = std::make_shared<SinkLogger>();
  // With no console writer given, console output goes to standard output.
  if (!console) console = secrets::StdoutWriter();
  if (backend == 0) {
    if (config.EnableConsole)
      logger->Add(verbose ? Level::kDebug : ParseLevel(config.ConsoleLevel), config.ConsoleJSONFormat, console);
    if (config.EnableFile) logger->Add(ParseLevel(config.FileLevel), config.FileJSONFormat, FileSink(config));
    return logger;
  }
  if (backend == 1) {
    Level level = Level::kDebug;
    if (!verbose) {
      // One level serves both sinks, taken from ConsoleLevel unless that is empty. For example,
      // ConsoleLevel "" with FileLevel "debug" gives debug, while ConsoleLevel "loud" returns the
      // parse error.
      auto parsed = ParseStrictLevel(config.ConsoleLevel.empty() ? config.FileLevel : config.ConsoleLevel);
      if (!parsed) return errs::Fail(parsed.error());
      level = *parsed;
    }
    // One format serves both sinks: the file's format whenever the file is enabled. So with
    // FileJSONFormat true, the console also gets JSON.
    bool json = config.EnableFile ? config.FileJSONFormat : config.ConsoleJSONFormat;
    if (config.EnableConsole) logger->Add(level, json, console);
    if (config.EnableFile) logger->Add(level, json, FileSink(config));
    return logger;
  }
  return errs::Fail(errs::New("invalid logger Instance"));
}

std::string StdLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = gofmt::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  // line is never empty here because the timestamp prefix comes first, so back() is valid.
  if (line.back() != '\n') line += '\n';
  return line;
}

void StdLog(std::string_view message) {
  static std::mutex mu;
  // The masked stderr writer is built once, on the first call. The mutex keeps lines from several
  // threads whole.
  static const auto out = secrets::GetManager().NewMasker(secrets::StderrWriter());
  std::string line = StdLogLine(message);
  std::lock_guard lock(mu);
  (void)out->Write(line);
}

}  // namespace cindral::lumber
