// POSIX stop signals: blocked in every thread but the watch's own, where the
// handler only writes what came into a pipe (safe in a signal handler); the
// watch's thread reads it and runs what the phase of the moment says.
#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

#include "pkg/core/thread.h"

namespace cindral::platform {
namespace {

constexpr int kWatchedStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How many signals above SIGRTMIN carry the stops a parent passes on.
constexpr int kPassedOnSignals = 3;

// The signals the watch takes: the stops, and in a restarted process the
// stops its parent passes on.
std::vector<int> WatchedSignals(bool restarted) {
  std::vector<int> out(std::begin(kWatchedStopSignals), std::end(kWatchedStopSignals));
  if (restarted) {
    for (int i = 0; i < kPassedOnSignals; ++i) out.push_back(SIGRTMIN + i);
  }
  return out;
}

// One signal as the handler saw it; a write of it into a pipe is atomic.
struct StopRecord {
  std::int32_t number;
  std::int32_t code;    // si_code
  std::int32_t sender;  // si_pid
  std::int32_t unused;
  std::uint64_t tag;    // si_value of a signal sent with sigqueue
  std::int64_t at_ns;   // when it came, on the steady clock (0: not known)
};

// A stop passed on carries its first sender and when it reached the parent
// (milliseconds on the steady clock, which all processes share): sender in
// the low bits (process numbers stay below 2^22), the time above them.
constexpr int kSenderBits = 23;
constexpr std::uint64_t kSenderMask = (std::uint64_t{1} << kSenderBits) - 1;

std::uint64_t PassedOnTag(int sender, ForwardedPairs::Clock::time_point reached) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(reached.time_since_epoch()).count();
  return (static_cast<std::uint64_t>(ms > 0 ? ms : 0) << kSenderBits) |
         (static_cast<std::uint64_t>(sender > 0 ? sender : 0) & kSenderMask);
}

std::atomic<int> g_write_fd{-1};
// Set by the first stop signal the handler takes.
std::atomic<bool> g_stop_taken{false};

// Whether a stop has reached this process: taken, or sent and not yet taken
// (pending until the watch's thread runs). Safe in a signal handler.
bool StopReached() {
  if (g_stop_taken.load()) return true;
  sigset_t pending;
  if (::sigpending(&pending) == 0) {
    for (int sig : kWatchedStopSignals) {
      if (sigismember(&pending, sig) == 1) return true;
    }
    for (int i = 0; i < kPassedOnSignals; ++i) {
      if (sigismember(&pending, SIGRTMIN + i) == 1) return true;
    }
  }
  return g_stop_taken.load();
}

// A write into a pipe that nobody reads. Without a stop it ends the process
// as the system's default does; but a stop sent to the whole group (a closed
// terminal, Ctrl-C on a pipeline into tee) may end the reader of our console
// before the watch has taken it, and the write then only fails, so that the
// stop is still handled as a stop.
extern "C" void OnBrokenPipe(int) {
  const int saved = errno;
  if (!StopReached()) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // Held while this handler runs, so it ends the process on its return.
    ::raise(SIGPIPE);
  }
  errno = saved;
}

extern "C" void OnStopSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  g_stop_taken.store(true);
  // From the first stop signal on, a write into a pipe that nobody reads
  // fails instead of ending the process: the signal may have stopped the
  // reader of our console too (a closed terminal, Ctrl-C on a pipeline into
  // tee), and another task may write before the wind-down has begun.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  StopRecord r{sig, SI_USER, 0, 0, 0, 0};
  if (struct timespec now {}; ::clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
    r.at_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  if (info != nullptr) {
    r.code = info->si_code;
    r.sender = info->si_pid;
    if (info->si_code == SI_QUEUE) r.tag = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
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
  StopRepeats repeats;
  std::jthread thread;
};

StopSignal DescribeStop(int number) {
  StopSignal s;
  s.number = number;
  s.signal = number == SIGTERM ? Signal::kTerminate : number == SIGHUP ? Signal::kHangup : Signal::kInterrupt;
  return s;
}

void DispatchStop(StopWatchState& w, const StopRecord& r) {
  using Clock = ForwardedPairs::Clock;
  const Clock::time_point now = Clock::now();
  const int passed_on = StopOfPassedOn(r.number);
  StopSignal s = DescribeStop(passed_on != 0 ? passed_on : r.number);
  s.reached = r.at_ns > 0 ? Clock::time_point(std::chrono::nanoseconds(r.at_ns)) : now;
  int origin = 0;
  if (passed_on != 0) {
    // Only the parent passes stops on; from anyone else the signal is none.
    if (!w.restarted || r.code != SI_QUEUE || r.sender != w.parent) return;
    s.sender = origin = static_cast<int>(r.tag & kSenderMask);
    // When it reached the parent; an earlier parent tells the sender only.
    if (const std::uint64_t ms = r.tag >> kSenderBits; ms != 0) {
      s.reached = Clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }
  } else {
    s.from_terminal = r.code == SI_KERNEL;
    if (r.code == SI_USER || r.code == SI_QUEUE) s.sender = origin = r.sender;
    // One sender that sends the same signal twice at once (coreutils'
    // timeout: to the command, then to its group) means one stop, as the
    // system merges the two while the first is pending.
    if (!s.from_terminal && s.sender != 0 && w.repeats.Repeat(s.number, s.sender, s.reached)) return;
  }
  bool copy = passed_on != 0;
  if (w.restarted && !copy && s.sender == w.parent && s.sender != 0) {
    // A parent that passes stops on as the signals themselves (an earlier
    // build that restarted into this one, or one that cannot see whether we
    // catch the tagged kind) sends a plain copy, its first sender not told.
    copy = true;
    origin = ForwardedPairs::kAnyOrigin;
  }
  if (w.restarted && !w.pairs.Counts(s.number, origin, copy, s.reached, now)) return;
  StopPhases& p = TheStopPhases();
  std::lock_guard lock(p.mu);
  const StopAction& act = p.stack.empty() ? w.at_once : *p.stack.back();
  if (act) act(s);
}

void RunStopWatch(StopWatchState& w) {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : WatchedSignals(w.restarted)) sigaddset(&stop, sig);
  // The one thread that takes them: the handler runs here, while the watch
  // waits for what it wrote.
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  for (;;) {
    // The wait is a poll, not the read itself: a sanitizer's runtime holds a
    // handler back until an ordinary call returns and runs it at once only
    // within the calls it knows to block, such as poll, so a read would
    // wait for ever for what only the handler writes.
    pollfd ready{w.read_fd, POLLIN, 0};
    if (const int p = ::poll(&ready, 1, -1); p < 0 && errno == EINTR) continue;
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
  const std::vector<int> watched = WatchedSignals(restarted);
  sigset_t stop, before;
  sigemptyset(&stop);
  for (int sig : watched) sigaddset(&stop, sig);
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
  std::vector<struct sigaction> old(watched.size());
  std::vector<bool> set(watched.size());
  const bool nohup = HangupIgnored();
  for (std::size_t i = 0; i < watched.size(); ++i) {
    if (watched[i] == SIGHUP && nohup) continue;
    set[i] = ::sigaction(watched[i], &sa, &old[i]) == 0;
  }
  // Broken pipes: unless they are ignored already (a parent's choice).
  struct sigaction pipe_before {};
  bool pipe_set = false;
  if (::sigaction(SIGPIPE, nullptr, &pipe_before) == 0 && pipe_before.sa_handler != SIG_IGN) {
    struct sigaction on_pipe {};
    on_pipe.sa_handler = &OnBrokenPipe;
    on_pipe.sa_flags = SA_RESTART;
    sigemptyset(&on_pipe.sa_mask);
    pipe_set = ::sigaction(SIGPIPE, &on_pipe, nullptr) == 0;
  }

  auto thread = core::StartThread("the stop signals", [w] { RunStopWatch(*w); });
  if (!thread) {
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (set[i]) ::sigaction(watched[i], &old[i], nullptr);
    }
    if (pipe_set) ::sigaction(SIGPIPE, &pipe_before, nullptr);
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

// Whether child catches the signals that carry stops passed on: a process
// whose stop watch takes them. Read from what the system shows of it.
bool TakesPassedOnStops(pid_t child) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/status").c_str(), "re");
  if (f == nullptr) return false;
  unsigned long long caught = 0;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    found = std::sscanf(line, "SigCgt: %llx", &caught) == 1;
  }
  std::fclose(f);
  if (!found) return false;
  for (int i = 0; i < kPassedOnSignals; ++i) {
    const int bit = SIGRTMIN + i - 1;
    if (bit >= 64 || !(caught & (1ull << bit))) return false;
  }
  return true;
}

// Sends s on to child: as a signal of its own, tagged with its first
// sender, to a child that takes those; else the stop itself, unless the
// child has it already from the terminal.
void PassStopOn(pid_t child, const StopSignal& s, bool held) {
  if (TakesPassedOnStops(child)) {
    union sigval tag {};
    tag.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(PassedOnTag(s.sender, s.reached)));
    ::sigqueue(child, PassedOnSignal(s.number), tag);
    return;
  }
  // A key typed at the terminal reaches the whole foreground group, the
  // child included; one held from before the child was known may have come
  // before the child could set up its own handling, and two such signals
  // end it as one does.
  if (s.from_terminal && !held) return;
  ::kill(child, s.number);
}

}  // namespace

StopForwarding::StopForwarding() : state_(std::make_shared<State>()) {}

StopAction StopForwarding::Action() {
  return [st = state_](const StopSignal& s) {
    std::lock_guard lock(st->mu);
    if (st->child < 0) return;
    if (st->child == 0) {
      st->held.push_back(s);
      return;
    }
    PassStopOn(st->child, s, false);
  };
}

void StopForwarding::Child(int pid) {
  std::lock_guard lock(state_->mu);
  state_->child = pid;
  for (const auto& s : state_->held) PassStopOn(pid, s, true);
  state_->held.clear();
}

void StopForwarding::Ended() {
  std::lock_guard lock(state_->mu);
  state_->child = -1;
  state_->held.clear();
}

int PassedOnSignal(int number) {
  for (int i = 0; i < kPassedOnSignals; ++i) {
    if (kWatchedStopSignals[i] == number) return SIGRTMIN + i;
  }
  return number;
}

int StopOfPassedOn(int passed_on) {
  const int i = passed_on - SIGRTMIN;
  return i >= 0 && i < kPassedOnSignals ? kWatchedStopSignals[i] : 0;
}

bool ForwardedPairs::Counts(int number, int origin, bool passed_on, Clock::time_point reached,
                            Clock::time_point now) {
  std::erase_if(unpaired_, [&](const Unpaired& u) { return now - u.arrived > kKept; });
  auto apart = [](Clock::time_point a, Clock::time_point b) { return a > b ? a - b : b - a; };
  auto twin_by = [&](auto close) {
    return std::find_if(unpaired_.begin(), unpaired_.end(), [&](const Unpaired& u) {
      const bool same_origin = u.origin == origin || u.origin == kAnyOrigin || origin == kAnyOrigin;
      return u.number == number && same_origin && u.passed_on != passed_on && close(u);
    });
  };
  // Best the copy that reached the other process at the same moment; else
  // one that came here with it (both were pending while this process was
  // held stopped).
  auto twin = twin_by([&](const Unpaired& u) { return apart(reached, u.reached) <= window_; });
  if (twin == unpaired_.end()) twin = twin_by([&](const Unpaired& u) { return apart(now, u.arrived) <= window_; });
  if (twin != unpaired_.end()) {
    unpaired_.erase(twin);
    return false;
  }
  // A storm from one sender keeps only the latest.
  constexpr std::size_t kMostUnpaired = 64;
  if (unpaired_.size() >= kMostUnpaired) unpaired_.erase(unpaired_.begin());
  unpaired_.push_back(Unpaired{number, origin, passed_on, reached, now});
  return true;
}

bool StopRepeats::Repeat(int number, int sender, Clock::time_point at) {
  for (auto& l : last_) {
    if (l.number != number || l.sender != sender) continue;
    if (at >= l.at && at - l.at < window_) return true;
    l.at = at;
    return false;
  }
  constexpr std::size_t kMostSenders = 16;
  if (last_.size() >= kMostSenders) last_.erase(last_.begin());
  last_.push_back(Last{number, sender, at});
  return false;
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
