#if !defined(_WIN32)
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/executable.h"

namespace cindral::platform {
namespace {

std::vector<std::string>& Arguments() {
  static std::vector<std::string> args;
  return args;
}

// Where stop signals go while a restart runs, read inside the signal
// handler: 0 while the child's id is not known yet (they are held in
// g_held), the child's id, or -1 once it has ended.
std::atomic<pid_t> g_forward_to{0};
// The stop signals that came before the child's id was known, one bit each.
std::atomic<unsigned> g_held{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

constexpr unsigned Bit(int sig) { return 1u << static_cast<unsigned>(sig); }

// Sends what is held to child, once: whichever of the handler and the
// starting thread takes the bits first sends them.
void SendHeld(pid_t child) {
  const unsigned held = g_held.exchange(0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (held & Bit(sig)) ::kill(child, sig);
  }
}

void Forward(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  pid_t child = g_forward_to.load();
  if (child == 0) {
    // Held first, the id read after: either this handler sees the id and
    // sends, or the starting thread, which stores the id before it takes
    // what is held, sees the bit. A key typed at the terminal is held too:
    // a child that existed already got it as well, before it could have set
    // up its own handling, and two such signals end it as one does.
    g_held.fetch_or(Bit(sig));
    child = g_forward_to.load();
    if (child > 0) SendHeld(child);
  } else if (child > 0 && !(info && info->si_code == SI_KERNEL)) {
    // A key typed at the terminal reaches the whole foreground group, the
    // child included; passing it on again would make it count twice.
    ::kill(child, sig);
  }
  errno = saved;
}

// Puts the forwarding handler in place of the stop signals for the rest of
// the process. A hangup that this process ignores (nohup) stays ignored: the
// child, in our group, ignores it too.
void ForwardStopSignals() {
  struct sigaction sa {};
  sa.sa_sigaction = &Forward;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  struct sigaction hup {};
  ::sigaction(SIGHUP, nullptr, &hup);
  if (hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

void KeepProcessArguments(int argc, char** argv) {
  auto& args = Arguments();
  args.clear();
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

const std::vector<std::string>& ProcessArguments() { return Arguments(); }

errs::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return errs::Fail(errs::New(std::string("readlink /proc/self/exe: ") + std::strerror(errno)));
  std::string path(buf, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) return errs::Fail(errs::New(path + ": the program's file is gone"));
  return path;
}

errs::Result<ExitStatus> RunForwardingSignals(const ProcessOptions& options) {
  // In place for the whole process before the child can exist: whichever
  // thread a signal reaches, none of them ends this process by the signal's
  // default action any more.
  g_held.store(0);
  g_forward_to.store(0);
  ForwardStopSignals();
  auto child = StartProcess(options);
  if (!child) {
    // Nothing to pass the held signals on to; this process ends with the
    // failure.
    g_forward_to.store(-1);
    return errs::Fail(child.error());
  }
  g_forward_to.store(child->Pid());
  SendHeld(child->Pid());
  auto status = child->Wait(std::stop_token{}, nullptr);
  // Reaped: its id may be another process's from now on.
  g_forward_to.store(-1);
  return status;
}

namespace {

std::string SysText(std::string_view op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + std::strerror(e);
}

}  // namespace

errs::Result<ReplacementFile> ReplacementFile::Create(const std::string& target) {
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string tmpl = dir + (dir.ends_with('/') ? "" : "/") + ".cindral-update-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errs::Fail(errs::New(SysText("create a temporary file in", dir, errno)));
  ReplacementFile f;
  f.target_ = target;
  f.path_ = tmpl;
  f.fd_ = fd;
  if (::fchmod(fd, 0700) != 0) return errs::Fail(errs::New(SysText("chmod", tmpl, errno)));
  return f;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_) {
  other.fd_ = -1;
  other.path_.clear();
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

errs::error ReplacementFile::Write(std::string_view data) {
  if (fd_ < 0) return errs::New("write " + path_ + ": file is closed");
  if (!WriteAll(fd_, data)) return errs::New(SysText("write", path_, errno));
  return nullptr;
}

errs::error ReplacementFile::Commit() {
  if (fd_ < 0) return errs::New("commit " + path_ + ": file is closed");
  // The new program keeps who may run it, but never a set-id bit.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) ::fchmod(fd_, (st.st_mode & 0777) | 0700);
  if (::fsync(fd_) != 0) return errs::New(SysText("sync", path_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return errs::New(SysText("close", path_, errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return errs::New(SysText("rename", path_, errno));
  committed_ = true;
  return nullptr;
}

errs::error CreateOrTruncateNoFollow(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errs::New(SysText("open", path, errno));
  ::close(fd);
  return nullptr;
}

}  // namespace cindral::platform
#endif
