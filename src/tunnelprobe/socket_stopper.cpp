/*
 * Keeps the stopped flag and the socket set under one mutex, so an Add cannot fall between Stop's
 * flag change and its shutdowns.
 */
#include "tunnelprobe/socket_stopper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cindral::tunnelprobe {

SocketStopper::SocketStopper() {
  // If the pipe fails, both ends stay -1; poll ignores a negative descriptor, so only the
  // shutdowns wake waiters.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SocketStopper::~SocketStopper() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool SocketStopper::Add(int fd) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  fds_.insert(fd);
  return true;
}

void SocketStopper::Remove(int fd) {
  std::lock_guard lock(mu_);
  fds_.erase(fd);
}

void SocketStopper::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  if (wake_[1] >= 0) {
    char b = 1;
    // The byte is never read, so the read end stays readable for every later wait.
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
}

bool SocketStopper::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace cindral::tunnelprobe
