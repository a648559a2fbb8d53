// An exclusive lock between processes of one user, held on a file in the
// user's private temporary folder, so runs on one machine can take turns.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::platform {

// An open lock file. The lock is advisory (flock): it binds only processes
// that ask for it, and it ends when the file is closed, also when a process
// dies holding it.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::string& Path() const { return path_; }
  // One try without waiting: true when the lock is now held here, false while
  // another holder keeps it.
  errs::Result<bool> TryLock();
  // Releases the lock and closes the file.
  errs::error Unlock();

 private:
  friend errs::Result<LockFile> OpenPrivateLockFile(std::string_view name);

  int fd_ = -1;
  std::string path_;
};

// Opens the lock file named by name's base name in the user's private
// temporary folder (made 0700 when missing, refused unless it is ours),
// creating it with mode 0600. A symbolic link in its place is refused, never
// followed, and the file must be a regular file of this user.
errs::Result<LockFile> OpenPrivateLockFile(std::string_view name);

}  // namespace cindral::platform
