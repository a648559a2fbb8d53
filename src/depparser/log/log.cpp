/*
 * Builds the library's single stderr logger on first use and formats each line through three
 * custom pattern flags: zone offset, level name and short caller position. Enabled and Write map
 * the public Level onto spdlog levels with ToSpd. The header's Debugf, Infof and Warnf call
 * Enabled before formatting, so lines below info are never formatted.
 */
#include "depparser/log/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace cindral::depparser::log {
namespace {

// The level in capitals, as the line's second field.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Any level other than debug and info prints as WARN, matching ToSpd, which maps every other
    // Level to warn.
    std::string_view name = msg.level == spdlog::level::debug  ? "DEBUG"
                            : msg.level == spdlog::level::info ? "INFO"
                                                               : "WARN";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The zone of the local time as a numeric offset, "Z" for UTC.
class ZoneFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm& tm, spdlog::memory_buf_t& dest) override {
    // tm_gmtoff is in seconds east of UTC, so the offset is taken in whole minutes and printed as
    // four digits with no colon. For example, 330 minutes gives the digits 0, 5, 3, 0 and "+0530",
    // and -300 gives "-0500".
    long offset = tm.tm_gmtoff / 60;
    if (offset == 0) {
      dest.push_back('Z');
      return;
    }
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[6] = {sign, static_cast<char>('0' + offset / 600), static_cast<char>('0' + offset / 60 % 10),
                    static_cast<char>('0' + offset % 60 / 10), static_cast<char>('0' + offset % 10), 0};
    dest.append(text, text + 5);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ZoneFlag>(); }
};

// The caller's position in short form.
class CallerFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view file = msg.source.filename ? msg.source.filename : "";
    // Only the last folder and the file name.
    auto last = file.rfind('/');
    // With "/src/depparser/log/log.cpp", only the last two parts remain: "log/log.cpp". A name
    // with one slash keeps its folder, and one whose only slash is its first character is left
    // whole.
    if (last != std::string_view::npos && last > 0) {
      auto before = file.rfind('/', last - 1);
      file.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
    }
    std::string pos = std::string(file) + ":" + std::to_string(msg.source.line);
    dest.append(pos.data(), pos.data() + pos.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CallerFlag>(); }
};

spdlog::logger& Logger() {
  // Built on first use and never destroyed: readers may log from any task
  // until the process ends.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<ZoneFlag>('Q').add_flag<LevelFlag>('*').add_flag<CallerFlag>('&');
    // Q, * and & are the characters the flags were registered under just above. The result is one
    // tab-separated line: time with milliseconds and zone, level, caller, message.
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%e%Q\t%*\t%&\t%v");
    sink->set_formatter(std::move(formatter));
    auto* l = new spdlog::logger("depparser", std::move(sink));
    // The info level is what drops debug lines. Flushing from debug upward flushes after every
    // line that is written, so no written line stays in a buffer.
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::debug);
    return l;
  }();
  return *logger;
}

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    default: return spdlog::level::warn;
  }
}

}  // namespace

bool Enabled(Level level) { return Logger().should_log(ToSpd(level)); }

void Write(Level level, const std::string& message, const std::source_location& where) {
  // The finished message is passed as the argument to "{}", so braces in already-formatted text
  // are not read as format fields.
  Logger().log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
               ToSpd(level), "{}", message);
}

}  // namespace cindral::depparser::log
