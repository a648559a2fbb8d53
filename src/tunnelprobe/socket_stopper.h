// Stops blocking network work from another thread: the sockets a probe
// registers are shut down (which wakes every wait on them, also inside
// libraries), and a wake descriptor turns readable for the probe's own waits.
// Owners close their sockets; they unregister them first, so a number that the
// system hands out again is never shut down by mistake.
#pragma once

#include <mutex>
#include <set>

namespace cindral::tunnelprobe {

class SocketStopper {
 public:
  SocketStopper();
  ~SocketStopper();
  SocketStopper(const SocketStopper&) = delete;
  SocketStopper& operator=(const SocketStopper&) = delete;

  // Registers fd; once stopped, fd is shut down at once and false returned.
  bool Add(int fd);
  void Remove(int fd);
  // Shuts every registered socket down and wakes the waits; idempotent.
  void Stop();
  bool Stopped() const;
  // Readable once Stop was called (for poll).
  int WakeFd() const { return wake_[0]; }

 private:
  mutable std::mutex mu_;
  std::set<int> fds_;
  bool stopped_ = false;
  int wake_[2] = {-1, -1};
};

// Keeps one socket registered for as long as it lives.
class StopperEntry {
 public:
  StopperEntry() = default;
  StopperEntry(SocketStopper* stopper, int fd) : stopper_(stopper), fd_(fd) {
    if (stopper_) stopper_->Add(fd_);
  }
  ~StopperEntry() {
    if (stopper_) stopper_->Remove(fd_);
  }
  StopperEntry(const StopperEntry&) = delete;
  StopperEntry& operator=(const StopperEntry&) = delete;

 private:
  SocketStopper* stopper_ = nullptr;
  int fd_ = -1;
};

}  // namespace cindral::tunnelprobe
