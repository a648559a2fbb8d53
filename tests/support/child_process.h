// A program started as a child that a test can signal while it runs; its
// output is collected on a task of its own until it ends.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/wait.h"

namespace cindral::testing {

class ChildProcess {
 public:
  // As RunProgram: argv[0] in dir, the environment changed by env. With
  // own_group the child leads a process group of its own, as a shell's job
  // does, so SignalGroup reaches it and what it started in that group, never
  // the test.
  ChildProcess(const std::vector<std::string>& argv, const std::string& dir = "",
               const std::map<std::string, std::string>& env = {}, bool own_group = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (own_group) setpgid(0, 0);
      ExecInChild(argv, dir, env, fds[1], fds[0]);
    }
    // Also here, so the group exists before this constructor returns.
    if (own_group && pid_ > 0) setpgid(pid_, pid_);
    own_group_ = own_group && pid_ > 0;
    close(fds[1]);
    reader_ = std::jthread([this, fd = fds[0]] {
      std::array<char, 4096> buf;
      ssize_t n;
      while ((n = read(fd, buf.data(), buf.size())) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf.data(), static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~ChildProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The child's peak resident set in KiB, once Wait has returned.
  long PeakRSSKiB() const { return max_rss_kib_; }
  void Signal(int sig) {
    if (pid_ > 0 && !waited_) ::kill(pid_, sig);
  }
  // To the child's whole process group (own_group only), as a closed
  // terminal's hangup reaches a job.
  void SignalGroup(int sig) {
    if (own_group_ && !waited_) ::kill(-pid_, sig);
  }
  std::string OutputSoFar() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Polls cond every 20 ms for at most limit; true once it held.
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return testsupport::WaitUntil(cond, limit);
  }
  // Waits at most limit for the child to end: its result, or none when it is
  // still running (a hang guard; the child is killed when this object goes).
  std::optional<RunResult> WaitFor(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    bool ended = WaitUntil(
        [&] {
          if (waited_) return true;
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          waited_ = true;
          return true;
        },
        limit);
    if (!ended) return std::nullopt;
    return Wait();
  }
  // Waits for the child to end and for its output to be read.
  RunResult Wait() {
    RunResult r;
    if (pid_ <= 0) return r;
    if (!waited_) {
      int status = 0;
      struct rusage usage {};
      wait4(pid_, &status, 0, &usage);
      max_rss_kib_ = usage.ru_maxrss;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      waited_ = true;
    }
    if (reader_.joinable()) reader_.join();
    r.exit_code = exit_code_;
    r.out = OutputSoFar();
    return r;
  }

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool waited_ = false;
  int exit_code_ = -1;
  long max_rss_kib_ = 0;
  mutable std::mutex mu_;
  std::string out_;
  std::jthread reader_;
};

// The peak resident set in KiB of binary when it does next to nothing (its
// help text): what a sanitizer build holds before any work, for MemoryBound.
inline long IdlePeakRSSKiB(const std::string& binary, const std::string& dir,
                           const std::map<std::string, std::string>& env = {}) {
  ChildProcess child({binary, "--help"}, dir, env);
  child.Wait();
  return child.PeakRSSKiB();
}

}  // namespace cindral::testing
