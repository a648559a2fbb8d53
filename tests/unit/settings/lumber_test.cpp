/*
 * Exercises the lumber logger. NewLogger takes a LoggingConfig, a verbose flag, a back-end number
 * and a console writer. The console gets bare messages, with a process-start prefix on errors, and
 * the file sink gets JSON lines through a RotatingFile that rotates into gzip backups and prunes
 * old ones. The LumberTest fixture gives each test a fresh temporary directory, points
 * FileLocation into it, and captures the console in a CaptureWriter that some tests replace
 * between loggers. Further tests cover secret masking on both sinks, refusal to follow a symbolic
 * link, write errors reported on standard error, Panicf and Fatalf, and StdLogLine.
 */
#include <gtest/gtest.h>

#include "support/capture_writer.h"
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/lumber/rotating_file.h"
#include "pkg/lumber/stdlog.h"
#include "shared/secrets.h"

namespace cindral::lumber {
namespace {

namespace fs = std::filesystem;

using CaptureWriter = testsupport::CaptureWriter;

// Binary mode keeps bytes as they are on disk. A missing file reads nothing and so gives an empty
// string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline strips each '\n'. A last line without a newline is still kept, and a trailing newline
// adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

class LumberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid plus the test name gives each test its own directory, even when several run in one
    // process.
    dir_ = fs::temp_directory_path() / ("lumber-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // This removes whatever an earlier run with the same pid left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // FileLocation is always overwritten, so a config passed in cannot choose the file. If NewLogger
  // fails, the expectation fails and nullptr is returned.
  LoggerPtr Make(LoggingConfig cfg, bool verbose, int backend = 0) {
    cfg.FileLocation = (dir_ / "cindral-cli.log").string();
    // console_ is read at call time, so replacing it before Make gives the new logger a fresh
    // capture.
    auto logger = NewLogger(cfg, verbose, backend, console_);
    EXPECT_TRUE(logger.has_value());
    return logger.value_or(nullptr);
  }
  std::string File() const { return ReadFile(dir_ / "cindral-cli.log"); }

  fs::path dir_;
  // Both the logger and the test hold this pointer, so the test can read what the logger wrote.
  std::shared_ptr<CaptureWriter> console_ = std::make_shared<CaptureWriter>();
};

TEST_F(LumberTest, ConsoleShowsBareMessagesAndDebugOnlyWhenVerbose) {
  struct Case {
    bool verbose;
    std::string console;
  };
  // Console lines carry neither level nor time. Debug appears only for the verbose logger.
  for (const Case& c : {Case{false, "info 1\nwarn\n"}, Case{true, "debug\ninfo 1\nwarn\n"}}) {
    console_ = std::make_shared<CaptureWriter>();
    auto logger = Make(LoggingConfig{}, c.verbose);
    logger->Debugf("debug");
    logger->Infof("info %d", 1);
    logger->Warnf("warn");
    EXPECT_EQ(console_->Text(), c.console) << "verbose=" << c.verbose;
  }
  // The file keeps debug lines either way (two loggers wrote to it).
  auto lines = Lines(File());
  // Two loggers wrote three entries each, giving six lines. The file is not cleared between them
  // and keeps debug even for the non-verbose logger.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "debug");
}

TEST_F(LumberTest, FileLinesAreJsonWithKeysInOrderAndTheCallersLine) {
  auto logger = Make(LoggingConfig{}, false);
  const int line = __LINE__ + 1;
  logger->Warnf("careful \x1b[91m%s", "red");
  auto lines = Lines(File());
  ASSERT_EQ(lines.size(), 1u);
  auto entry = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "caller", "msg"}));
  EXPECT_EQ(entry["level"], "warn");
  EXPECT_EQ(entry["caller"], "settings/lumber_test.cpp:" + std::to_string(line));
  EXPECT_EQ(entry["msg"], "careful \x1b[91mred");
  EXPECT_NE(lines[0].find("\\u001b[91m"), std::string::npos);
  EXPECT_TRUE(std::regex_match(entry["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")));
}

TEST_F(LumberTest, LevelNamesOutsideTheListMeanInfo) {
  // "warning", "panic" and "bogus" all fall back to info, like "info" itself: debug is hidden and
  // info is shown.
  for (std::string name : {"warning", "panic", "bogus", "info"}) {
    console_ = std::make_shared<CaptureWriter>();
    LoggingConfig cfg;
    cfg.ConsoleLevel = name;
    // The file sink is off, so only the console is checked.
    cfg.EnableFile = false;
    auto logger = Make(cfg, false);
    logger->Debugf("d");
    logger->Infof("i");
    EXPECT_EQ(console_->Text(), "i\n") << name;
  }
  console_ = std::make_shared<CaptureWriter>();
  LoggingConfig cfg;
  cfg.ConsoleLevel = "error";
  cfg.EnableFile = false;
  auto logger = Make(cfg, false);
  logger->Warnf("w");
  logger->Errorf("e");
  // At "error" the warning is dropped. The error line is ProcessErrorPrefix, four spaces, then the
  // message.
  EXPECT_EQ(console_->Text(), ProcessErrorPrefix() + "    e\n");
}

TEST_F(LumberTest, ErrorLinesCarryTheProcessStartPrefix) {
  auto logger = Make(LoggingConfig{}, false);
  // A message without arguments is not treated as a format, so "100% done" passes as it is. With
  // arguments, "%%" becomes "%".
  logger->Errorf("100% done");
  logger->Errorf("%d%% done", 50);
  // The pretty form is the error's text, four spaces, then the headline, which stays literal
  // because there are no arguments.
  logger->ErrorPrettyf(errs::ErrOsRead("gone %d"), "headline %s");
  const std::string& prefix = ProcessErrorPrefix();
  // The prefix is a time to the second with a colon offset, four spaces, then "error". It is fixed
  // for the whole process, so every error line repeats it.
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)    error)")));
  EXPECT_EQ(console_->Text(), prefix + "    100% done\n" + prefix + "    50% done\n" + prefix + "    " +
                                  errs::ErrOsRead("gone %d").Text() + "    headline %s\n");
}

TEST_F(LumberTest, MessageEndingInLineBreakGivesEmptyLine) {
  auto logger = Make(LoggingConfig{}, false);
  logger->Infof("stage\n");
  // A line break is always added, so a message that already ends in one leaves an empty line.
  EXPECT_EQ(console_->Text(), "stage\n\n");
}

TEST_F(LumberTest, NoSinksDropsEntriesAndBadBackEndFails) {
  LoggingConfig cfg;
  cfg.EnableConsole = false;
  cfg.EnableFile = false;
  // With both sinks off NewLogger still succeeds, the entry goes nowhere and no file is created.
  Make(cfg, true)->Infof("nowhere");
  EXPECT_EQ(console_->Text(), "");
  EXPECT_FALSE(fs::exists(dir_ / "cindral-cli.log"));

  // Back end 7 is refused with the "invalid logger Instance" error.
  auto bad = NewLogger(LoggingConfig{}, false, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid logger Instance");
}

TEST_F(LumberTest, SingleFormatterBackEndRefusesUnknownLevel) {
  LoggingConfig cfg;
  cfg.ConsoleLevel = "loud";
  // Back end 1 refuses an unknown level, where back end 0 falls back to info.
  auto bad = NewLogger(cfg, false, 1, console_);
  EXPECT_FALSE(bad.has_value());
  cfg.ConsoleLevel = "warn";
  auto logger = Make(cfg, false, 1);
  logger->Infof("i");
  logger->Warnf("w");
  // One formatter for both sinks: JSON, as the file asks for it.
  auto entry = nlohmann::json::parse(console_->Text());
  EXPECT_EQ(entry["msg"], "w");
}

TEST_F(LumberTest, UnwritableFileStillReachesConsoleAndReportsOnStandardError) {
  LoggingConfig cfg;
  // A directory under /proc cannot be created, so every file write fails.
  cfg.FileLocation = "/proc/cindral-no-such-dir/x.log";
  auto broken = NewLogger(cfg, false, 0, console_);
  ASSERT_TRUE(broken.has_value());
  ::testing::internal::CaptureStderr();
  (*broken)->Infof("still shown");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console_->Text(), "still shown\n");
  // The console still gets the line, and the failure goes to standard error as " write error: ".
  EXPECT_NE(err.find(" write error: "), std::string::npos) << err;
  // The report starts with StdLogLine's date and time, followed by a message that begins with a
  // year and a dash.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{4}-)"))) << err;
}

TEST_F(LumberTest, RotatesPast25MegabytesIntoOneCompressedFile) {
  LoggingConfig cfg;
  cfg.EnableConsole = false;
  auto logger = Make(cfg, false);
  const std::string chunk(4000, 'x');
  std::uint64_t written = 0;
  int count = 0;
  // Each entry is counted as the chunk plus about 100 bytes of JSON around it. The loop stops just
  // after this estimate passes kFileMaxBytes, so the file rotates once.
  while (written <= kFileMaxBytes) {
    logger->Infof("%d %s", count++, chunk);
    written += chunk.size() + 100;
  }
  // This entry comes after the rotation, so it must land in the new current file.
  logger->Infof("after rotation");

  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename() != "cindral-cli.log") rotated.push_back(e.path());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0].extension(), ".gz");
  EXPECT_LE(fs::file_size(dir_ / "cindral-cli.log"), kFileMaxBytes);
  EXPECT_NE(File().find("after rotation"), std::string::npos);

  // The rotated file holds the first entries and stayed within the limit.
  gzFile gz = gzopen(rotated[0].c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::string plain;
  char buf[1 << 16];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) plain.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  EXPECT_LE(plain.size(), kFileMaxBytes);
  // The backup is within one entry, about 4100 bytes, of the limit. That shows the file rotates
  // when the next write would overflow it, not before.
  EXPECT_GT(plain.size(), kFileMaxBytes - 5000);
  // The first message, "0 xxx...", shows that the oldest entries went into the backup.
  EXPECT_EQ(nlohmann::json::parse(Lines(plain)[0])["msg"].get<std::string>().substr(0, 2), "0 ");
}

TEST_F(LumberTest, RotationRemovesOnlyOwnBackupsPastTheAgeLimit) {
  // The age of a backup is judged by its modification time, which this sets back days_old days.
  auto touch = [&](const std::string& name, int days_old) {
    std::ofstream(dir_ / name) << "x";
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
  };
  // Among backups named like app.log's, those 29 days old are removed and the 27-day one is kept.
  // kFileMaxAgeDays therefore lies between 27 and 29.
  touch("app-2020-01-01T00-00-00.000.log.gz", 29);
  touch("app-2020-01-02T00-00-00.000.log", 29);
  touch("app-2020-01-03T00-00-00.000.log.gz", 27);
  // The prefix differs, so this file stays despite being 40 days old.
  touch("other-2020-01-01T00-00-00.000.log.gz", 40);
  // Old files that share the prefix but are not backups of app.log: the
  // user's notes, another log of the same family, near-misses of the form.
  const std::vector<std::string> foreign = {"app-notes.log", "app-cli.log", "app-analyze.log.gz",
                                            "app-2020-01-01.log", "app-2020-01-01T00-00-00.000-x.log",
                                            "app-2020-01-01T00-00-00.000.log.bak"};
  for (const auto& name : foreign) touch(name, 40);
  // A name with a "-3" counter after the timestamp is still recognised as a backup of app.log and
  // pruned.
  touch("app-2020-01-04T00-00-00.000-3.log.gz", 29);  // a counted backup of the same moment
  {
    // The 60 bytes already there are kept, because the log is opened for appending.
    std::ofstream(dir_ / "app.log") << std::string(60, 'a');  // appended to, then rotated
  }
  // A 100-byte limit keeps the rotation to two short writes.
  RotatingFile file((dir_ / "app.log").string(), 100, kFileMaxAgeDays, true);
  ASSERT_TRUE(file.Write(std::string(30, 'b')).has_value());
  // 60 + 30 = 90 fits under 100, so there is no rotation yet.
  EXPECT_EQ(fs::file_size(dir_ / "app.log"), 90u);
  ASSERT_TRUE(file.Write(std::string(30, 'c')).has_value());
  // 90 + 30 = 120 would pass 100, so the file rotates first and the new file holds only the 30
  // 'c's. That rotation is also when old backups are pruned.
  EXPECT_EQ(ReadFile(dir_ / "app.log"), std::string(30, 'c'));

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_FALSE(names.contains("app-2020-01-01T00-00-00.000.log.gz"));
  EXPECT_FALSE(names.contains("app-2020-01-02T00-00-00.000.log"));
  EXPECT_TRUE(names.contains("app-2020-01-03T00-00-00.000.log.gz"));
  EXPECT_TRUE(names.contains("other-2020-01-01T00-00-00.000.log.gz"));
  EXPECT_FALSE(names.contains("app-2020-01-04T00-00-00.000-3.log.gz"));
  for (const auto& name : foreign) EXPECT_TRUE(names.contains(name)) << name;
  // app.log, the young backup, the other file, the foreign ones and the new backup
  EXPECT_EQ(names.size(), 4u + foreign.size());
}

TEST_F(LumberTest, LinkAtTheLogPathIsNotFollowed) {
  std::ofstream(dir_ / "victim.txt") << "precious";
  // The log path is made a symbolic link to another file.
  fs::create_symlink(dir_ / "victim.txt", dir_ / "cindral-cli.log");
  auto logger = Make(LoggingConfig{}, false);
  ::testing::internal::CaptureStderr();
  logger->Infof("first");
  logger->Infof("second");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The target is untouched, so the link was not followed, and the console still got both entries.
  EXPECT_EQ(ReadFile(dir_ / "victim.txt"), "precious");
  EXPECT_EQ(console_->Text(), "first\nsecond\n");
  EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
  // Two writes were made, yet the link is reported only once.
  EXPECT_EQ(Lines(err).size(), 1u) << "said once: " << err;
}

TEST_F(LumberTest, RegisteredSecretNeverReachesConsoleOrFile) {
  // The second value is case-insensitive, so its upper-case spelling below must be masked too.
  secrets::GetManager().Add({secrets::SecretVal{.Value = "Lumber.Key-7f3a9"},
                             secrets::SecretVal{.Value = "lumber+ci.key", .CaseInSensitive = true}});
  auto logger = Make(LoggingConfig{}, true);
  logger->Infof("key=%s", "Lumber.Key-7f3a9");
  logger->Errorf("upper=%s", "LUMBER+CI.KEY");
  // The dot and plus match only literally, so "lumberXci.key" stays visible. The logger is
  // verbose, so debug reaches the console.
  logger->Debugf("lookalike=%s", "lumberXci.key");
  std::string all = console_->Text() + File();
  EXPECT_EQ(all.find("Lumber.Key-7f3a9"), std::string::npos);
  EXPECT_EQ(all.find("LUMBER+CI.KEY"), std::string::npos);
  EXPECT_NE(console_->Text().find("key=****************"), std::string::npos);
  EXPECT_NE(File().find("upper=****************"), std::string::npos);
  // The dot and plus are literal: a look-alike text stays.
  EXPECT_NE(console_->Text().find("lookalike=lumberXci.key"), std::string::npos);
}

// A quote or backslash in the secret is escaped in a JSON line; it is masked
// before the escaping, so neither spelling reaches the file.
TEST_F(LumberTest, SecretWithJsonEscapesIsMaskedInTheFile) {
  const std::string key = "Lq7\"Sec\\ret9";
  secrets::GetManager().Add({secrets::SecretVal{.Value = key}});
  auto logger = Make(LoggingConfig{}, true);
  logger->Infof("key=%s", key);
  // %q adds quotes around the already masked value. JSON then escapes those quotes, giving
  // \"****************\" in the file.
  logger->Errorf("quoted=%q", key);
  std::string file = File();
  // The "Lq7" prefix contains nothing that needs escaping, so it catches any spelling of the key.
  EXPECT_EQ(file.find("Lq7"), std::string::npos) << file;
  EXPECT_EQ(console_->Text().find("Lq7"), std::string::npos) << console_->Text();
  EXPECT_NE(file.find("key=****************"), std::string::npos) << file;
  EXPECT_NE(file.find("quoted=\\\"****************\\\""), std::string::npos) << file;
}

TEST_F(LumberTest, PanicfWritesThenThrows) {
  auto logger = Make(LoggingConfig{}, false);
  // The entry reaches both sinks at level "panic" before the throw.
  EXPECT_THROW(logger->Panicf("broken %s", "state"), PanicError);
  EXPECT_EQ(console_->Text(), "broken state\n");
  EXPECT_EQ(nlohmann::json::parse(File())["level"], "panic");
}

TEST_F(LumberTest, FatalfWritesThenExitsWithStatusOne) {
  auto logger = Make(LoggingConfig{}, false);
  // Fatalf runs in a death-test child. The parent reads the file afterwards, so the entry must
  // have been written before the exit.
  EXPECT_EXIT(logger->Fatalf("shell %s not found", "cmd.exe"), ::testing::ExitedWithCode(1), "");
  auto entry = nlohmann::json::parse(File());
  EXPECT_EQ(entry["level"], "fatal");
  EXPECT_EQ(entry["msg"], "shell cmd.exe not found");
}

TEST(StdLogTest, LineIsDateTimeAndMessage) {
  // A StdLogLine is "yyyy/mm/dd hh:mm:ss ", then the message, then a newline.
  EXPECT_TRUE(std::regex_match(StdLogLine("Unable to fetch feature flags from API: x"),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Unable to fetch feature flags from API: x\n)")));
  // The prefix is 20 characters: a 10-character date, a space, an 8-character time and a space. A
  // message that already ends in a newline gets no second one.
  EXPECT_EQ(StdLogLine("ends\n").substr(20), "ends\n");
}

}  // namespace
}  // namespace cindral::lumber
