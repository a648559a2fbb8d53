// `cindral web` as a child in a workspace, against the in-process stand-in,
// and a client for its port.
#pragma once

#include <sys/wait.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "serve_support.h"
#include "support/child_process.h"
#include "support/run_env.h"

namespace cindral::testing {

struct WebOptions {
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};  // a name ending in '!' removes it
  bool seam = true;                          // point the client at the stand-in
  bool credentials = true;                   // -u u -k k
  std::string wait_scale = "0.1";            // CINDRAL_WAIT_SCALE of the command
  std::vector<std::string> launcher{};       // runs the command (`prlimit --as=N`)
};

// `cindral web -u u -k k [args]` in a workspace.
class WebProcess {
 public:
  WebProcess(fakeservice::FakeService& svc, const std::filesystem::path& workspace, const std::filesystem::path& home,
             WebOptions opts = {}) {
    std::vector<std::string> argv = opts.launcher;
    argv.insert(argv.end(), {CINDRAL_BINARY, "web"});
    if (opts.credentials) argv.insert(argv.end(), {"-u", "u", "-k", "k"});
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    auto env = testsupport::StandInEnv(home.string(), svc.BaseURL(), opts.wait_scale);
    if (!opts.seam) {
      env.erase("CINDRAL_TEST_SERVICE_URL");
      env["CINDRAL_TEST_SERVICE_URL!"] = "";
    }
    env["BRS_LOGFILE!"] = "";
    env["BRS_KEY!"] = "";
    env["CLI_DOCKER_MODE!"] = "";
    for (auto& [k, v] : opts.env) {
      env.erase(k + "!");
      env[k] = v;
    }
    child_ = std::make_unique<ChildProcess>(argv, workspace.string(), env);
  }

  // The port of the start line's link, once it is printed and the port
  // answers; 0 when the command ended first.
  int WaitServing() {
    static const std::regex link("apiPort=([0-9]+)");
    int port = 0;
    ChildProcess::WaitUntil(
        [&] {
          std::smatch m;
          const std::string out = child_->OutputSoFar();
          if (port == 0 && std::regex_search(out, m, link)) port = std::stoi(m[1]);
          return (port != 0 && CanConnect(port)) || Ended();
        },
        std::chrono::seconds(60));
    return port != 0 && CanConnect(port) ? port : 0;
  }
  bool Ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child_->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }
  ChildProcess& Child() { return *child_; }
  RunResult Interrupt() {
    child_->Signal(SIGINT);
    return child_->Wait();
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// `cindral serve` or `cindral web` in project with the standard options, for
// tests that check both alike. Clear the stand-in's log before starting a
// serve after another one: its readiness notice tells when it is up.
class LocalServer {
 public:
  LocalServer(bool web, fakeservice::FakeService& svc, const std::filesystem::path& project,
              const std::filesystem::path& home, std::vector<std::string> launcher = {}) {
    if (web) {
      web_ = std::make_unique<WebProcess>(svc, project, home, WebOptions{.launcher = std::move(launcher)});
      port_ = web_->WaitServing();
    } else {
      serve_ = std::make_unique<ServeProcess>(svc, project, home, ServeOptions{.launcher = std::move(launcher)});
      port_ = serve_->WaitReady() ? serve_->Port() : 0;
    }
  }

  // 0 when the server did not come up.
  int Port() const { return port_; }
  ChildProcess& Child() { return web_ ? web_->Child() : serve_->Child(); }
  RunResult Interrupt() { return web_ ? web_->Interrupt() : serve_->Interrupt(); }

 private:
  std::unique_ptr<WebProcess> web_;
  std::unique_ptr<ServeProcess> serve_;
  int port_ = 0;
};

inline httplib::Client Client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  return c;
}

}  // namespace cindral::testing
