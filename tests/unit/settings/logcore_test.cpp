/*
 * Exercises the logcore facade. NewLogger applies a list of Option callbacks to an Options struct,
 * which sets the level, writer, compact or JSON mode and the file sink, and returns a logger. Each
 * test calls the logger's printf-style level methods, With or Log while a CaptureWriter collects
 * what reached the console. The assertions compare that text, or a parsed JSON file entry, against
 * exact line shapes. Secrets go to the one manager returned by GetManager, so each test registers
 * values no other test uses.
 */
#include <gtest/gtest.h>

#include "support/capture_writer.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "shared/logcore.h"
#include "shared/secrets.h"

namespace cindral::logcore {
namespace {

namespace fs = std::filesystem;

using CaptureWriter = testsupport::CaptureWriter;

// The lambda captures the shared_ptr by value, so the writer stays alive for as long as the option
// or the Options it fills holds it.
Option ToWriter(std::shared_ptr<secrets::Writer> w) {
  return [w](Options& o) { o.Writer = w; };
}

// Splits a plain line into its tab-separated parts.
std::vector<std::string> Parts(std::string line) {
  // Only one trailing newline is dropped, so the last part does not carry it. For example
  // "t\tdebug\tf:40\tmsg\n" gives four parts ending in "msg".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::vector<std::string> out;
  std::stringstream ss(line);
  // Adjacent tabs give an empty part, while an empty line gives no parts at all.
  for (std::string p; std::getline(ss, p, '\t');) out.push_back(p);
  return out;
}

TEST(FacadeTest, ProgramConfigurationWritesEveryLevelAsPlainLines) {
  auto out = std::make_shared<CaptureWriter>();
  auto logger = NewLogger({WithConsoleLevel("debug"), ToWriter(out)});
  // The expected caller is the Debugf call just below, so these two lines must stay next to each
  // other.
  const int line = __LINE__ + 1;
  logger->Debugf("mapping %s", "ERR::X");
  auto parts = Parts(out->Text());
  // A plain line is made of timestamp, level, caller path taken from the test tree down
  // ("settings/..."), and message.
  ASSERT_EQ(parts.size(), 4u) << out->Text();
  // The time has millisecond precision and ends in Z or a four-digit offset such as +0200.
  EXPECT_TRUE(std::regex_match(parts[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")));
  EXPECT_EQ(parts[1], "debug");
  EXPECT_EQ(parts[2], "settings/logcore_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[3], "mapping ERR::X");
}

TEST(FacadeTest, VerboseDefaultOverridesConsoleLevel) {
  struct Case {
    bool verbose;
    std::string level;
    bool debug_shown;
  };
  // A verbose logger shows debug even at "error". An unknown level such as "nonsense" does not
  // open up debug.
  for (const Case& c : {Case{true, "error", true}, Case{false, "error", false}, Case{false, "debug", true},
                        Case{false, "nonsense", false}}) {
    auto out = std::make_shared<CaptureWriter>();
    auto logger = NewLogger({WithConsoleLevel(c.level), ToWriter(out), [&](Options& o) { o.Verbose = c.verbose; }});
    logger->Debugf("dbg");
    EXPECT_EQ(out->Text().find("dbg") != std::string::npos, c.debug_shown) << c.level << " " << c.verbose;
  }
}

TEST(FacadeTest, WithKeepsFirstValueAndMarksMissingOnes) {
  auto out = std::make_shared<CaptureWriter>();
  auto base = NewLogger({ToWriter(out), [](Options& o) { o.CompactMode = true; }});
  // The repeated key "k" keeps its first value, 1.
  auto one = base->With({"k", 1, "k", 2});
  // "k" is already set on `one`, so 3 is ignored. The trailing key "dangling" has no value and is
  // written as "(MISSING)".
  auto more = one->With({"k", 3, "name", "job", "ok", true, "dangling"});
  one->Infof("a");
  more->Infof("b");
  base->Infof("c");
  // In compact mode a line is the message, then a tab and the fields as one JSON object in
  // insertion order. `base` has no fields, so "c" stands alone, and `one` never sees the fields
  // added by `more`.
  EXPECT_EQ(out->Text(), "a\t{\"k\":1}\nb\t{\"k\":1,\"name\":\"job\",\"ok\":true,\"dangling\":\"(MISSING)\"}\nc\n");
}

TEST(FacadeTest, LogPrintsValuesAndNeverFails) {
  auto out = std::make_shared<CaptureWriter>();
  auto logger = NewLogger({ToWriter(out), [](Options& o) { o.CompactMode = true; }});
  // Log returns a false error. A space goes only between two adjacent non-string values: "a"1
  // touch, 1 and 2 are spaced, 2"b" touch, and 3.5 and true are spaced.
  EXPECT_FALSE(logger->Log({"a", 1, 2, "b", 3.5, true}));
  EXPECT_EQ(out->Text(), "a1 2b3.5 true\n");
}

TEST(FacadeTest, CompactJsonGivesPlainConsoleAndJsonFile) {
  // The pid in the directory name keeps separate test processes apart.
  fs::path dir = fs::temp_directory_path() / ("logcore-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto out = std::make_shared<CaptureWriter>();
  auto logger = NewLogger({ToWriter(out), [&](Options& o) {
                             o.CompactMode = true;
                             o.JSONLogger = true;
                             o.EnableFile = true;
                             o.FileLocation = (dir / "facade.log").string();
                           }});
  // %q writes its argument in double quotes.
  logger->With({"n", 5})->Warnf("hello %q", "x");
  // The console stays plain and compact even though JSONLogger is set; only the file gets JSON.
  EXPECT_EQ(out->Text(), "hello \"x\"\t{\"n\":5}\n");
  std::stringstream file;
  file << std::ifstream(dir / "facade.log").rdbuf();
  auto entry = nlohmann::ordered_json::parse(file.str());
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the file's key order, so this checks that level, time, caller and msg come
  // before the fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "caller", "msg", "n"}));
  EXPECT_EQ(entry["level"], "warn");
  EXPECT_EQ(entry["n"], 5);
  fs::remove_all(dir);
}

TEST(FacadeTest, SinksMaskRegisteredSecrets) {
  // Because the value is case-insensitive, both the upper-case field value and the lower-case
  // message argument below must be masked.
  secrets::GetManager().Add({secrets::SecretVal{.Value = "Facade.Secret-k7", .CaseInSensitive = true}});
  auto out = std::make_shared<CaptureWriter>();
  auto logger = NewLogger({ToWriter(out), [](Options& o) { o.CompactMode = true; }});
  logger->With({"token", "FACADE.SECRET-K7"})->Errorf("auth %s", "facade.secret-k7");
  EXPECT_EQ(out->Text(), "auth ****************\t{\"token\":\"****************\"}\n");
}

// JSON lines escape a quote or backslash; message and field values are
// masked before that, so the escaped spelling never reaches a sink either.
TEST(FacadeTest, SecretWithJsonEscapesIsMaskedInJsonLines) {
  // In a JSON line the quote and the backslash would be written as \" and \\.
  const std::string key = "Fq5\"Sec\\ret3";
  secrets::GetManager().Add({secrets::SecretVal{.Value = key}});
  auto out = std::make_shared<CaptureWriter>();
  auto logger = NewLogger({ToWriter(out), [](Options& o) { o.JSONLogger = true; }});
  // The key also appears as a field name with value 1, so every place a field can carry it is
  // covered.
  logger->With({"token", key, key, 1})->Infof("auth %s", key);
  logger->With({"token", key})->Infof("plain");
  // "Fq5" contains nothing that needs escaping, so this one search catches both the raw and the
  // escaped spelling.
  EXPECT_EQ(out->Text().find("Fq5"), std::string::npos) << out->Text();
  // Only the first line, the one with the message, is parsed.
  auto entry = nlohmann::json::parse(out->Text().substr(0, out->Text().find('\n')));
  EXPECT_EQ(entry["msg"], "auth ****************");
  EXPECT_EQ(entry["token"], "****************");
}

TEST(FacadeTest, PanicfThrowsAfterWriting) {
  auto out = std::make_shared<CaptureWriter>();
  auto logger = NewLogger({ToWriter(out), [](Options& o) { o.CompactMode = true; }});
  // The line is written before lumber::PanicError is thrown.
  EXPECT_THROW(logger->Panicf("bad %d", 1), lumber::PanicError);
  EXPECT_EQ(out->Text(), "bad 1\n");
  // EXPECT_EXIT runs Fatalf in a death-test child, so its exit with status 1 does not end the
  // suite. The empty pattern accepts any standard error output.
  EXPECT_EXIT(logger->Fatalf("gone"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace cindral::logcore
