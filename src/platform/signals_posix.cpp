// POSIX signals through a self-pipe: the handler only writes one byte (safe in
// a signal handler); a watcher task turns the bytes into channel values.
#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <thread>
#include <vector>

#include "pkg/core/thread.h"

namespace cindral::platform {
namespace {

std::atomic<int> g_write_fd{-1};

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  // From the first stop signal on, a write into a pipe that nobody reads
  // fails instead of ending the process: the signal may have stopped the
  // reader of our console too (a closed terminal, Ctrl-C on a pipeline into
  // tee), and another task may write before the wind-down has begun.
  // sigaction is safe in a signal handler.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Async-signal-safe: _exit runs no handler of the process and no destructor.
extern "C" void ExitAtOnce(int) { ::_exit(1); }

constexpr unsigned char kWake = 0;  // tells the watcher to end

class PosixNotifier : public SignalNotifier {
 public:
  PosixNotifier(int read_fd, int write_fd, std::vector<int> signals)
      : read_fd_(read_fd), write_fd_(write_fd), signals_(std::move(signals)), ch_(core::MakeChannel<Signal>(1)) {}
  ~PosixNotifier() override { Stop(); }

  // Before the signals are handed to it; the refusal when no thread can be had.
  errs::error StartWatch() {
    auto watcher = core::StartThread("the stop signals", [this] { Watch(); });
    if (!watcher) return watcher.error();
    watcher_ = std::move(*watcher);
    return nullptr;
  }

  std::shared_ptr<core::Channel<Signal>> C() const override { return ch_; }

  void Stop() override { EndWatch(SIG_DFL); }

  void ExitOnSignals() override { EndWatch(ExitAtOnce); }

 private:
  // Gives the signals their new handler, then ends the watcher once it has
  // passed on every signal that came before.
  void EndWatch(void (*handler)(int)) {
    if (stopped_.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int sig : signals_) ::sigaction(sig, &action, nullptr);
    g_write_fd.store(-1);
    const unsigned char byte = kWake;
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &byte, 1);
    if (watcher_.joinable()) watcher_.join();
    ::close(read_fd_);
    ::close(write_fd_);
  }

  void Watch() {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(read_fd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kWake) return;
      ch_->TrySend(byte == SIGTERM ? Signal::kTerminate : byte == SIGHUP ? Signal::kHangup : Signal::kInterrupt);
    }
  }

  const int read_fd_, write_fd_;
  const std::vector<int> signals_;
  std::shared_ptr<core::Channel<Signal>> ch_;
  std::atomic<bool> stopped_{false};
  std::jthread watcher_;
};

}  // namespace

struct StopSignalThread::State {
  sigset_t stop{};
  sigset_t before{};
  int wake = -1;  // closed at the end
  std::jthread thread;
};

StopSignalThread::StopSignalThread() : state_(std::make_unique<State>()) {
  State& s = *state_;
  sigemptyset(&s.stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&s.stop, sig);
  ::pthread_sigmask(SIG_BLOCK, &s.stop, &s.before);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // No thread of their own: this thread takes the signals as before.
    ::pthread_sigmask(SIG_SETMASK, &s.before, nullptr);
    return;
  }
  s.wake = fds[1];
  const int read_fd = fds[0];
  auto thread = core::StartThread("the stop signals", [&s, read_fd] {
    ::pthread_sigmask(SIG_UNBLOCK, &s.stop, nullptr);
    // Handlers run here while it waits; the wait ends once the end's byte
    // (or end-of-file) comes.
    unsigned char byte;
    while (::read(read_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(read_fd);
  });
  if (!thread) {
    // No thread of their own: this thread takes the signals as before.
    ::close(read_fd);
    ::close(std::exchange(s.wake, -1));
    ::pthread_sigmask(SIG_SETMASK, &s.before, nullptr);
    return;
  }
  s.thread = std::move(*thread);
}

StopSignalThread::~StopSignalThread() {
  State& s = *state_;
  if (s.wake < 0) return;
  // This thread takes the signals again before theirs ends, so one that
  // comes in between still finds a thread.
  ::pthread_sigmask(SIG_SETMASK, &s.before, nullptr);
  ::close(s.wake);
  s.thread.join();
}

bool HangupIgnored() {
  struct sigaction now {};
  return ::sigaction(SIGHUP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

errs::Result<std::unique_ptr<SignalNotifier>> NotifySignals(bool interrupt, bool terminate, bool hangup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // A burst of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::vector<int> signals;
  if (interrupt) signals.push_back(SIGINT);
  if (terminate) signals.push_back(SIGTERM);
  if (hangup && !HangupIgnored()) signals.push_back(SIGHUP);
  auto notifier = std::make_unique<PosixNotifier>(fds[0], fds[1], signals);
  if (auto err = notifier->StartWatch()) return errs::Fail(err);  // its end closes the pipe
  g_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) ::sigaction(sig, &sa, nullptr);
  return notifier;
}

void IgnoreBrokenPipes() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace cindral::platform
