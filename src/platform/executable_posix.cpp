#if !defined(_WIN32)
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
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
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  ReplacementFile f;
  f.target_ = target;
  f.folder_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.folder_) return errs::Fail(errs::New(SysText("open", dir, errno)));
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return errs::Fail(errs::New(SysText("create a temporary file in", dir, errno)));
    }
    std::string name = ".cindral-update-";
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + name;
    int code = 0;
    // Registered from the moment it exists, so a stop or a kill meanwhile
    // never leaves it beside the program.
    auto created = core::CreateFileRemovedOnForcedEnd(f.folder_.get(), name, path, 0700, false, &code);
    if (!created) {
      if (code == EEXIST) continue;
      return errs::Fail(errs::New(SysText("create a temporary file in", dir, code)));
    }
    f.name_ = std::move(name);
    f.path_ = path;
    f.file_ = std::move(*created);
    f.open_ = true;
    if (::fchmod(f.file_.Fd(), 0700) != 0) return errs::Fail(errs::New(SysText("chmod", path, errno)));
    return f;
  }
  return errs::Fail(errs::New(SysText("create a temporary file in", dir, EEXIST)));
}

ReplacementFile::~ReplacementFile() {
  // Only while its name still names the file made here.
  if (file_.removal) (void)file_.removal.Remove();
}

errs::error ReplacementFile::Write(std::string_view data) {
  if (!open_) return errs::New("write " + path_ + ": file is closed");
  if (!WriteAll(file_.Fd(), data)) return errs::New(SysText("write", path_, errno));
  return nullptr;
}

errs::error ReplacementFile::Commit() {
  if (!open_) return errs::New("commit " + path_ + ": file is closed");
  open_ = false;
  // The new program keeps who may run it, but never a set-id bit.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) ::fchmod(file_.Fd(), (st.st_mode & 0777) | 0700);
  if (::fsync(file_.Fd()) != 0) return errs::New(SysText("sync", path_, errno));
  if (const int e = file_.Close()) return errs::New(SysText("close", path_, e));
  auto slash = target_.rfind('/');
  const std::string target_name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (::renameat(folder_.get(), name_.c_str(), folder_.get(), target_name.c_str()) != 0) {
    return errs::New(SysText("rename", path_, errno));
  }
  // It is the program now, no longer a file of this run's to remove.
  file_.removal.Release();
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
