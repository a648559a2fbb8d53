/*
 * Watches SIGINT with a self-pipe. The handler only writes one byte to the pipe, and the watch
 * thread reads each byte and calls the callback outside signal context. g_watching, guarded by
 * g_watch_mu, allows only one watch at a time. The destructor restores the earlier action, clears
 * the wake descriptor and sends a stop byte. It then joins the thread, closes both ends and frees
 * the slot.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"

namespace cindral::platform {
namespace {

// The handler may only write to a descriptor; the watch thread does the rest.
std::atomic<int> g_wake_fd{-1};
std::mutex g_watch_mu;
bool g_watching = false;

constexpr char kInterrupt = 'i';
constexpr char kStop = 's';

// write is async-signal-safe; errno is saved and restored because the interrupted code may still
// read it.
extern "C" void OnInterruptSignal(int) {
  int saved = errno;
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char c = kInterrupt;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

class PosixInterruptWatch : public InterruptWatch {
 public:
  PosixInterruptWatch(int read_fd, int write_fd, struct sigaction old, std::function<void()> fn)
      : read_fd_(read_fd), write_fd_(write_fd), old_(old) {
    thread_ = std::jthread([this, fn = std::move(fn)] {
      char c = 0;
      while (true) {
        ssize_t n = ::read(read_fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file, a read error or the stop byte ends the thread; interrupt bytes queued
        // before the stop byte are still handled in order.
        if (n <= 0 || c == kStop) return;
        fn();
      }
    });
  }
  // The earlier handler is restored and the wake descriptor cleared first, so no new interrupt
  // byte follows the stop byte.
  ~PosixInterruptWatch() override {
    ::sigaction(SIGINT, &old_, nullptr);
    g_wake_fd.store(-1);
    char c = kStop;
    (void)!::write(write_fd_, &c, 1);
    thread_.join();
    ::close(read_fd_);
    ::close(write_fd_);
    std::lock_guard lock(g_watch_mu);
    g_watching = false;
  }

 private:
  int read_fd_;
  int write_fd_;
  struct sigaction old_;
  std::jthread thread_;
};

}  // namespace

errs::Result<std::unique_ptr<InterruptWatch>> WatchInterrupt(std::function<void()> on_interrupt) {
  std::lock_guard lock(g_watch_mu);
  if (g_watching) return errs::Fail(errs::New("the interrupt signal is already watched"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::Fail(errs::New(std::string("pipe: ") + std::strerror(errno)));
  // The write end is published before the handler is installed, so the first signal finds it.
  g_wake_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnInterruptSignal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, system calls interrupted by SIGINT resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  struct sigaction old {};
  if (::sigaction(SIGINT, &sa, &old) != 0) {
    int e = errno;
    g_wake_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return errs::Fail(errs::New(std::string("sigaction: ") + std::strerror(e)));
  }
  // Set only after every step succeeded; each failure path above leaves the slot free.
  g_watching = true;
  return std::unique_ptr<InterruptWatch>(
      std::make_unique<PosixInterruptWatch>(fds[0], fds[1], old, std::move(on_interrupt)));
}

}  // namespace cindral::platform
