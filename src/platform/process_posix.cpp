#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/core/thread.h"
#include "pkg/gofmt/gofmt.h"
#include "platform/process.h"
#include "platform/environment.h"
#include "platform/signals.h"


namespace cindral::platform {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

errs::error SysError(std::string_view op, std::string_view what, int e) {
  std::string text(op);
  if (!what.empty()) {
    text += " ";
    text += what;
  }
  text += ": ";
  text += ErrnoText(e);
  return errs::New(text);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The argument and environment arrays a child needs, built before the start.
struct CStrings {
  std::vector<char*> ptrs;
  explicit CStrings(const std::vector<std::string>& items) {
    ptrs.reserve(items.size() + 1);
    for (const auto& s : items) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Output pipes of children that have ended while something they left behind
// (a process they started in the background, "npm start &") still holds
// them open. Read on here and dropped for the rest of the process's life, so
// that such a writer is neither held up by a full pipe nor ended by a broken
// one while this program runs.
class LeftOutputs {
 public:
  static LeftOutputs& Shared() {
    // Never destroyed: the pipes stay read until the process ends.
    static auto* left = new LeftOutputs();
    return *left;
  }

  // Takes fd over.
  void Take(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    if (!reader_.joinable() && !failed_) {
      auto reader = core::StartThread("the output of background processes", [this] { Read(); });
      // Without a reader the pipe is still held open: its writer waits once
      // it has filled it, and is not ended.
      if (reader) reader_ = std::move(*reader);
      else failed_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  LeftOutputs() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Read() {
    std::vector<pollfd> polled;
    std::vector<char> buf(65536);
    for (bool read_any = false;; read_any = false) {
      polled.clear();
      polled.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        // At most a pipe's worth at a time: a writer that never pauses then
        // waits on a full pipe between the rounds rather than keep a core
        // busy reading what nobody wants.
        const ssize_t n = ::read(polled[i].fd, buf.data(), buf.size());
        if (n > 0) read_any = true;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          std::lock_guard lock(mu_);
          std::erase(fds_, polled[i].fd);
          ::close(polled[i].fd);
        }
      }
      if (read_any) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const int wake_;
  std::mutex mu_;
  std::vector<int> fds_;
  bool failed_ = false;
  std::jthread reader_;
};

// Learns that the child ended without reaping it, so its id (and its process
// group's) stays reserved until Wait reaps it.
bool HasEnded(int pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Reaps pid (its wait status in status), through interruptions: the
// result of waitpid, -1 with errno on failure.
pid_t WaitForExit(pid_t pid, int& status) {
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r;
}

int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Closes every descriptor but keep (and, above 2, but nothing else).
void CloseAllBut(int keep) {
  for (int fd = 0; fd < keep; ++fd) ::close(fd);
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
#endif
  struct rlimit limit {};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : static_cast<rlim_t>(65536);
  for (rlim_t fd = static_cast<rlim_t>(keep) + 1; fd < top; ++fd) ::close(static_cast<int>(fd));
}

// What the keeper is told: watch a group (its stop signal and grace) or
// forget it; remove a file at the end (the name inside the folder whose
// descriptor comes with the message, and the file's identity) or forget it.
enum class KeeperOrder : std::int32_t { kWatchGroup = 1, kForgetGroup, kRemoveFile, kForgetFile };

struct KeeperMessage {
  KeeperOrder order = KeeperOrder::kWatchGroup;
  std::int32_t group = 0;
  std::int32_t signal = 0;
  std::int32_t grace_ms = 0;
  std::uint64_t file = 0;  // the file's number, as the program gave it
  FileIdentity identity;
  char name[NAME_MAX + 1] = {};
};

// The groups one keeper can hold at a time; more are not watched.
constexpr int kKeeperGroups = 1024;
// The files one keeper can hold at a time (each with its folder open); more
// are not removed by it.
constexpr int kKeeperFiles = 256;
// After this program has died, the keeper waits at least this long for a
// group that got a stop signal other than SIGKILL.
constexpr std::int64_t kKeeperLeastGraceMs = 1000;

std::int64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Receives one message and the descriptor that may come with it (-1 when
// none): the length read, 0 at end-of-file, -1 on failure (errno).
ssize_t ReceiveOrder(int fd, KeeperMessage& m, int& passed) {
  passed = -1;
  iovec data{&m, sizeof m};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
    }
  }
  return n;
}

// A file the keeper removes at the end.
struct KeptFile {
  std::uint64_t file;
  int folder;  // the descriptor of its folder, the keeper's own
  FileIdentity identity;
  char name[NAME_MAX + 1];
};

// The keeper's whole life, in a child forked from this (many-threaded)
// program: only async-signal-safe calls, no allocation. It holds the groups
// and files it is told about until its socket reaches end-of-file, which
// happens only when every copy of this program's end is closed, that is when
// this program has ended, however it ended. Then each group still held gets
// its stop signal, each file still held is removed, and each group that is
// not gone by its grace gets SIGKILL.
[[noreturn]] void RunKeeper(int fd) {
  ::setpgid(0, 0);  // out of reach of signals sent to this program's group
#ifdef __linux__
  ::prctl(PR_SET_NAME, "cindral-keeper");
#endif
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  action.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  CloseAllBut(fd);
  [[maybe_unused]] int rc = ::chdir("/");

  struct Held {
    std::int32_t group;
    std::int32_t signal;
    std::int32_t grace_ms;
    std::int64_t deadline;  // when the stop signal has been sent: the SIGKILL's time
  };
  Held held[kKeeperGroups];
  int count = 0;
  // Static, not on the stack: the keeper may be forked from a thread with a
  // small one. Zero-filled, so set up without any code running.
  static KeptFile files[kKeeperFiles];
  int file_count = 0;
  for (;;) {
    KeeperMessage m;
    int passed = -1;
    const ssize_t n = ReceiveOrder(fd, m, passed);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end-of-file: this program has ended
    if (n != static_cast<ssize_t>(sizeof m)) {
      if (passed >= 0) ::close(passed);
      continue;
    }
    switch (m.order) {
      case KeeperOrder::kWatchGroup:
      case KeeperOrder::kForgetGroup: {
        int at = 0;
        while (at < count && held[at].group != m.group) ++at;
        if (m.order == KeeperOrder::kForgetGroup) {
          if (at < count) held[at] = held[--count];
        } else if (at < count || count < kKeeperGroups) {
          if (at == count) ++count;
          held[at] = Held{m.group, m.signal, m.grace_ms, 0};
        }
        break;
      }
      case KeeperOrder::kRemoveFile:
        if (passed >= 0 && file_count < kKeeperFiles) {
          KeptFile& f = files[file_count++];
          f.file = m.file;
          f.folder = passed;
          f.identity = m.identity;
          std::memcpy(f.name, m.name, sizeof f.name);
          f.name[NAME_MAX] = '\0';
          passed = -1;
        }
        break;
      case KeeperOrder::kForgetFile:
        for (int i = 0; i < file_count; ++i) {
          if (files[i].file != m.file) continue;
          ::close(files[i].folder);
          files[i] = files[--file_count];
          break;
        }
        break;
    }
    if (passed >= 0) ::close(passed);
  }

  const std::int64_t start = MonotonicMs();
  for (int i = 0; i < count;) {
    const Held& w = held[i];
    if (::kill(-w.group, w.signal) != 0 || w.signal == SIGKILL) {
      held[i] = held[--count];
      continue;
    }
    held[i].deadline = start + (w.grace_ms > kKeeperLeastGraceMs ? w.grace_ms : kKeeperLeastGraceMs);
    ++i;
  }
  // After the stop signals: what used the files has been told to stop. The
  // files first, so that a folder the program made and filled is empty by
  // the time its turn comes.
  for (bool folders : {false, true}) {
    for (int i = 0; i < file_count; ++i) {
      if (files[i].identity.folder == folders) (void)RemoveIfSame(files[i].folder, files[i].name, files[i].identity);
    }
  }
  while (count > 0) {
    const timespec pause{0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    const std::int64_t now = MonotonicMs();
    for (int i = 0; i < count;) {
      const pid_t group = held[i].group;
      // A group that is gone is dropped at once, so its id is never used
      // for a group that comes later.
      if (::kill(-group, 0) != 0) {
        held[i] = held[--count];
      } else if (now >= held[i].deadline) {
        ::kill(-group, SIGKILL);
        held[i] = held[--count];
      } else {
        ++i;
      }
    }
  }
  ::_exit(0);
}

// The keeper of this program's child groups and of the files a forced end
// removes: one process, started with the first group or file to hold and
// again when it is found dead. Shared by every thread, since what it guards
// against, this program's end, is shared too.
class GroupKeeper {
 public:
  static GroupKeeper& Shared() {
    // Never destroyed: a child still running at exit stays watched.
    static GroupKeeper& keeper = *new GroupKeeper;
    return keeper;
  }

  // Watches group until Forget; fails when no keeper can be started.
  errs::error Watch(pid_t group, int stop_signal, std::chrono::milliseconds grace) {
    KeeperMessage m;
    m.order = KeeperOrder::kWatchGroup;
    m.group = static_cast<std::int32_t>(group);
    m.signal = stop_signal;
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);
    m.grace_ms = static_cast<std::int32_t>(std::clamp(grace, std::chrono::milliseconds(0), kLongest).count());
    return Tell(m, -1, "process group");
  }

  // Starts the keeper when this process has none yet, so that Watch right
  // after a start costs no more than a message.
  void Ready() {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || owner_ != ::getpid()) (void)Start();
  }

  // Called before the group's leader is reaped, so the keeper never holds a
  // group id that a later group may take.
  void Forget(pid_t group) {
    KeeperMessage m;
    m.order = KeeperOrder::kForgetGroup;
    m.group = static_cast<std::int32_t>(group);
    std::lock_guard lock(mu_);
    Send(m, -1);  // a keeper that is gone watches nothing
  }

  // Has the keeper remove the file (name in the folder open as folder, with
  // that identity) at the end, until ForgetFile(file).
  errs::error RemoveFile(std::uint64_t file, int folder, std::string_view name, const FileIdentity& identity) {
    KeeperMessage m;
    m.order = KeeperOrder::kRemoveFile;
    m.file = file;
    m.identity = identity;
    if (name.empty() || name.size() > NAME_MAX) return errs::New("keeper: no file name");
    std::memcpy(m.name, name.data(), name.size());
    return Tell(m, folder, "file");
  }

  void ForgetFile(std::uint64_t file) {
    KeeperMessage m;
    m.order = KeeperOrder::kForgetFile;
    m.file = file;
    std::lock_guard lock(mu_);
    Send(m, -1);
  }

 private:
  GroupKeeper() = default;

  // Sends m (with the descriptor passed, when not -1), starting a keeper
  // when there is none.
  errs::error Tell(const KeeperMessage& m, int passed, std::string_view what) {
    std::lock_guard lock(mu_);
    int e = Send(m, passed);
    // No keeper yet (in this process), or it died: a new one. Any other
    // failure leaves the keeper alone: closing our end would make it stop
    // every group it holds.
    if (e == EBADF || e == EPIPE || e == ECONNRESET) {
      if (auto err = Start()) return err;
      e = Send(m, passed);
    }
    return e == 0 ? nullptr : SysError("watch", what, e);
  }

  // 0 or the failure's errno (EBADF: no keeper of this process yet).
  int Send(const KeeperMessage& m, int passed) {
    if (fd_ < 0 || owner_ != ::getpid()) return EBADF;
    iovec data{const_cast<KeeperMessage*>(&m), sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    if (passed >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    }
    for (;;) {
      if (::sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) return 0;
      if (errno != EINTR) return errno;
    }
  }

  errs::error Start() {
    if (owner_ == ::getpid()) {
      if (fd_ >= 0) ::close(fd_);
      if (pid_ > 0) {
        int status = 0;
        WaitForExit(pid_, status);
      }
    } else if (fd_ >= 0) {
      // A forked copy of this program: the keeper and its socket are the
      // parent's.
      ::close(fd_);
    }
    fd_ = -1;
    pid_ = 0;
    owner_ = ::getpid();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return SysError("socketpair", "", errno);
    const pid_t pid = ::fork();
    if (pid == 0) RunKeeper(sv[1]);
    const int e = errno;
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      return SysError("fork", "process keeper", e);
    }
    fd_ = sv[0];
    pid_ = pid;
    return nullptr;
  }

  std::mutex mu_;
  pid_t owner_ = 0;  // the process that started the keeper
  pid_t pid_ = 0;
  int fd_ = -1;  // this end only ever lives in the owner (close-on-exec)
};

// How the keeper is to stop a child's group.
struct GroupStop {
  int signal = SIGKILL;
  std::chrono::milliseconds grace{0};
};

#ifdef __linux__
// Starts path as posix_spawn below would, in a child that the kernel kills
// when the starting thread ends (PR_SET_PDEATHSIG). Between fork and exec only
// async-signal-safe calls are made; everything else is prepared before. A
// failure in the child reaches the parent as its errno through a pipe that
// exec closes. With watch (own_group), the child waits in its new group until
// the keeper watches that group, so no program runs unwatched; when the
// keeper cannot, that is in watch_failure. Returns the child's id, or -errno.
pid_t SpawnDyingWithParent(const std::string& path, char* const* argv, char* const* envp, const std::string& cwd,
                           const GroupStop* watch, bool null_in, int out_write, int err_write, bool null_out,
                           bool null_err, const sigset_t& defaults, const sigset_t& mask,
                           errs::error& watch_failure) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  int hold[2] = {-1, -1};
  if (watch && ::pipe2(hold, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -e;
  }
  auto close_hold = [&] {
    for (int& fd : hold) CloseFd(fd);
  };
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    close_hold();
    return -e;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the line above: then no signal comes.
    if (::getppid() != parent) ::_exit(127);
    if (watch) {
      if (::setpgid(0, 0) != 0) fail(errno);
      ::close(hold[1]);  // so a parent that gives up is seen as end-of-file
      char go = 0;
      ssize_t got;
      while ((got = ::read(hold[0], &go, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) ::_exit(127);  // the parent gave the child up
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&defaults, sig) == 1) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (null_in) {
      int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0) fail(errno);
    }
    auto route = [&](bool null_it, int write_end, int target) {
      if (null_it) {
        int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
      } else if (write_end >= 0 && ::dup2(write_end, target) < 0) {
        fail(errno);
      }
    };
    route(null_out, out_write, 1);
    route(null_err, err_write, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    // Everything above 2 goes, except the report pipe (closed by exec).
    for (int fd = 3; fd < report[1]; ++fd) ::close(fd);
    ::syscall(SYS_close_range, report[1] + 1, ~0U, 0);
    ::execve(path.c_str(), argv, envp);
    fail(errno);
  }
  ::close(report[1]);
  bool watched = false;
  // A child that never ran its program.
  auto reap = [&] {
    if (watched) GroupKeeper::Shared().Forget(pid);
    int status = 0;
    WaitForExit(pid, status);
  };
  if (watch) {
    ::setpgid(pid, pid);  // also here, so the group exists for the keeper
    watch_failure = GroupKeeper::Shared().Watch(pid, watch->signal, watch->grace);
    watched = !watch_failure;
    if (watched) {
      // Our read end stays open until here, so a child that has failed
      // already is no broken pipe.
      const char go = 1;
      [[maybe_unused]] ssize_t n = ::write(hold[1], &go, 1);
    }
    // Without the go-ahead the child ends at once.
    close_hold();
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0 || watch_failure) {
    reap();
    return watch_failure ? -EAGAIN : -child_errno;
  }
  return pid;
}
#endif

}  // namespace

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = other.pid_;
    own_group_ = other.own_group_;
    kill_grace_ = other.kill_grace_;
    stop_signal_ = other.stop_signal_;
    watched_ = other.watched_;
    reaped_ = other.reaped_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    other.pid_ = 0;
    other.watched_ = false;
    other.reaped_ = true;
    other.out_fd_ = other.err_fd_ = -1;
  }
  return *this;
}

Process::~Process() { Close(); }

void Process::Close() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  if (pid_ > 0 && !reaped_) {
    KillGroup();
    (void)Reap();
  }
}

errs::Result<int> Process::Reap() {
  if (watched_) GroupKeeper::Shared().Forget(pid_);
  watched_ = false;
  int status = 0;
  const pid_t r = WaitForExit(pid_, status);
  reaped_ = true;
  if (r < 0) return errs::Fail(SysError("wait", "", errno));
  return status;
}

void Process::KillGroup() {
  if (pid_ > 0 && !reaped_) ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

void StartChildKeeper() { GroupKeeper::Shared().Ready(); }

errs::Result<Process> StartProcess(const ProcessOptions& options) {
  if (options.argv.empty()) return errs::Fail(errs::New("exec: no command"));
  if (options.stop_signal <= 0 || options.stop_signal >= NSIG) return errs::Fail(errs::New("exec: no stop signal"));
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) return errs::Fail(SysError("chdir", options.cwd, errno));
    if (!S_ISDIR(st.st_mode)) return errs::Fail(SysError("chdir", options.cwd, ENOTDIR));
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) CloseFd(*fd);
  };
  if ((options.out == StdioMode::kPipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == StdioMode::kPipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_pipes();
    return errs::Fail(SysError("pipe", "", e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (options.in == StdioMode::kNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](StdioMode mode, int target, int write_end) {
    if (mode == StdioMode::kPipe) posix_spawn_file_actions_adddup2(&actions, write_end, target);
    else if (mode == StdioMode::kNull) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  };
  route(options.out, 1, out_pipe[1]);
  route(options.err, 2, err_pipe[1]);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Descriptors that this program forgot to mark close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A process group of its own, so that a kill reaches the grandchildren too;
  // signals this program ignores or blocks are restored for the child.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  if (options.ignore_broken_pipe) sigaddset(&mask, SIGPIPE);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  // A child that shares our terminal keeps a hangup that we were told to
  // ignore (nohup): it would get the terminal's hangup as we do.
  if (!options.own_group && HangupIgnored()) sigdelset(&defaults, SIGHUP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  CStrings argv(options.argv);
  // The child gets a copy taken under the environment's lock: the process's
  // own table may be changed by another thread while the child starts.
  const std::vector<std::string> env = options.env.empty() ? EnvironmentSnapshot() : options.env;
  const CStrings envp(env);

  // How the keeper stops the group: as Wait does on a stop request.
  const GroupStop group_stop{options.kill_grace.count() > 0 ? options.stop_signal : SIGKILL, options.kill_grace};
  if (options.own_group) GroupKeeper::Shared().Ready();
  errs::error watch_failure;
  bool watched = false;

  pid_t pid = 0;
  int rc = 0;
  // "Text file busy": a program written just now (a download renamed into
  // place) may still be open for writing in a child that another thread is
  // starting, until that child's exec closes it. That passes within moments.
  constexpr int kBusyTries = 20;
  constexpr auto kBusyPause = std::chrono::milliseconds(10);
  for (int attempt = 0; attempt < kBusyTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kBusyPause);
#ifdef __linux__
    if (options.die_with_parent) {
      const pid_t started = SpawnDyingWithParent(
          options.path, argv.ptrs.data(), envp.ptrs.data(), options.cwd, options.own_group ? &group_stop : nullptr,
          options.in == StdioMode::kNull, out_pipe[1], err_pipe[1], options.out == StdioMode::kNull,
          options.err == StdioMode::kNull, defaults, mask, watch_failure);
      pid = started > 0 ? started : 0;
      rc = started > 0 ? 0 : static_cast<int>(-started);
      watched = started > 0 && options.own_group;
    } else
#endif
    {
      rc = ::posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.ptrs.data(), envp.ptrs.data());
    }
    if (rc != ETXTBSY) break;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (watch_failure) {
    close_pipes();
    return errs::Fail(watch_failure);
  }
  if (rc != 0) {
    close_pipes();
    return errs::Fail(SysError("fork/exec", options.path, rc));
  }

  Process p;
  p.pid_ = pid;
  p.own_group_ = options.own_group;
  p.kill_grace_ = options.kill_grace;
  p.stop_signal_ = options.stop_signal;
  p.reaped_ = false;
  p.out_fd_ = out_pipe[0];
  p.err_fd_ = err_pipe[0];
  for (int fd : {p.out_fd_, p.err_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  p.watched_ = watched;
  if (options.own_group && !watched) {
    // Started by posix_spawn: watched from now on. A client killed in the
    // moment between is the one case the keeper misses. A child that cannot
    // be watched is killed again, by p.
    if (auto err = GroupKeeper::Shared().Watch(pid, group_stop.signal, group_stop.grace)) return errs::Fail(err);
    p.watched_ = true;
  }
  return p;
}

errs::Result<ExitStatus> Process::Wait(std::stop_token stop, const OutputSink& sink) {
  if (pid_ <= 0 || reaped_) return errs::Fail(errs::New("exec: not started"));

  // A stop request wakes the poll below through an event descriptor.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return errs::Fail(SysError("eventfd", "", errno));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop, std::function<void()>([wake_fd] {
                    uint64_t one = 1;
                    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
                  }));
  int pid_fd = OpenPidFd(pid_);

  using Clock = std::chrono::steady_clock;
  // Processes that left the group may keep the pipes open after the kill;
  // they are not waited for longer than this.
  constexpr auto kAfterKill = std::chrono::seconds(5);
  std::optional<Clock::time_point> killed_at;
  // Set while the stop signal's grace runs: when it passes, SIGKILL follows
  // (max: no grace running).
  Clock::time_point kill_after = Clock::time_point::max();
  bool ended = false;
  // Once the child has ended, what it left running in the background
  // (started with "&") may hold its output open for as long as that runs:
  // the child's own output is all there by then, and what the rest writes
  // is read only this much longer, then taken by LeftOutputs.
  constexpr auto kLeftOutputGrace = std::chrono::milliseconds(250);
  std::optional<Clock::time_point> ended_at;
  std::array<char, 65536> buf;

  auto read_from = [&](int& fd, int stream) {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        if (sink) sink(stream, std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseFd(fd);  // end of stream or a read failure
      return;
    }
  };

  for (;;) {
    bool pipes_open = out_fd_ >= 0 || err_fd_ >= 0;
    if (!ended) ended = HasEnded(pid_);
    if (kill_after != Clock::time_point::max() && (ended || Clock::now() >= kill_after)) {
      // What of the group still runs (or ignored the stop signal) is killed.
      KillGroup();
      kill_after = Clock::time_point::max();
      killed_at = Clock::now();
    }
    if (!pipes_open && ended) break;
    if (killed_at && ended && Clock::now() - *killed_at > kAfterKill) {
      CloseFd(out_fd_);
      CloseFd(err_fd_);
      break;
    }
    if (ended && !ended_at) ended_at = Clock::now();
    const bool left_behind = ended && !killed_at;
    if (left_behind && Clock::now() - *ended_at >= kLeftOutputGrace) {
      for (auto [fd, stream] : {std::pair{&out_fd_, 1}, std::pair{&err_fd_, 2}}) {
        if (*fd < 0) continue;
        read_from(*fd, stream);
        if (*fd >= 0) LeftOutputs::Shared().Take(std::exchange(*fd, -1));
      }
      break;
    }

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, wake_slot = -1;
    if (out_fd_ >= 0) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_fd_, POLLIN, 0};
    }
    if (!killed_at) {
      wake_slot = static_cast<int>(count);
      fds[count++] = {wake_fd, POLLIN, 0};
    }
    if (pid_fd >= 0 && !ended) fds[count++] = {pid_fd, POLLIN, 0};
    // Without a process descriptor the end of the child is learnt by looking again.
    int timeout = -1;
    if ((pid_fd < 0 && !ended) || killed_at) timeout = 50;
    if (left_behind) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*ended_at + kLeftOutputGrace - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(1, rest.count()));
    }
    int rc = ::poll(fds.data(), count, timeout);
    if (rc < 0 && errno != EINTR) {
      int e = errno;
      KillGroup();
      CloseFd(out_fd_);
      CloseFd(err_fd_);
      on_stop.reset();
      ::close(wake_fd);
      if (pid_fd >= 0) ::close(pid_fd);
      (void)Reap();
      return errs::Fail(SysError("poll", "", e));
    }
    if (rc <= 0) continue;
    if (wake_slot >= 0 && fds[wake_slot].revents != 0) {
      killed_at = Clock::now();
      if (kill_grace_.count() > 0) {
        ::kill(own_group_ ? -pid_ : pid_, stop_signal_);
        kill_after = *killed_at + kill_grace_;
      } else {
        KillGroup();
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) read_from(out_fd_, 1);
    if (err_slot >= 0 && fds[err_slot].revents != 0) read_from(err_fd_, 2);
  }

  on_stop.reset();
  ::close(wake_fd);
  if (pid_fd >= 0) ::close(pid_fd);

  auto reaped = Reap();
  if (!reaped) return errs::Fail(reaped.error());
  const int status = *reaped;

  ExitStatus st;
  st.killed = killed_at.has_value();
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  return st;
}

errs::Result<FileIdentity> IdentityAt(int folder_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errs::Fail(SysError("stat", name, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return errs::Fail(errs::New(name + ": neither a regular file nor a folder"));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
}

int RemoveIfSame(int folder_fd, const char* name, const FileIdentity& id) noexcept {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const bool same = (id.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                    static_cast<std::uint64_t>(st.st_dev) == id.device &&
                    static_cast<std::uint64_t>(st.st_ino) == id.inode;
  if (!same) return ESTALE;
  // Between the check and the removal the name could be taken again; that
  // needs a hand in this very folder at this very moment, and the removal
  // still never reaches through a link.
  return ::unlinkat(folder_fd, name, id.folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

errs::error KeeperRemovesAtEnd(std::uint64_t file, int folder_fd, const std::string& name, const FileIdentity& id) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return errs::New("keeper: not a file name: " + name);
  }
  return GroupKeeper::Shared().RemoveFile(file, folder_fd, name, id);
}

void KeeperForgetsFile(std::uint64_t file) { GroupKeeper::Shared().ForgetFile(file); }

errs::Result<std::string> LookPath(std::string_view name) { return LookPathIn(name, false); }

errs::Result<std::string> LookPathAbsolute(std::string_view name) { return LookPathIn(name, true); }

errs::Result<std::string> LookPathIn(std::string_view name, bool absolute_only) {
  std::string n(name);
  if (n.empty()) return errs::Fail(errs::New("exec: \"\": executable file not found in $PATH"));
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    struct stat st {};
    int e = ::stat(n.c_str(), &st) != 0 ? errno : EACCES;
    return errs::Fail(SysError("exec:", "\"" + n + "\"", e));
  }
  const std::string path_env = GetenvOr("PATH");
  std::string_view dirs = path_env;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (absolute_only && !dir.starts_with('/')) {
      start = end + 1;
      continue;
    }
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return errs::Fail(errs::New("exec: \"" + n + "\": executable file not found in $PATH"));
}

namespace {

std::string PrivateFolder() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / ("cindral-" + std::to_string(::geteuid()))).string();
}

std::string LogBaseName(std::string_view name) {
  std::string base(std::filesystem::path(std::string(name)).filename().string());
  return base == "." || base == ".." ? "" : base;
}

}  // namespace

std::string PrivateLogFilePath(std::string_view name) {
  std::string base = LogBaseName(name);
  return base.empty() ? "" : PrivateFolder() + "/" + base;
}

// One folder per user; whatever is already there must be a real folder of
// ours that nobody else can enter.
errs::Result<std::string> EnsurePrivateFolder() {
  std::string dir = PrivateFolder();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errs::Fail(SysError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errs::Fail(SysError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return errs::Fail(errs::New(dir + ": not a private folder of this user"));
  }
  return dir;
}

errs::Result<std::string> CreatePrivateLogFile(std::string_view name) {
  std::string base = LogBaseName(name);
  if (base.empty()) return errs::Fail(errs::New(gofmt::Sprintf("invalid log file name %q", name)));
  auto dir = EnsurePrivateFolder();
  if (!dir) return errs::Fail(dir.error());

  std::string path = *dir + "/" + base;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Fail(SysError("open", path, errno));
  struct stat fst {};
  bool regular = ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode);
  ::close(fd);
  if (!regular) return errs::Fail(errs::New(path + ": not a regular file"));
  return path;
}

errs::Result<std::pair<std::string, int>> CreatePrivateTempFile(std::string_view prefix) {
  std::string base = LogBaseName(prefix);
  if (base.empty()) base = "tmp";
  auto dir = EnsurePrivateFolder();
  if (!dir) return errs::Fail(dir.error());
  // mkstemp creates the file exclusively (0600), so nothing planted under a
  // guessed name can be opened or followed.
  std::string path = *dir + "/" + base + "-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return errs::Fail(SysError("mkstemp", path, errno));
  return std::make_pair(path, fd);
}

errs::Result<int> OpenLogForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errs::Fail(SysError("open", path, errno));
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace cindral::platform
#endif
