#if !defined(_WIN32)
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/executable.h"
#include "platform/signals.h"

namespace cindral::platform {
namespace {

std::vector<std::string>& Arguments() {
  static std::vector<std::string> args;
  return args;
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
  // In place before the child can exist, and kept until this process ends:
  // a stop that comes after the child, with this process's end at hand, is
  // dropped rather than taken by the phase outside this one.
  struct Restart {
    StopForwarding forwarding;
    StopPhase phase{forwarding.Action()};
  };
  auto* restart = new Restart();  // never destroyed, on purpose
  auto child = StartProcess(options);
  if (!child) {
    // Nothing to pass the held signals on to; this process ends with the
    // failure.
    restart->forwarding.Ended();
    return errs::Fail(child.error());
  }
  restart->forwarding.Child(child->Pid());
  auto status = child->Wait(std::stop_token{}, nullptr);
  // Reaped: its id may be another process's from now on.
  restart->forwarding.Ended();
  return status;
}

namespace {

std::string SysText(std::string_view op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + std::strerror(e);
}

}  // namespace

errs::Result<ReplacementFile> ReplacementFile::Create(const std::string& target) {
  auto name = [] {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      for (auto& r : random) r = static_cast<unsigned char>(std::rand());
    }
    std::string out = ".cindral-update-";
    for (unsigned char r : random) out += kLetters[r % (sizeof kLetters - 1)];
    return out;
  };
  auto file = core::FileBeside::Create(target, 0700, name);
  if (!file) return errs::Fail(file.error());
  if (::fchmod(file->Fd(), 0700) != 0) return errs::Fail(errs::New(SysText("chmod", file->Path(), errno)));
  return ReplacementFile(std::move(*file), target);
}

errs::error ReplacementFile::Write(std::string_view data) {
  if (!open_) return errs::New("write " + Path() + ": file is closed");
  if (!WriteAll(file_.Fd(), data)) return errs::New(SysText("write", Path(), errno));
  return nullptr;
}

errs::error ReplacementFile::Commit() {
  if (!open_) return errs::New("commit " + Path() + ": file is closed");
  open_ = false;
  // The new program keeps who may run it, but never a set-id bit.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) ::fchmod(file_.Fd(), (st.st_mode & 0777) | 0700);
  if (::fsync(file_.Fd()) != 0) return errs::New(SysText("sync", Path(), errno));
  if (const int e = file_.Close()) return errs::New(SysText("close", Path(), e));
  if (const int e = file_.Commit()) return errs::New(SysText("rename", Path(), e));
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
