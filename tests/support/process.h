// Runs a program as a child and captures its output, for end-to-end tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace cindral::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output and standard error, interleaved
};

// In a freshly forked child: sends standard output and error to out_fd, starts
// with the default signal dispositions, changes to dir, adjusts the environment
// (a name ending in '!' removes the variable) and runs argv[0]. Never returns.
[[noreturn]] inline void ExecInChild(const std::vector<std::string>& argv, const std::string& dir,
                                     const std::map<std::string, std::string>& env, int out_fd, int unused_fd) {
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  close(out_fd);
  close(unused_fd);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  // As a shell starts it: the test's own process may ignore broken pipes.
  ::signal(SIGPIPE, SIG_DFL);
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
  for (const auto& [k, v] : env) {
    if (!k.empty() && k.back() == '!') unsetenv(k.substr(0, k.size() - 1).c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Runs argv[0] with the given arguments in dir, with extra environment variables
// added to (or, when the value is empty and the name ends with '!', removed from)
// the test's own environment.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& dir = "",
                            const std::map<std::string, std::string>& env = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) ExecInChild(argv, dir, env, fds[1], fds[0]);
  close(fds[1]);
  RunResult r;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) r.out.append(buf.data(), static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace cindral::testing
