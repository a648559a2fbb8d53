// Who may call the four local servers, through the built binary: `cindral
// serve` and `cindral web` (programs, and the dashboards' pages), the test-list
// API of a run and the tunnel copies' readiness server (programs of this
// machine only). One table of callers for all four: a foreign Host, a page of
// another site (whether it sends an Origin or only Sec-Fetch-Site) and a
// repeated Origin or Sec-Fetch-Site get 403 and reach no handler.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "serve_support.h"
#include "support/faketool.h"
#include "support/faketunnel.h"
#include "support/files.h"
#include "support/run_env.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

struct CallerRow {
  std::string name;
  httplib::Headers headers;  // a Host here replaces the right one
  bool pages_server;         // allowed by serve and web
  bool programs_server;      // allowed by the test-list API and the readiness server
};

// dashboard: the Origin of the dashboard that serve and web let in.
std::vector<CallerRow> CallerRows(int port, const std::string& dashboard) {
  const std::string p = std::to_string(port);
  return {
      {"a program", {}, true, true},
      {"a program naming localhost", {{"Host", "localhost:" + p}}, true, true},
      {"the address typed into a browser", {{"Sec-Fetch-Site", "none"}}, true, true},
      {"a name rebound to loopback", {{"Host", "evil.example:" + p}}, false, false},
      {"loopback on another port", {{"Host", "127.0.0.1:1"}}, false, false},
      {"a page of another site without Origin", {{"Sec-Fetch-Site", "cross-site"}}, false, false},
      {"an image of the same site", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}}, false, false},
      {"a repeated Sec-Fetch-Site", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, false, false},
      {"the dashboard", {{"Origin", dashboard}}, true, false},
      {"a repeated Origin", {{"Origin", dashboard}, {"Origin", dashboard}}, false, false},
      {"a page of another site", {{"Origin", "https://evil.example"}}, false, false},
  };
}

class ServerCallersTest : public ServeTestBase {};

// The dashboard's own requests also reach a handler (the CORS headers are
// the other tests'); every refusal is the screen's.
TEST_F(ServerCallersTest, ServeAndWebScreenEveryRequest) {
  for (const bool web : {false, true}) {
    SCOPED_TRACE(web ? "web" : "serve");
    svc_.ClearLog();
    LocalServer server(web, svc_, project(), home());
    const int port = server.Port();
    ASSERT_NE(port, 0) << server.Child().OutputSoFar();
    const char* path = web ? "/v1/metadata" : "/health";
    for (const auto& row : CallerRows(port, svc_.BaseURL())) {
      auto r = Client(port).Get(path, row.headers);
      ASSERT_TRUE(r) << row.name;
      EXPECT_EQ(r->status, row.pages_server ? 200 : 403) << row.name << ": " << r->body;
      if (!row.pages_server) {
        EXPECT_TRUE(r->body.starts_with(R"({"status":"failed","error":"forbidden )")) << r->body;
      }
    }
    EXPECT_EQ(server.Interrupt().exit_code, 0);
  }
}

// curl's options for a row's headers.
std::string CurlHeaders(const CallerRow& row) {
  std::string out;
  for (const auto& [name, value] : row.headers) out += " -H '" + name + ": " + value + "'";
  return out;
}

class RunCallersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    fs::create_directories(home_);
  }

  testsupport::TempDir dir_{"cindral-callers"};
  fs::path home_ = dir_.path() / "home";
  fs::path project_ = dir_.path() / "project";
  fakeservice::FakeService svc_;
};

// The runner that discovery starts posts each row's test list, and asks for
// the summary, with the row's headers; only the programs' lists become tests.
TEST_F(RunCallersTest, TheTestListAPITakesOnlyThisMachinesPrograms) {
  const fs::path fixture = fs::path(CINDRAL_FIXTURES) / "discovery" / "maven_v2";
  ASSERT_EQ(svc_.LoadScenario(ReadFile(fixture / "scenario.json"), fixture.string()), "");
  fs::copy(fixture / "project", project_, fs::copy_options::recursive);
  const int port = FreePort();
  const auto rows = CallerRows(port, svc_.BaseURL());
  std::string test = "    u=\"$ENDPOINT_POST_TEST_LIST\"; s=\"${u%/test-list}/test-summary\"\n";
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string item = "com.row.Case" + std::to_string(i) + "#t";
    if (rows[i].programs_server) wanted.push_back(item);
    test += "    printf '%s %s\\n' \"$(curl -s -o /dev/null -w '%{http_code}'" + CurlHeaders(rows[i]) +
            " --data '{\"discoveredItems\":[\"" + item + "\"]}' \"$u\")\" \"$(curl -s -o /dev/null -w '%{http_code}'" +
            CurlHeaders(rows[i]) + " \"$s\")\" >> \"$FAKETOOL_DIR/codes\"\n";
  }
  testsupport::FakeTools tools;
  tools.Add("mvn", "case \"$1\" in\n"
                   "  -v) printf 'Apache Maven 3.9.6 (bc0240f3c744dd6b6ec2920b3cd08dcc295161ae)\\n';;\n"
                   "  help:effective-settings) exit 1;;\n"
                   "  test)\n" + test + "    ;;\n"
                   "esac");
  auto env = testsupport::StandInEnv(home_.string(), svc_.BaseURL(), "0.01");
  env["TMPDIR"] = dir_.path().string();
  auto r = RunProgram({CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "--no-track", "--server-port",
                       std::to_string(port)},
                      project_.string(), env);
  ASSERT_EQ(r.exit_code, 0) << r.out;

  std::ifstream codes(tools.Fragments() / "codes");
  for (const auto& row : rows) {
    std::string list, summary;
    ASSERT_TRUE(codes >> list >> summary) << row.name;
    EXPECT_EQ(list, row.programs_server ? "200" : "403") << row.name;
    EXPECT_EQ(summary, row.programs_server ? "200" : "403") << row.name;
  }
  auto blob = svc_.Blob("/blob/config/8a6e0f5c.yaml");
  ASSERT_TRUE(blob) << "no job file was uploaded";
  std::vector<std::string> tests;
  for (const auto& item : YAML::Load(*blob)["testDiscoveryResult"]) tests.push_back(item.as<std::string>());
  EXPECT_EQ(tests, wanted);
}

// The copies never call back themselves here: each row asks "/started" in
// their place, and only the programs' requests count as a started copy.
TEST_F(RunCallersTest, TheReadinessServerTakesOnlyTheCopies) {
  const fs::path demo = fs::path(CINDRAL_FIXTURES) / "demo";
  ASSERT_EQ(svc_.LoadScenario(ReadFile(demo / "scenario.json"), demo.string()), "");
  ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario()), "");
  fs::copy(demo / "project", project_, fs::copy_options::recursive);
  std::ofstream(project_ / "cindral.yaml", std::ios::app) << "tunnel: true\ntunnelOpts:\n  testsPerTunnel: 1\n";
  testsupport::FakeTools tools;
  auto env = testsupport::StandInEnv(home_.string(), svc_.BaseURL(), "0.1");
  env["FAKETUNNEL_MODE"] = "deaf,deaf";
  env["FAKETOOL_LOG"] = tools.Log().string();
  ChildProcess run({CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project", "--verbose"},
                   dir_.path().string(), env);
  ASSERT_TRUE(run.Started());

  // The callback address from the first copy's command line.
  std::string callback;
  ASSERT_TRUE(ChildProcess::WaitUntil(
      [&] {
        for (const auto& call : tools.Calls()) {
          for (std::size_t i = 0; call.name == "MV" && i + 1 < call.args.size(); ++i) {
            if (call.args[i] == "--cinCallbackURL") callback = call.args[i + 1];
          }
        }
        return !callback.empty();
      },
      testsupport::Widened(20000ms)))
      << run.OutputSoFar();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(callback.starts_with(prefix) && callback.ends_with("/started")) << callback;
  const int port = std::stoi(callback.substr(prefix.size()));

  int allowed = 0;
  for (const auto& row : CallerRows(port, svc_.BaseURL())) {
    auto r = Client(port).Get("/started", row.headers);
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->status, row.programs_server ? 200 : 403) << row.name << ": " << r->body;
    if (row.programs_server) ++allowed;
  }
  auto starts = [&] {
    const std::string out = run.OutputSoFar();
    int n = 0;
    for (std::size_t at = 0; (at = out.find("Running new tunnel instance", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Two starts are all the run waits for; it goes on with the job.
  EXPECT_TRUE(ChildProcess::WaitUntil([&] { return Has(run.OutputSoFar(), "Tunnel started successfully"); },
                                      testsupport::Widened(20000ms)))
      << run.OutputSoFar();
  run.Signal(SIGINT);
  auto ended = run.WaitFor(testsupport::Widened(60000ms));
  ASSERT_TRUE(ended) << "the run did not end" << run.OutputSoFar();
  EXPECT_EQ(starts(), allowed) << ended->out;
}

}  // namespace
}  // namespace cindral::testing
