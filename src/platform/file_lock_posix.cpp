/*
 * Provides an advisory flock lock on a file in the user's private folder. OpenPrivateLockFile
 * builds the path, makes sure the folder exists, opens the file without following links, and
 * checks that it is a regular file owned by this user. TryLock makes a single try without waiting.
 * Unlock releases the lock and closes the file. A moved-from LockFile keeps fd -1, so each
 * descriptor is closed exactly once.
 */
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/gofmt/gofmt.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace cindral::platform {
namespace {

errs::error LockError(std::string_view op, const std::string& path, int e) {
  return errs::New(gofmt::Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor also drops any lock it held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Result<bool> LockFile::TryLock() {
  if (fd_ < 0) return errs::Fail(errs::New(gofmt::Sprintf("lock %s: the file is not open", path_)));
  // EINTR retries the call; EWOULDBLOCK means another open file holds the lock.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return errs::Fail(LockError("lock", path_, errno));
  }
  return true;
}

errs::error LockFile::Unlock() {
  if (fd_ < 0) return nullptr;
  errs::error failure;
  if (::flock(fd_, LOCK_UN) != 0) failure = LockError("unlock", path_, errno);
  // A close error is reported only when the unlock succeeded, so the first failure is the one
  // returned.
  if (::close(fd_) != 0 && !failure) failure = LockError("close", path_, errno);
  fd_ = -1;
  return failure;
}

errs::Result<LockFile> OpenPrivateLockFile(std::string_view name) {
  std::string path = PrivateLogFilePath(name);
  if (path.empty()) return errs::Fail(errs::New(gofmt::Sprintf("invalid lock file name %q", name)));
  auto dir = EnsurePrivateFolder();
  if (!dir) return errs::Fail(dir.error());
  LockFile file;
  file.path_ = path;
  // O_NOFOLLOW makes the open fail on a symbolic link, and without O_TRUNC the existing content is
  // kept.
  file.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd_ < 0) return errs::Fail(LockError("open", path, errno));
  struct stat st {};
  // Checks the file that was actually opened, not the name; on an early return the destructor
  // closes the descriptor.
  if (::fstat(file.fd_, &st) != 0) return errs::Fail(LockError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return errs::Fail(errs::New(path + ": not a regular file of this user"));
  }
  return file;
}

}  // namespace cindral::platform
#endif
