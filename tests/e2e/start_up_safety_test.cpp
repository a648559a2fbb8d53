// What a new user's first runs must never do, through the built binary against
// the stand-in service: show the access key, touch files that are not the log's
// own, write through a link, skip certificate checks beyond the on-premises
// host, or grow without bound on an endless reply.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "support/process.h"
#include "support/text_files.h"
#include "validate_support.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

// Expected on the console in place of the key whenever the run fails before authentication, and
// also in the log when the on-premises host is the step that fails.
constexpr const char* kMask = "****************";

// The text as a JSON string body would carry it.
std::string JsonEscaped(const std::string& s) {
  // Puts a backslash only before a double quote or a backslash, as a JSON string would carry them;
  // for example Zq9"Sec\ret7Key becomes Zq9\"Sec\\ret7Key, so the test also catches a key that
  // reaches a JSON text in escaped form.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Moves the file's modification time back by whole days; at 40 days, rotation's handling of old
// files can be told apart from its handling of files that are not its own backups.
void Age(const fs::path& p, int days) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

class StartUpSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    SetValidateRoutes(svc_);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "project");
    fs::copy_file(kValidateFixtures / "valid.yaml", dir_.path() / "project" / "cindral.yaml");
  }

  // Runs the binary in the test folder; args follow the program name.
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                const std::string& service = "") {
    // Puts the program name first, so callers pass only the arguments.
    args.insert(args.begin(), CINDRAL_BINARY);
    std::map<std::string, std::string> all = {{"CI", "true"},
                                              {"HOME", (dir_.path() / "home").string()},
                                              {"CINDRAL_TEST_SERVICE_URL", service.empty() ? svc_.BaseURL() : service},
                                              {"CINDRAL_WAIT_SCALE", "0.001"},
                                              {"BRS_ENV!", ""},
                                              {"BRS_KEY!", ""},
                                              {"BRS_LOGFILE!", ""},
                                              {"MV_USERNAME!", ""},
                                              {"MV_ACCESS_KEY!", ""},
                                              {"CDR_ACCEPT_INSECURE!", ""},
                                              {"BRISEL_CONCURRENCY!", ""}};
    // A caller's variable drops the default entry of the same name with "!" added, then sets the
    // plain name; for example {"BRS_KEY", key} erases "BRS_KEY!" and adds BRS_KEY=key.
    for (auto& [k, v] : env) {
      all.erase(k + "!");
      all[k] = v;
    }
    return RunProgram(args, dir_.str(), all);
  }

  // Gives no key, so each caller adds one its own way; MissingKeyIsLoggedOnce uses the arguments
  // as they stand.
  std::vector<std::string> Validate(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--validate", "-u", "e2e-user", "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  fakeservice::FakeService svc_;
  testsupport::TempDir dir_{"cindral-safety"};
};

// The key, given three ways and with characters that JSON escapes, never shows
// in clear or escaped, whichever step the run fails at.
TEST_F(StartUpSafetyTest, KeyNeverShowsInOutputOrLogFile) {
  enum class Source { kFlag, kSettingsVariable, kAccessKeyVariable };
  enum class Failure { kSettingsLoad, kOnPremRewrite, kAuthentication };
  // The second key holds a quote and a backslash, so its escaped form differs from its clear form;
  // 2 keys, 3 sources and 3 failures make 18 runs.
  const std::string keys[] = {"Zq9Plain7Key", "Zq9\"Sec\\ret7Key"};
  for (const auto& key : keys) {
    for (Source source : {Source::kFlag, Source::kSettingsVariable, Source::kAccessKeyVariable}) {
      for (Failure failure : {Failure::kSettingsLoad, Failure::kOnPremRewrite, Failure::kAuthentication}) {
        SCOPED_TRACE(key + " source " + std::to_string(static_cast<int>(source)) + " failure " +
                     std::to_string(static_cast<int>(failure)));
        // Removed first so that each run's log holds only that run's lines.
        fs::remove(dir_.path() / "cindral-cli.log");
        std::vector<std::string> extra;
        std::map<std::string, std::string> env;
        if (source == Source::kFlag) extra = {"-k", key};
        if (source == Source::kSettingsVariable) env["BRS_KEY"] = key;
        if (source == Source::kAccessKeyVariable) env["MV_ACCESS_KEY"] = key;
        // The key is also the value of --vars, so it is at hand when the settings load fails.
        if (failure == Failure::kSettingsLoad) extra.insert(extra.end(), {"--vars", key});
        // The key sits as the password of a host URL that cannot be parsed, so the on-premises
        // rewrite fails with it in the text.
        if (failure == Failure::kOnPremRewrite) extra.insert(extra.end(), {"--onprem-host", "https://u:" + key + "@[broken"});
        // Authentication fails only in its own case; in the others it succeeds, so the run fails
        // at the earlier step being tested.
        svc_.Set("GET", "/api/user/auth",
                 failure == Failure::kAuthentication ? Reply(401, R"({"message":"bad key"})")
                                                     : Reply(200, R"({"userID":5,"orgID":7,"role":"admin"})"));

        auto r = Run(Validate(extra), env);
        std::string log = ReadFile(dir_.path() / "cindral-cli.log");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        for (const std::string& text : {r.out, log}) {
          EXPECT_FALSE(Has(text, key)) << r.out << "\n--- log ---\n" << log;
          EXPECT_FALSE(Has(text, JsonEscaped(key))) << r.out << "\n--- log ---\n" << log;
        }
        // Where the key would have been printed, the mask stands instead.
        if (failure != Failure::kAuthentication) {
          // On authentication failure the key is never printed, so no mask is looked for.
          EXPECT_TRUE(Has(r.out, kMask)) << r.out;
        }
        if (failure == Failure::kOnPremRewrite) {
          EXPECT_TRUE(Has(log, kMask)) << log;
        }
      }
    }
  }
}

TEST_F(StartUpSafetyTest, RotationKeepsFilesThatAreNotItsOwnBackups) {
  const fs::path dir = dir_.path();
  // 25 MiB (26214400 bytes); a log filled to this size must be smaller after the run, so rotation
  // has to take place.
  const std::uintmax_t limit = 25ull * 1024 * 1024;
  auto fill = [&](const fs::path& p) {
    std::ofstream(p, std::ios::binary) << std::string(limit, 'x');
  };
  fill(dir / "cindral-cli.log");
  std::ofstream(dir / "cindral-cli-notes.log") << "the user's own notes";
  Age(dir / "cindral-cli-notes.log", 40);
  // A name matching the backup pattern, as old as the notes file: the backup must go while the
  // notes stay.
  std::ofstream(dir / "cindral-cli-2001-01-01T00-00-00.000.log.gz") << "an expired backup";
  Age(dir / "cindral-cli-2001-01-01T00-00-00.000.log.gz", 40);

  auto r = Run(Validate({"-k", "e2e-key"}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_TRUE(names.contains("cindral-cli-notes.log"));
  EXPECT_FALSE(names.contains("cindral-cli-2001-01-01T00-00-00.000.log.gz"));
  int backups = 0;
  // After the expired backup is removed, exactly one name must match: the backup made by rotating
  // the full log.
  for (const auto& n : names) backups += n.starts_with("cindral-cli-2") && n.ends_with(".log.gz");
  EXPECT_EQ(backups, 1);
  EXPECT_LT(fs::file_size(dir / "cindral-cli.log"), limit);

  // With a log folder, the run's "cindral.log" rotates beside the other logs.
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  // Only this file is filled; the two other logs beside it, aged 40 days, must keep their text
  // through the run that rotates it.
  fill(logs / "cindral.log");
  for (const char* other : {"cindral-cli.log", "cindral-analyze.log"}) {
    std::ofstream(logs / other) << "another log";
    Age(logs / other, 40);
  }
  // BRS_LOGFILE points the run's log into the folder, where its file is "cindral.log".
  r = Run(Validate({"-k", "e2e-key"}), {{"BRS_LOGFILE", logs.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(logs / "cindral-cli.log"), "another log");
  EXPECT_EQ(ReadFile(logs / "cindral-analyze.log"), "another log");
  EXPECT_LT(fs::file_size(logs / "cindral.log"), limit);
}

TEST_F(StartUpSafetyTest, LogFileLinkIsNotFollowed) {
  const fs::path victim = dir_.path() / "home" / "precious.txt";
  std::ofstream(victim) << "precious";
  // The log's path is a link to a file in home; the run must succeed, leave the file as it was,
  // keep the link, and say on the console that it found a symbolic link.
  fs::create_symlink(victim, dir_.path() / "cindral-cli.log");
  auto r = Run(Validate({"-k", "e2e-key"}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "cindral-cli.log"));
  EXPECT_TRUE(Has(r.out, "symbolic link")) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
}

// The on-premises host serves the job API over https with a self-signed
// certificate; the user-management calls go to the cloud stand-in.
TEST_F(StartUpSafetyTest, InsecureSkipsCertificateChecksForTheOnPremisesHostOnly) {
  fakeservice::FakeService onprem(fakeservice::Options::Https());
  ASSERT_TRUE(onprem.Start());
  SetValidateRoutes(onprem);
  const std::string host = "localhost:" + std::to_string(onprem.Port());

  auto r = Run(Validate({"-k", "e2e-key", "--insecure", "--onprem-host", host}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
  EXPECT_FALSE(onprem.RequestsTo("GET", "/tovald/v1.0/os-versions-and-platform-config").empty());

  // Without the flag the handshake fails: the job API never sees a request.
  onprem.ClearLog();
  r = Run(Validate({"-k", "e2e-key", "--onprem-host", host}));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(Has(r.out, kValidatedLine)) << r.out;
  // The failure names the on-premises host with its https scheme.
  EXPECT_TRUE(Has(r.out, "https://" + host)) << r.out;
  EXPECT_TRUE(onprem.Requests().empty());

  // The cloud hosts keep their checks: with the user-management stand-in
  // behind the same self-signed certificate, authentication fails.
  fakeservice::FakeService cloud(fakeservice::Options::Https());
  ASSERT_TRUE(cloud.Start());
  SetValidateRoutes(cloud);
  r = Run(Validate({"-k", "e2e-key", "--insecure", "--onprem-host", host}), {}, cloud.BaseURL());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Error while updating host configuration")) << r.out;
  EXPECT_TRUE(cloud.RequestsTo("GET", "/api/user/auth").empty());
}

TEST_F(StartUpSafetyTest, EndlessAuthenticationReplyEndsAtTheCap) {
  // The body starts as JSON and never ends; the run must stop with a read error naming the size
  // cap, well inside 30 seconds.
  svc_.Set("GET", "/api/user/auth", Reply(200, R"({"userID":5,)").Endless());
  auto started = std::chrono::steady_clock::now();
  auto r = Run(Validate({"-k", "e2e-key"}));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::IO::READ")) << r.out;
  EXPECT_TRUE(Has(r.out, "reply body larger than")) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(StartUpSafetyTest, DeepSettingsFilesAreRefused) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  // Each text nests far past 64 levels: 8000 objects, 100000 lists, 8000 blocks, 50000 lists, and
  // a key of 8001 dotted parts.
  const Case cases[] = {
      {"json objects", ".ambrel.json", [] {
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "{\"a\":";
         return s + "1" + std::string(8000, '}');
       }()},
      {"json lists", ".ambrel.json", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"hcl blocks", ".ambrel.hcl", [] {
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "a {\n";
         return s + std::string(8000, '}');
       }()},
      {"yaml lists", ".ambrel.yaml", "a: " + std::string(50000, '[') + std::string(50000, ']') + "\n"},
      {"properties", ".ambrel.properties", [] {
         std::string s = "a";
         for (int i = 0; i < 8000; ++i) s += ".a";
         return s + "=1\n";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_.path() / c.file) << c.text;
    auto r = Run(Validate({"-k", "e2e-key"}));
    // Removed right after the run, so the next case's run sees only its own settings file.
    fs::remove(dir_.path() / c.file);
    EXPECT_EQ(r.exit_code, 1) << r.out.substr(0, 2000);
    EXPECT_TRUE(Has(r.out, "nests values deeper than 64 levels")) << r.out.substr(0, 2000);
    EXPECT_TRUE(Has(r.out, "Failed to load config")) << r.out.substr(0, 2000);
  }
}

TEST_F(StartUpSafetyTest, OnPremisesPortOutsideTheRangeIsRefusedBeforeAnyCall) {
  // An empty port, 0, 65536, and 99999 behind a scheme and with a path; each must fail before any
  // request.
  for (const char* host : {"localhost:", "localhost:0", "localhost:65536", "https://localhost:99999/x"}) {
    SCOPED_TRACE(host);
    // Cleared per case, so the empty request log belongs to that run alone.
    svc_.ClearLog();
    auto r = Run(Validate({"-k", "e2e-key", "--onprem-host", host}));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, "the port must be a number from 1 to 65535")) << r.out;
    EXPECT_TRUE(svc_.Requests().empty());
  }
}

// A port flag outside 1-65535, or no number, is refused with the flag and its
// value before anything reaches the service: a job run would otherwise listen
// on one port and tell the runners another (or a random one).
TEST_F(StartUpSafetyTest, PortFlagsOutsideTheRangeAreRefusedBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string flag, value;
  };
  // Covers too large, zero, non-numeric, negative, empty, and a letter inside digits, across all
  // three port flags.
  const std::vector<Case> cases = {
      {Validate({"-k", "e2e-key", "--server-port", "70000"}), "server-port", "70000"},
      {Validate({"-k", "e2e-key", "--server-port", "65536"}), "server-port", "65536"},
      {Validate({"-k", "e2e-key", "--server-port", "0"}), "server-port", "0"},
      {Validate({"-k", "e2e-key", "--server-port", "abc"}), "server-port", "abc"},
      {Validate({"-k", "e2e-key", "--server-port", "-1"}), "server-port", "-1"},
      {Validate({"-k", "e2e-key", "--server-port", ""}), "server-port", ""},
      {{"serve", "-u", "u", "-k", "k", "--cli-server-port", "99999"}, "cli-server-port", "99999"},
      {{"serve", "-u", "u", "-k", "k", "--cli-server-port", "0"}, "cli-server-port", "0"},
      {{"web", "-u", "u", "-k", "k", "--web-server-port", "8o80"}, "web-server-port", "8o80"},
      {{"web", "-u", "u", "-k", "k", "--web-server-port", "65536"}, "web-server-port", "65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.value);
    svc_.ClearLog();
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, "invalid value \"" + c.value + "\" for flag --" + c.flag +
                               ": a port must be a number from 1 to 65535"))
        << r.out;
    EXPECT_TRUE(svc_.Requests().empty());
  }
  // The same value from the environment names the flag too.
  svc_.ClearLog();
  // The environment name spells the flag with its hyphen, and the error still names --server-port.
  auto r = Run(Validate({"-k", "e2e-key"}), {{"BRS_SERVER-PORT", "123456"}});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "invalid value \"123456\" for flag --server-port")) << r.out;
  EXPECT_TRUE(svc_.Requests().empty());
  // A port in range passes.
  r = Run(Validate({"-k", "e2e-key", "--server-port", "65535"}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(StartUpSafetyTest, MissingKeyIsLoggedOnce) {
  // No -k and every key variable left as a default entry, so the run has no key at all.
  auto r = Run(Validate());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::string log = ReadFile(dir_.path() / "cindral-cli.log");
  std::size_t count = 0;
  // Each search starts one past the last match, so every occurrence is counted and the loop ends
  // when none is left.
  for (std::size_t at = log.find("ERR::NO::KEY"); at != std::string::npos; at = log.find("ERR::NO::KEY", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << log;
}

}  // namespace
}  // namespace cindral::testing
