/*
 * Runs the built binary end to end and checks how it parses its command line and what it prints.
 * Every test goes through CliTest::Cli, which starts the binary in a fresh temporary folder with
 * an empty home and CI set. That environment also points CINDRAL_TEST_SERVICE_URL at a FakeService
 * primed to answer the pre-run step. The tests check exact text for version and help, show that
 * parse errors exit 1 with only an error line, and prove that accepted flag forms get past parsing
 * by reaching a later, command-specific message. They also check that the test-service URL must
 * name a loopback address.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fakeservice/fakeservice.h"
#include "pkg/global/version.h"
#include "support/prerun_replies.h"
#include "support/process.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

// Most output checks here match a piece of the text rather than all of it, so the surrounding
// lines may change without breaking them.
bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// Runs the binary in an empty folder with an empty home, without colours,
// against a stand-in that answers the pre-run step's calls.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    testsupport::AnswerPreRunCalls(svc_);
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and then
    // holds the created folder's name.
    std::string tmpl = (fs::temp_directory_path() / "cindral-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
  }
  // Removes the working folder and the home inside it, so no settings file or state carries over
  // to the next test.
  void TearDown() override { fs::remove_all(dir_); }

  // args is taken by value so the binary path can be put in front without touching the caller's
  // vector.
  RunResult Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), CINDRAL_BINARY);
    env.emplace("CI", "true");
    env.emplace("HOME", (dir_ / "home").string());
    env.emplace("BRS_ENV!", "");
    env.emplace("CINDRAL_TEST_SERVICE_URL", svc_.BaseURL());
    env.emplace("CINDRAL_WAIT_SCALE", "0.001");
    // The binary runs with dir_ as its working folder, which is where the settings-file test
    // writes its file.
    return RunProgram(args, dir_.string(), env);
  }

  fakeservice::FakeService svc_;
  fs::path dir_;
};

// --version works on the root and on a subcommand, and each prints its own command name.
TEST_F(CliTest, VersionOnEveryCommand) {
  auto r = Cli({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Cindral version 0.2.329\n");
  r = Cli({"analyze", "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "analyze version 0.2.329\n");
  // "-v" is verbose, not version.
  r = Cli({"-v", "--version"});
  EXPECT_EQ(r.out, "Cindral version 0.2.329\n");
}

// Help is checked piece by piece: the heading, the command list, selected flag lines, the closing
// hint, and the absence of the sections and flags that must stay hidden.
TEST_F(CliTest, RootHelpLayout) {
  auto r = Cli({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Cindral - Cindral CLI is a command line client to interact and run tests on Cindral"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "\n\nFor more information, please visit the documentation: https://"));
  EXPECT_TRUE(Has(r.out, "\n\nExample usage:\n> cindral --user <username> --key <accesskey>\n\nCindral [command]\n\n"
                         "Available Commands:\n  analyze     Analyze runs Cindral Analyze which is a language and "
                         "environment detection tool \n  help        Help about any command\n"
                         "  serve       Serve command starts a server for Cindral info APIs\n"
                         "  update      Update the Binary Version\n"
                         "  web         Serve command starts a server for Cindral info APIs\n\nAll flags:\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "\n  -c, --cindral-config string            the config file to use\n"));
  EXPECT_TRUE(Has(r.out, "\n      --server-port string               Port number for the server (default \"9191\")\n"));
  EXPECT_TRUE(Has(r.out, "\n  -v, --verbose                          should every proxy request be logged to stdout\n"));
  EXPECT_TRUE(Has(r.out, "\n      --vars stringArray "));
  EXPECT_TRUE(Has(r.out, "\n      --target-path strings "));
  EXPECT_TRUE(Has(r.out, "\n      --version                          version for Cindral\n"));
  EXPECT_TRUE(r.out.ends_with("\n\nUse \"Cindral [command] --help\" for more information about a command.\n"));
  EXPECT_FALSE(Has(r.out, "Global Flags:"));
  EXPECT_FALSE(Has(r.out, "Usage:"));
  // "--env " keeps its trailing space so that it matches only that flag and not "--env-name",
  // which is checked separately.
  for (const char* hidden : {"--env ", "--env-name", "--features", "--discovery-file", "--insecure",
                             "--exclude-external-binaries", "--sprofilePath", "--health-check", "-H,"}) {
    EXPECT_FALSE(Has(r.out, hidden)) << hidden;
  }
}

TEST_F(CliTest, SubcommandHelp) {
  // Both spellings of asking for web's help must give the same text, which lists its own flags
  // before the global ones.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"web", "--help"}, {"help", "web"}}) {
    auto r = Cli(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("Serve command starts a server for Cindral info APIs\n\nExample usage:\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n\nAll flags:\n  -h, --help      help for web\n      --version   version for web\n\n"
                           "Global Flags:\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "\n  -u, --user string "));
    EXPECT_FALSE(Has(r.out, "web-server-port"));
    EXPECT_FALSE(Has(r.out, "[command]"));
  }
  auto serve = Cli({"serve", "-h"});
  EXPECT_FALSE(Has(serve.out, "cli-server-port"));
  EXPECT_FALSE(Has(serve.out, "--callback"));

  // analyze's own target-directory replaces the inherited one.
  auto analyze = Cli({"analyze", "--help"});
  // Splitting at "Global Flags:" separates analyze's own flags (before) from the inherited ones
  // (after), so target-directory must appear only in the first part.
  auto global = analyze.out.find("Global Flags:");
  ASSERT_NE(global, std::string::npos);
  EXPECT_TRUE(Has(analyze.out.substr(0, global), "-t, --target-directory string   Target directory containing test script\n"));
  EXPECT_FALSE(Has(analyze.out.substr(global), "target-directory"));
  EXPECT_TRUE(Has(analyze.out, "      --test-match strings "));
}

// Each case must end with exit 1, and the output must be exactly one error line, which proves no
// usage text follows it.
TEST_F(CliTest, ParseFailuresPrintAnErrorWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--nope"}, "Error: unknown flag: --nope\n"},
      {{"--nope=1"}, "Error: unknown flag: --nope\n"},
      {{"-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"web", "--zzz"}, "Error: unknown flag: --zzz\n"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \"Cindral\"\n"},
      {{"--user"}, "Error: flag needs an argument: --user\n"},
      {{"--add-testids"}, "Error: flag needs an argument: --add-testids\n"},
      {{"--concurrency", "abc"}, "Error: invalid argument \"abc\" for \"--concurrency\" flag: not an integer\n"},
      {{"--verbose=maybe"}, "Error: invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean\n"},
      {{"--hide-file-tree"}, "Error: unknown flag: --hide-file-tree\n"},  // an analyze flag only
  };
  for (const auto& tc : cases) {
    auto r = Cli(tc.args);
    EXPECT_EQ(r.exit_code, 1) << tc.args[0];
    EXPECT_EQ(r.out, tc.want);
  }
}

// Both spellings of the deprecated flag only print the deprecation notice; neither is rejected as
// unknown.
TEST_F(CliTest, DeprecatedHealthCheckOnlyWarns) {
  for (const char* flag : {"-H", "--health-check"}) {
    auto r = Cli({flag});
    EXPECT_TRUE(r.out.starts_with("Flag --health-check has been deprecated, --health-check flag is now deprecated\n"))
        << r.out;
    EXPECT_FALSE(Has(r.out, "unknown flag")) << r.out;
  }
}

TEST_F(CliTest, AcceptedFlagForms) {
  // Parsing passes and the command's own work starts: a job run gets past the
  // pre-run step to its first call of its own (the stand-in has no user
  // route); serve and web get as far as checking their port flag.
  const std::string job_run = "Error while updating host configuration";
  // Each expected text comes from a step that runs after parsing, so finding it proves every flag
  // in the row was accepted. Examples are the combined "-vf" shorthand, "--key=secret" and "0x10"
  // for concurrency.
  const std::pair<std::vector<std::string>, std::string> accepted[] = {
      {{"--vars", "b=x, y,,z", "--vars", "a=1"}, job_run},
      {{"--add-testids", "true"}, job_run},
      {{"--target-path", "a/**,b/**", "--target-path", "c"}, job_run},
      {{"-vf", "-u", "me", "--key=secret", "--concurrency", "0x10"}, job_run},
      {{"--no-track=false", "--env", "stage", "--disable-updates"}, job_run},
      {{"analyze", "-t", "proj", "--test-match", "a,b", "--remote", "--user", "me"}, job_run},
      // A port that is no number ends serve and web once their flags are read.
      {{"serve", "--cli-server-port", "notaport", "--callback", "http://127.0.0.1:1/cb"},
       "invalid value \"notaport\" for flag --cli-server-port"},
      {{"web", "--web-server-port", "notaport", "-k", "key"}, "invalid value \"notaport\" for flag --web-server-port"},
  };
  // Credentials come from the environment so that no row stops for want of a user before reaching
  // its expected message.
  const std::map<std::string, std::string> credentials = {{"MV_USERNAME", "me"}, {"MV_ACCESS_KEY", "key"}};
  for (const auto& [args, want] : accepted) {
    auto r = Cli(args, credentials);
    EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.out;
    EXPECT_TRUE(Has(r.out, want)) << args[0] << ": " << r.out;
  }
  // update is the pre-run step alone.
  auto r = Cli({"update", "--disable-updates"}, credentials);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // An on-premises host takes the calls elsewhere; the flags themselves parse.
  r = Cli({"--insecure", "--onprem-host", "localhost:1"}, credentials);
  // Only parsing is checked here; the exit code and what happens after the flags are read are left
  // open.
  EXPECT_FALSE(Has(r.out, "unknown flag") || Has(r.out, "invalid argument") || Has(r.out, "needs an argument"))
      << r.out;
}

// The test seam carries every call, credentials included, to its host: any
// value but a loopback base URL ends every command before its first call.
TEST_F(CliTest, NonLoopbackTestServiceURLIsRefused) {
  const std::pair<std::vector<std::string>, const char*> runs[] = {
      {{"--validate", "-u", "me", "-k", "key"}, "http://stand-in.example:8080"},
      {{"update", "-u", "me", "-k", "key"}, "https://10.1.2.3"},
      {{"analyze", "-u", "me", "-k", "key"}, "http://127.0.0.1@evil.example"},
  };
  for (const auto& [args, url] : runs) {
    auto r = Cli(args, {{"CINDRAL_TEST_SERVICE_URL", url}});
    EXPECT_EQ(r.exit_code, 1) << url << ": " << r.out;
    EXPECT_TRUE(Has(r.out, "Error: CINDRAL_TEST_SERVICE_URL is test plumbing and takes only an http(s) base URL of "
                           "a loopback address (127.0.0.0/8, localhost or [::1])"))
        << url << ": " << r.out;
    // The key's value, "key", must not show up anywhere in the output of a refused run.
    EXPECT_FALSE(Has(r.out, "key")) << r.out;
  }
  // localhost is a loopback name like 127.0.0.1.
  auto r = Cli({"update", "-u", "me", "-k", "key", "--disable-updates"},
               {{"CINDRAL_TEST_SERVICE_URL", "http://localhost:" + std::to_string(svc_.Port())}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(svc_.RequestsTo("GET", "/tovald/v1.0/asset-version/cli").empty());
}

// A comma inside one --vars value fails the settings load, and a var without "=" fails in analyze.
// Both exit 1.
TEST_F(CliTest, MalformedVarsEndTheCommand) {
  auto r = Cli({"--vars", "a=1,b=2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "[Error] Failed to load config: ERR::REC::SET")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nError: ERR::REC::SET")) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to recursively set. invalid usage for multiple vars, please use it in this format: \n"));

  r = Cli({"analyze", "--vars", "novalue"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "Invalid var: novalue, accepts in the format: key=val1,val2\n")) << r.out;
}

// A settings file in the working folder is announced first, and pointing -c at a missing file
// makes that notice go away.
TEST_F(CliTest, SettingsFileIsAnnounced) {
  std::ofstream(dir_ / ".ambrel.yaml") << "env: stage\n";
  auto r = Cli({});
  EXPECT_TRUE(r.out.starts_with("Info: Custom configuration file found\n")) << r.out;
  r = Cli({"-c", "missing.json"});
  EXPECT_FALSE(Has(r.out, "Custom configuration file found")) << r.out;
  // Commands without a settings load print nothing.
  EXPECT_EQ(Cli({"--version"}).out, "Cindral version 0.2.329\n");
}

}  // namespace
}  // namespace cindral::testing

namespace cindral::testing {
namespace {

// An on-premises host that does not resolve ends the command before any
// service call, rather than letting it fall back to the cloud hosts.
TEST_F(CliTest, UnresolvableOnPremHostEndsTheCommand) {
  // The .invalid top-level domain is reserved and never resolves, so the on-premises lookup fails
  // every time.
  auto r = Cli({"--validate", "-u", "me", "-k", "key", "--onprem-host", "no-such-host.invalid"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to update onprem  domains: ")) << r.out;
  EXPECT_FALSE(Has(r.out, "validated successfully")) << r.out;
}

// A run that cannot do its work must not look like a passed CI step: each
// command says why and fails.
TEST_F(CliTest, CommandsThatCannotDoTheirWorkFail) {
  // With the credential variables cleared, each command stops at its own first need and exits 1
  // with a message giving the reason.
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"-u", "me", "-k", "key"}, "Error while updating host configuration"},
      {{"analyze"}, "Error: No language detected\n"},
      {{"serve"}, "Error: ERR::NO::USER"},
  };
  for (const auto& [args, want] : runs) {
    auto r = Cli(args, {{"MV_USERNAME!", ""}, {"MV_ACCESS_KEY!", ""}});
    EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.out;
    EXPECT_TRUE(Has(r.out, want)) << args[0] << ": " << r.out;
  }
}

}  // namespace
}  // namespace cindral::testing
