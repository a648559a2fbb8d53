// POSIX stop signals: blocked in every thread but the watch's own, where the
// handler only writes what came into a pipe (safe in a signal handler); the
// watch's thread reads it and runs what the phase of the moment says.
#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "pkg/core/thread.h"

namespace cindral::platform {
namespace {

constexpr int kWatchedStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// One signal as the handler saw it; a write of it into a pipe is atomic.
struct StopRecord {
  std::int32_t number;
  std::int32_t code;    // si_code
  std::int32_t sender;  // si_pid
  std::int32_t tag;     // si_value of a signal sent with sigqueue
};

std::atomic<int> g_write_fd{-1};

extern "C" void OnStopSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  // From the first stop signal on, a write into a pipe that nobody reads
  // fails instead of ending the process: the signal may have stopped the
  // reader of our console too (a closed terminal, Ctrl-C on a pipeline into
  // tee), and another task may write before the wind-down has begun.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  StopRecord r{sig, SI_USER, 0, 0};
  if (info != nullptr) {
    r.code = info->si_code;
    r.sender = info->si_pid;
    if (info->si_code == SI_QUEUE) r.tag = info->si_value.sival_int;
  }
  if (const int fd = g_write_fd.load(); fd >= 0) {
    // A storm that fills the pipe loses only stops beyond thousands.
    [[maybe_unused]] ssize_t n = ::write(fd, &r, sizeof r);
  }
  errno = saved;
}

// The phases alive, innermost last; never destroyed, as a phase may end
// while the process does.
struct StopPhases {
  std::mutex mu;  // also held while an action runs
  std::vector<const StopAction*> stack;
};

StopPhases& TheStopPhases() {
  static auto* phases = new StopPhases();
  return *phases;
}

struct StopWatchState {
  int read_fd = -1;
  StopAction at_once;
  bool restarted = false;
  pid_t parent = 0;
  ForwardedPairs pairs;
  std::jthread thread;
};

StopSignal DescribeStop(const StopRecord& r) {
  StopSignal s;
  s.number = r.number;
  s.signal = r.number == SIGTERM ? Signal::kTerminate : r.number == SIGHUP ? Signal::kHangup : Signal::kInterrupt;
  s.from_terminal = r.code == SI_KERNEL;
  if (r.code == SI_USER || r.code == SI_QUEUE) s.sender = r.sender;
  return s;
}

void DispatchStop(StopWatchState& w, const StopRecord& r) {
  StopSignal s = DescribeStop(r);
  if (w.restarted) {
    const bool passed_on = r.code == SI_QUEUE && r.sender == w.parent;
    if (passed_on) s.sender = r.tag;
    if (!w.pairs.Counts(r.number, s.sender, passed_on, ForwardedPairs::Clock::now())) return;
  }
  StopPhases& p = TheStopPhases();
  std::lock_guard lock(p.mu);
  const StopAction& act = p.stack.empty() ? w.at_once : *p.stack.back();
  if (act) act(s);
}

void RunStopWatch(StopWatchState& w) {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : kWatchedStopSignals) sigaddset(&stop, sig);
  // The one thread that takes them: the handler runs here, between reads.
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  for (;;) {
    StopRecord r{};
    const ssize_t n = ::read(w.read_fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the pipe failed: nothing more can come
    if (n != static_cast<ssize_t>(sizeof r)) continue;  // the handler writes whole records only
    DispatchStop(w, r);
  }
}

}  // namespace

errs::error BeginStopWatch(StopAction at_once, bool restarted) {
  static std::atomic<bool> begun{false};
  if (begun.exchange(true)) return errs::New("the stop signals are watched already");
  sigset_t stop, before;
  sigemptyset(&stop);
  for (int sig : kWatchedStopSignals) sigaddset(&stop, sig);
  // Blocked before the handlers are in place and before any other thread
  // exists: every thread started from here on inherits the block.
  ::pthread_sigmask(SIG_BLOCK, &stop, &before);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    begun = false;
    return errs::New(std::string("cannot watch the stop signals: pipe: ") + std::strerror(e));
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);

  // Never destroyed: the watch lasts as long as the process.
  auto* w = new StopWatchState();
  w->read_fd = fds[0];
  w->at_once = std::move(at_once);
  w->restarted = restarted;
  w->parent = ::getppid();
  g_write_fd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_sigaction = &OnStopSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old[std::size(kWatchedStopSignals)] {};
  bool set[std::size(kWatchedStopSignals)] = {};
  const bool nohup = HangupIgnored();
  for (std::size_t i = 0; i < std::size(kWatchedStopSignals); ++i) {
    if (kWatchedStopSignals[i] == SIGHUP && nohup) continue;
    set[i] = ::sigaction(kWatchedStopSignals[i], &sa, &old[i]) == 0;
  }

  auto thread = core::StartThread("the stop signals", [w] { RunStopWatch(*w); });
  if (!thread) {
    for (std::size_t i = 0; i < std::size(kWatchedStopSignals); ++i) {
      if (set[i]) ::sigaction(kWatchedStopSignals[i], &old[i], nullptr);
    }
    g_write_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    delete w;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    begun = false;
    return thread.error();
  }
  w->thread = std::move(*thread);
  return nullptr;
}

StopPhase::StopPhase(StopAction action) : action_(std::move(action)) {
  StopPhases& p = TheStopPhases();
  std::lock_guard lock(p.mu);
  p.stack.push_back(&action_);
}

StopPhase::~StopPhase() {
  StopPhases& p = TheStopPhases();
  std::lock_guard lock(p.mu);
  std::erase(p.stack, &action_);
}

StopAction SendTo(std::shared_ptr<core::Channel<Signal>> ch) {
  return [ch = std::move(ch)](const StopSignal& s) { ch->TrySend(s.signal); };
}

struct StopForwarding::State {
  std::mutex mu;
  pid_t child = 0;  // 0: not known yet; -1: ended
  std::vector<StopSignal> held;
};

namespace {

void PassStopOn(pid_t child, const StopSignal& s) {
  union sigval tag {};
  tag.sival_int = s.sender;
  ::sigqueue(child, s.number, tag);
}

}  // namespace

StopForwarding::StopForwarding() : state_(std::make_shared<State>()) {}

StopAction StopForwarding::Action() {
  return [st = state_](const StopSignal& s) {
    std::lock_guard lock(st->mu);
    if (st->child < 0) return;
    if (st->child == 0) {
      // A key typed at the terminal is held too: a child that existed
      // already got it as well, before it could have set up its own
      // handling, and two such signals end it as one does.
      st->held.push_back(s);
      return;
    }
    // A key typed at the terminal reaches the whole foreground group, the
    // child included; passing it on again would make it count twice.
    if (s.from_terminal) return;
    PassStopOn(st->child, s);
  };
}

void StopForwarding::Child(int pid) {
  std::lock_guard lock(state_->mu);
  state_->child = pid;
  for (const auto& s : state_->held) PassStopOn(pid, s);
  state_->held.clear();
}

void StopForwarding::Ended() {
  std::lock_guard lock(state_->mu);
  state_->child = -1;
  state_->held.clear();
}

bool ForwardedPairs::Counts(int number, int origin, bool passed_on, Clock::time_point now) {
  std::erase_if(unpaired_, [&](const Unpaired& u) { return now - u.at > window_; });
  if (origin == 0) return true;
  auto twin = std::find_if(unpaired_.begin(), unpaired_.end(), [&](const Unpaired& u) {
    return u.number == number && u.origin == origin && u.passed_on != passed_on;
  });
  if (twin != unpaired_.end()) {
    unpaired_.erase(twin);
    return false;
  }
  // A storm from one sender keeps only the latest.
  constexpr std::size_t kMostUnpaired = 64;
  if (unpaired_.size() >= kMostUnpaired) unpaired_.erase(unpaired_.begin());
  unpaired_.push_back(Unpaired{number, origin, passed_on, now});
  return true;
}

bool HangupIgnored() {
  struct sigaction now {};
  return ::sigaction(SIGHUP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void IgnoreBrokenPipes() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace cindral::platform
