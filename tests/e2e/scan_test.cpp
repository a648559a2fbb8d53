// The network scan ("--scan") end to end: the built client against the
// stand-in service and the SSH stand-ins of the tunnel host, both started by
// tests/fakeservice/with-service.sh as a user of the script would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/run_env.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

// The base scenario is parsed again on each Run, so route overrides from one loop case never carry
// into the next.
const fs::path kScenario = fs::path(CINDRAL_FIXTURES) / "scan" / "scenario.json";
// The wrapper script lives in the fakeservice folder beside the fixtures folder, so it is found
// from the fixtures path's parent.
const std::string kScript = (fs::path(CINDRAL_FIXTURES).parent_path() / "fakeservice" / "with-service.sh").string();
constexpr const char* kPassword = "Pr0be@Pass#123";

// A GET route override that Run appends to the scenario's routes, with one reply of the given
// status.
struct Route {
  std::string path;
  int status;
};

// The outcome of one Run: the client's exit code and output, plus every non-blank line of the
// request log, parsed after the client has exited.
struct Scan {
  RunResult run;
  std::vector<nlohmann::json> log;  // the stand-in's request log, one document a line

  // The host (127.0.0.1:port) that answered every service route.
  std::string Host() const {
    std::smatch m;
    if (std::regex_search(run.out, m, std::regex(R"(Host (127\.0\.0\.1:\d+) is)"))) return m[1];
    return "<no host in output>";
  }
  // Returns the paths of logged requests with that method, in log order. SSH events carry no
  // "method", so value() yields "" for them and they are skipped.
  std::vector<std::string> Paths(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& d : log) {
      if (d.value("method", "") == method) out.push_back(d["path"]);
    }
    return out;
  }
  // The SSH stand-ins' events of that name (of one listener when given).
  int Events(const std::string& event, const std::string& listener = "") const {
    int n = 0;
    for (const auto& d : log) {
      // && binds tighter than ?:, so the whole match chooses between 1 and 0. An empty listener
      // matches events of every listener.
      n += d.value("event", "") == event && (listener.empty() || d.value("listener", "") == listener) ? 1 : 0;
    }
    return n;
  }
};

class ScanTest : public ::testing::Test {
 protected:
  // Runs "cindral --scan" through the script with the SSH stand-ins set by
  // spec, the scenario's routes overridden by routes; env changes the
  // client's environment (a name ending in '!' removes it).
  Scan Run(const std::string& spec, const std::vector<Route>& routes = {},
           const std::vector<std::string>& client_env = {}, const std::vector<std::string>& extra_args = {}) {
    auto scenario = nlohmann::json::parse(ReadFile(kScenario));
    for (const auto& r : routes) {
      // The triple braces build a "replies" array that holds one object with the status.
      scenario["routes"].push_back({{"method", "GET"}, {"path", r.path}, {"replies", {{{"status", r.status}}}}});
    }
    const fs::path scenario_file = dir_.path() / "scenario.json", log = dir_.path() / "requests.jsonl";
    // The temporary stream is flushed and closed at the end of this statement, before the script
    // reads the file.
    std::ofstream(scenario_file) << scenario.dump();
    // The log is removed so that a second Run in the same test never reads the lines of the first.
    fs::remove(log);

    std::vector<std::string> argv = {"/bin/bash", kScript, "--service-arg", "--tunnel-probe", "--service-arg",
                                     "password=" + std::string(kPassword) + " " + spec, scenario_file.string(),
                                     log.string(), "--", "/usr/bin/env"};
    // These must come before the binary, because env reads the arguments before the command as its
    // own.
    argv.insert(argv.end(), client_env.begin(), client_env.end());
    for (const char* a : {CINDRAL_BINARY, "--scan", "-u", "u", "-k", "k"}) argv.emplace_back(a);
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());

    auto env = testsupport::StandInEnv((dir_.path() / "home").string(), "", "0.001");
    env.erase("CINDRAL_TEST_SERVICE_URL");
    env["CINDRAL_TEST_SERVICE_URL!"] = "";
    env["FAKESERVICE"] = FAKESERVICE_BINARY;
    env["BRS_TUNNEL_PROBE_PASSWORD"] = kPassword;
    // Trailing '!' marks these for removal, so a host key, probe setting or proxy variable from
    // the developer's shell cannot steer the client's checks.
    for (const char* name : {"BRS_TUNNEL_HOST_KEY!", "CINDRAL_TEST_TUNNEL_PROBE!", "http_proxy!", "https_proxy!",
                             "HTTPS_PROXY!", "all_proxy!", "ALL_PROXY!"}) {
      env[name] = "";
    }
    fs::create_directories(dir_.path() / "home");
    // The project folder is the client's working directory, which is also where
    // VerboseOutputNeverShowsTheProbePassword looks for cindral-cli.log.
    fs::create_directories(dir_.path() / "project");

    Scan s;
    s.run = RunProgram(argv, (dir_.path() / "project").string(), env);
    // The log is read only after RunProgram has returned. A malformed line makes parse throw,
    // which fails the test.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) s.log.push_back(nlohmann::json::parse(line));
    }
    return s;
  }

  testsupport::TempDir dir_{"cindral-scan"};
};

TEST_F(ScanTest, EverythingReachablePasses) {
  auto s = Run("ssh22=nologin ssh443=closed ws=closed");
  EXPECT_EQ(s.run.exit_code, 0) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "Running Network Scanner: ")) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "Tunnel Host " + s.Host() + " is reachable")) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "\nNetwork Scan Passed!")) << s.run.out;
  EXPECT_FALSE(Has(s.run.out, "Kindly")) << s.run.out;

  // These are the health routes the scan asks for. The tunnel path is expected twice in the sorted
  // list, so the client fetches it twice; sorting removes any dependence on the order of the
  // checks.
  const std::set<std::string> checked = {"/tovald/health", "/health", "/api/health/status", "/health/status",
                                         "/tunnel/v3/mac/64bit/latest"};
  std::vector<std::string> health;
  for (const auto& d : s.log) {
    if (d.value("method", "") != "GET" || !checked.contains(d.value("path", ""))) continue;
    health.push_back(d["path"]);
    // No health check may carry credentials, although -u and -k were given.
    EXPECT_FALSE(d["headers"].contains("Authorization")) << d.dump();
  }
  std::sort(health.begin(), health.end());
  EXPECT_EQ(health, (std::vector<std::string>{"/api/health/status", "/health", "/health/status", "/tovald/health",
                                              "/tunnel/v3/mac/64bit/latest", "/tunnel/v3/mac/64bit/latest"}));
  // The probe logged in once, on the first port.
  EXPECT_EQ(s.Events("password"), 1) << s.run.out;
}

TEST_F(ScanTest, UnreachableHostsAreListedForTheAdvice) {
  struct Case {
    const char* name;
    std::vector<Route> routes;
    std::vector<std::string> unreachable;  // messages without the host
  };
  // Per these cases, a 503 on /health/status makes the Storage Host unreachable, and adding a 500
  // on /api/health/status makes the Authentication Host unreachable as well.
  const Case cases[] = {
      {"storage", {{"/health/status", 503}}, {"Storage Host "}},
      {"storage and authentication",
       {{"/health/status", 503}, {"/api/health/status", 500}},
       {"Storage Host ", "Authentication Host "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Run("ssh22=nologin", c.routes);
    EXPECT_EQ(s.run.exit_code, 1) << s.run.out;
    for (const auto& what : c.unreachable) {
      EXPECT_TRUE(Has(s.run.out, what + s.Host() + " is unreachable")) << s.run.out;
    }
    EXPECT_TRUE(Has(s.run.out, "\nNetwork Scan Failed!")) << s.run.out;
    EXPECT_TRUE(Has(s.run.out, "\nKindly check connectivity and allow HTTPS traffic to below hosts: \n")) << s.run.out;
    if (c.unreachable.size() == 1) {
      // One host: its name alone on the line, without a number.
      EXPECT_TRUE(std::regex_search(s.run.out, std::regex("\n" + std::regex_replace(s.Host(), std::regex(R"(\.)"), R"(\.)") + "\n")))
          << s.run.out;
      EXPECT_FALSE(Has(s.run.out, "1. ")) << s.run.out;
    } else {
      EXPECT_TRUE(Has(s.run.out, "1. " + s.Host() + "\n")) << s.run.out;
      EXPECT_TRUE(Has(s.run.out, "2. " + s.Host() + "\n")) << s.run.out;
    }
    // A failed service host leads only to the HTTPS advice, never the WebSocket advice. Both the
    // capitalised "Failed!" line and the lowercase "failed" line are expected.
    EXPECT_FALSE(Has(s.run.out, "Kindly allow Websocket")) << s.run.out;
    EXPECT_TRUE(Has(s.run.out, "Network Scan failed")) << s.run.out;
  }
}

TEST_F(ScanTest, NoTunnelModeGivesThePort443Advice) {
  // With both SSH ports closed and the WebSocket refusing the upgrade, the advice names port 443
  // instead of listing HTTPS hosts. No login is attempted, so no password event is logged.
  auto s = Run("ssh22=closed ssh443=closed ws=no-upgrade");
  EXPECT_EQ(s.run.exit_code, 1) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "\nNetwork Scan Failed!")) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "\nKindly allow Websocket or SSH traffic to port 443 to Tunnel Host " + s.Host() + " "))
      << s.run.out;
  EXPECT_FALSE(Has(s.run.out, "allow HTTPS traffic")) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "Network Scan failed")) << s.run.out;
  EXPECT_EQ(s.Events("password"), 0);
}

TEST_F(ScanTest, AnUnreachableTunnelHostIsNotProbed) {
  // A 503 on /health makes the tunnel host unreachable, and then no SSH listener logs any
  // connection.
  auto s = Run("ssh22=nologin ssh443=nologin ws=nologin", {{"/health", 503}});
  EXPECT_EQ(s.run.exit_code, 1) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "Tunnel Host " + s.Host() + " is unreachable")) << s.run.out;
  EXPECT_EQ(s.Events("connection"), 0) << s.run.out;
}

// No password goes to a host whose key is not the one configured.
TEST_F(ScanTest, NoPasswordWithoutTheRightHostKey) {
  auto s = Run("ssh22=nologin ssh443=nologin ws=nologin", {},
               {"BRS_TUNNEL_HOST_KEY=SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"});
  EXPECT_EQ(s.Events("password"), 0) << s.run.out;
  // The WebSocket alone still gets through.
  EXPECT_EQ(s.run.exit_code, 0) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "SSH Mode is not supported, falling back to pure websocket mode")) << s.run.out;
}

// Without a host key SSH is never tried, so the scan neither says SSH is
// unsupported nor advises opening it: it says SSH was not checked and names
// the setting.
TEST_F(ScanTest, WithoutAHostKeyTheScanSaysSSHWasNotChecked) {
  // The same sentence is expected in the WebSocket-open line, the WebSocket-blocked line and the
  // advice.
  const std::string not_checked = "SSH was not checked because no tunnel host key is set (BRS_TUNNEL_HOST_KEY)";
  struct Case {
    const char* name;
    const char* spec;
    int exit_code;
    std::vector<std::string> says;  // "{host}" stands for the tunnel host
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"WebSocket open", "ssh22=nologin ssh443=nologin ws=nologin", 0,
       {not_checked + "; using pure websocket mode", "\nNetwork Scan Passed!"},
       {"SSH Mode is not supported", "Kindly"}},
      {"WebSocket blocked", "ssh22=nologin ssh443=nologin ws=no-upgrade", 1,
       {"\nNetwork Scan Failed!", "please allow websocket traffic to port 443 of host 127.0.0.1; " + not_checked,
        "\nKindly allow Websocket traffic to port 443 to Tunnel Host {host} (" + not_checked + ") "},
       {"SSH traffic", "ssh traffic", "SSH and Websocket modes both not supported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env's --unset removes the key from the client's environment only, after the script has set
    // up its own.
    auto s = Run(c.spec, {}, {"--unset=BRS_TUNNEL_HOST_KEY"});
    EXPECT_EQ(s.run.exit_code, c.exit_code) << s.run.out;
    for (std::string text : c.says) {
      // 6 is the length of "{host}". Only the first placeholder in a text is replaced.
      if (auto at = text.find("{host}"); at != std::string::npos) text.replace(at, 6, s.Host());
      EXPECT_TRUE(Has(s.run.out, text)) << text << "\n" << s.run.out;
    }
    for (const auto& text : c.never) EXPECT_FALSE(Has(s.run.out, text)) << text << "\n" << s.run.out;
    // Only the two SSH listeners must see no connection; the WebSocket listener may still be
    // reached.
    EXPECT_EQ(s.Events("connection", "ssh22") + s.Events("connection", "ssh443"), 0) << s.run.out;
    EXPECT_EQ(s.Events("password"), 0) << s.run.out;
  }
}

TEST_F(ScanTest, VerboseOutputNeverShowsTheProbePassword) {
  // Port 22 refuses, so the probe moves on to port 443, where it logs in. --verbose prints the
  // most detail, which is why the password check is made on this run.
  auto s = Run("ssh22=refuse ssh443=nologin ws=closed", {}, {}, {"--verbose"});
  EXPECT_EQ(s.run.exit_code, 0) << s.run.out;
  EXPECT_TRUE(Has(s.run.out, "SSH connection over port 443 successful")) << s.run.out;
  EXPECT_FALSE(Has(s.run.out, kPassword)) << s.run.out;
  // The client writes its log file into its working directory, the project folder.
  EXPECT_FALSE(Has(ReadFile(dir_.path() / "project" / "cindral-cli.log"), kPassword));
}

}  // namespace
}  // namespace cindral::testing
