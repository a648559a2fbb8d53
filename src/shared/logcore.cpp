/*
 * Builds loggers that encode each entry once per sink and write it through a secret-masking
 * writer. NewLogger applies the options to the defaults, then creates up to two sinks: a console
 * one (standard output or the given Writer) and a rotating file one. Every logger derived through
 * With shares those sinks. Entry checks each sink's own threshold, encodes the line as JSON or
 * tab-separated text, and writes it under that sink's mutex. With copies the field list, so a
 * child never changes its parent's fields.
 */
#include "shared/logcore.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include "pkg/lumber/encoder.h"
#include "pkg/lumber/rotating_file.h"
#include "pkg/lumber/stdlog.h"
#include "shared/secrets.h"
#include "shared/stackerr.h"

namespace cindral::logcore {
namespace {

using Arg = gofmt::Arg;

struct Field {
  std::string key;
  Arg value;
};

// One destination with its own threshold and format; mu serializes writes from every logger that
// shares the sink, and because a mutex cannot move, sinks are held by unique_ptr.
struct Sink {
  Level level;
  bool json;
  bool compact;
  std::shared_ptr<secrets::Writer> out;
  std::mutex mu;

  Sink(Level l, bool j, bool c, std::shared_ptr<secrets::Writer> o)
      : level(l), json(j), compact(c), out(std::move(o)) {}
};

// Secrets are masked before encoding: JSON escaping would hide a secret holding
// a quote or a backslash from the masker in front of the sink.
std::string Masked(std::string_view text) { return secrets::GetManager().Mask(text); }

// Numbers and booleans stay JSON numbers and booleans; everything else is a string.
std::string JsonValue(const Arg& v) {
  // Numbers, booleans and nil are emitted unquoted and skip Masked here; the sink's masking writer
  // still sees the finished line.
  switch (v.kind()) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
    case Arg::Kind::kFloat:
    case Arg::Kind::kBool: return v.Default(false);
    case Arg::Kind::kNil: return "null";
    default: return lumber::JsonQuote(Masked(v.Default(false)));
  }
}

std::string FieldsJson(const std::vector<Field>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ",";
    out += lumber::JsonQuote(Masked(fields[i].key)) + ":" + JsonValue(fields[i].value);
  }
  return out + "}";
}

std::string Encode(const Sink& sink, Level level, std::chrono::system_clock::time_point t, const std::string& raw,
                   const std::source_location& where, const std::vector<Field>& fields) {
  const std::string msg = Masked(raw);
  // JSON is checked first, so a file sink with both JSONLogger and CompactMode writes full JSON
  // lines.
  if (sink.json) {
    std::string line = "{\"level\":" + lumber::JsonQuote(lumber::LevelName(level)) +
                       ",\"time\":" + lumber::JsonQuote(lumber::EntryTime(t)) +
                       ",\"caller\":" + lumber::JsonQuote(lumber::Caller(where)) + ",\"msg\":" + lumber::JsonQuote(msg);
    for (const auto& f : fields) line += "," + lumber::JsonQuote(Masked(f.key)) + ":" + JsonValue(f.value);
    return line + "}\n";
  }
  std::string line;
  // Compact text keeps only the message and fields, e.g. "saved\t{\"id\":7}".
  if (!sink.compact) {
    line = lumber::EntryTime(t) + "\t" + std::string(lumber::LevelName(level)) + "\t" + lumber::Caller(where) + "\t";
  }
  line += msg;
  if (!fields.empty()) line += "\t" + FieldsJson(fields);
  return line + "\n";
}

using Sinks = std::vector<std::unique_ptr<Sink>>;

class ZapLogger : public Logger {
 public:
  ZapLogger(std::shared_ptr<Sinks> sinks, std::vector<Field> fields)
      : sinks_(std::move(sinks)), fields_(std::move(fields)) {}

  void Entry(Level level, const std::string& message, const std::source_location& where) override {
    // One timestamp for all sinks, so the same entry carries the same time everywhere.
    auto now = std::chrono::system_clock::now();
    for (auto& sink : *sinks_) {
      // Each sink filters on its own level, so a debug entry can reach the file and skip the
      // console.
      if (level < sink->level) continue;
      std::string line = Encode(*sink, level, now, message, where, fields_);
      errs::error failure;
      {
        std::lock_guard lock(sink->mu);
        if (auto w = sink->out->Write(line); !w) failure = w.error();
      }
      // The failure is reported after the lock is released, and to the standard logger rather than
      // back into the sinks.
      if (failure) lumber::StdLog(gofmt::Sprintf("%v write error: %v", lumber::EntryTime(now), failure));
    }
  }

  LoggerPtr With(const std::vector<Arg>& kv) const override {
    std::vector<Field> fields = fields_;
    std::set<std::string> known;
    for (const auto& f : fields) known.insert(f.key);
    // Keys and values alternate; a key already present, from the parent or earlier in kv, is
    // skipped, e.g. With({"a",1,"a",2}) keeps a=1, and an odd count gives the last key
    // errors::ErrMissing.
    for (std::size_t i = 0; i < kv.size(); i += 2) {
      std::string key = kv[i].Default(false);
      if (!known.insert(key).second) continue;
      fields.push_back(Field{key, i + 1 < kv.size() ? kv[i + 1] : Arg(errors::ErrMissing)});
    }
    return std::make_shared<ZapLogger>(sinks_, std::move(fields));
  }

 private:
  std::shared_ptr<Sinks> sinks_;
  std::vector<Field> fields_;
};

}  // namespace

// Matching is exact and case-sensitive, so "info", "INFO" and "" all give kInfo.
Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "panic") return Level::kPanic;
  if (name == "fatal") return Level::kFatal;
  return Level::kInfo;
}

Option WithConsoleLevel(std::string level) {
  return [level = std::move(level)](Options& o) { o.ConsoleLevel = level; };
}

errs::error Logger::Log(const std::vector<gofmt::Arg>& values, std::source_location where) {
  std::string message;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A blank between neighbours only when neither is a text.
    if (i > 0 && values[i - 1].kind() != Arg::Kind::kString && values[i].kind() != Arg::Kind::kString)
      message += " ";
    message += values[i].Default(false);
  }
  Entry(Level::kDebug, message, where);
  return nullptr;
}

// Flushes the C++ streams and then every C stdio stream, because _Exit skips atexit handlers and
// stdio's own flushing.
void Logger::EndProcess() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Static destructors are skipped on purpose: other tasks may still be using them.
  std::_Exit(1);
}

LoggerPtr NewLogger(const std::vector<Option>& options) {
  Options o;
  // Null options are skipped rather than called.
  for (const auto& apply : options)
    if (apply) apply(o);
  auto sinks = std::make_shared<Sinks>();
  auto& masker = secrets::GetManager();
  // A Writer alone is enough to create the console sink, even with EnableConsole off.
  if (o.EnableConsole || o.Writer) {
    auto out = o.Writer ? o.Writer : secrets::StdoutWriter();
    // Verbose overrides ConsoleLevel; the console uses JSON only when compact mode is off.
    sinks->push_back(std::make_unique<Sink>(o.Verbose ? Level::kDebug : ParseLevel(o.ConsoleLevel),
                                            o.JSONLogger && !o.CompactMode, o.CompactMode, masker.NewMasker(out)));
  }
  if (o.EnableFile) {
    auto file = std::make_shared<lumber::RotatingFile>(
        o.FileLocation, static_cast<std::uint64_t>(o.FileMazSize > 0 ? o.FileMazSize : 100) * 1024 * 1024, o.FileMazAge, o.FileCompress);
    sinks->push_back(
        std::make_unique<Sink>(ParseLevel(o.FileLevel), o.JSONLogger, o.CompactMode, masker.NewMasker(file)));
  }
  return std::make_shared<ZapLogger>(std::move(sinks), std::vector<Field>{});
}

}  // namespace cindral::logcore
