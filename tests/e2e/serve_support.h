// `cindral serve` as a child on a free port of a temporary project, against
// the in-process stand-in (which answers the pre-run calls and receives the
// readiness notice on POST /notify), and what a test needs to talk to it and
// to look at its sockets.
#pragma once

#include <sys/wait.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/prerun_replies.h"
#include "support/run_env.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace cindral::testing {

// One TCP socket of /proc/net/tcp or tcp6.
struct SocketEntry {
  std::string local_ip;  // hex as the kernel writes it: "0100007F" is 127.0.0.1
  int local_port = 0;
  int remote_port = 0;
  int state = 0;  // 0x0A: listening
  long rx_queue = 0;
  std::string inode;
};

inline std::vector<SocketEntry> Sockets() {
  std::vector<SocketEntry> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      SocketEntry e;
      e.local_ip = local.substr(0, local.find(':'));
      e.local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      e.remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      e.state = std::stoi(st, nullptr, 16);
      e.rx_queue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      e.inode = inode;
      out.push_back(e);
    }
  }
  return out;
}

// The local addresses (kernel hex) listening on port.
inline std::set<std::string> ListeningAddresses(int port) {
  std::set<std::string> out;
  for (const auto& s : Sockets()) {
    if (s.state == 0x0A && s.local_port == port) out.insert(s.local_ip);
  }
  return out;
}
inline const std::string kLoopbackHex = "0100007F";
inline const std::string kAnyHex = "00000000";

// True when process pid holds the server side of the connection from
// client_port to port and has read everything that arrived on it.
inline bool ServerHasReadConnection(pid_t pid, int port, int client_port) {
  std::string inode;
  for (const auto& s : Sockets()) {
    if (s.local_port == port && s.remote_port == client_port && s.state != 0x0A) {
      if (s.rx_queue != 0) return false;
      inode = s.inode;
    }
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == want) return true;
  }
  return false;
}

// A "Vm...:" figure of /proc/<pid>/status in bytes ("VmRSS:", "VmHWM:").
inline long StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size())) * 1024;
  }
  return -1;
}

// The CPU time the process has used so far, in seconds (all its threads).
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks: state is the
  // first, user and system time the 12th and 13th.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using testsupport::CanConnect;
using testsupport::FreePort;

struct ServeOptions {
  std::vector<std::string> args{};             // after the standard ones
  std::map<std::string, std::string> env{};    // a name ending in '!' removes it
  int port = 0;                                // 0: a free one
  bool port_flag = true;                       // --cli-server-port
  bool callback = true;                        // --callback <stand-in>/notify
  std::string callback_url{};                  // in place of the stand-in's
  // Retry waits shrink; the 60 s graceful stop keeps room for a loaded machine.
  std::string wait_scale = "0.1";
  std::vector<std::string> launcher{};         // runs the command (`prlimit --nofile=1024`)
};

class ServeProcess {
 public:
  // Starts `cindral serve -u u -k k --cli-server-port P --callback
  // <stand-in>/notify` with the options in project.
  ServeProcess(fakeservice::FakeService& svc, const std::filesystem::path& project, const std::filesystem::path& home,
               ServeOptions opts = {})
      : svc_(svc), port_(opts.port ? opts.port : FreePort()) {
    std::vector<std::string> argv = opts.launcher;
    argv.insert(argv.end(), {CINDRAL_BINARY, "serve", "-u", "u", "-k", "k"});
    if (opts.port_flag) argv.insert(argv.end(), {"--cli-server-port", std::to_string(port_)});
    if (opts.callback) {
      argv.insert(argv.end(), {"--callback", opts.callback_url.empty() ? svc.BaseURL() + "/notify" : opts.callback_url});
    }
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    auto env = testsupport::StandInEnv(home.string(), svc.BaseURL(), opts.wait_scale);
    env["BRS_LOGFILE!"] = "";
    env["CLI_DOCKER_MODE!"] = "";
    for (auto& [k, v] : opts.env) {
      env.erase(k + "!");  // the removals run after the settings
      env[k] = v;
    }
    child_ = std::make_unique<ChildProcess>(argv, project.string(), env);
  }

  // Waits for the readiness notice (or the child's end); true when it came.
  bool WaitReady() {
    return ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("POST", "/notify").empty() || Ended(); },
                                   std::chrono::seconds(60)) &&
           !svc_.RequestsTo("POST", "/notify").empty();
  }
  // The child has ended (it is left for Wait to collect).
  bool Ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child_->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  int Port() const { return port_; }
  ChildProcess& Child() { return *child_; }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  // Ctrl-C, then the end of the child.
  RunResult Interrupt() {
    child_->Signal(SIGINT);
    return child_->Wait();
  }

 private:
  fakeservice::FakeService& svc_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The stand-in with the pre-run calls answered and a notice route, a home and
// a project folder.
class ServeTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    testsupport::AnswerPreRunCalls(svc_);
    svc_.Set("POST", "/notify", fakeservice::Reply(200, "{}"));
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(project());
  }
  void TearDown() override { svc_.Stop(); }

  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path project() const { return tmp_.path() / "project"; }

  fakeservice::FakeService svc_;
  testsupport::TempDir tmp_{"cindral-serve-e2e"};
};

}  // namespace cindral::testing
