// The process's stop signals (interrupt or Ctrl-C, terminate, hangup): one
// watch for the whole life of the process, so that a stop at any moment is
// handled as the work running then needs it, and never ends the process by
// the signal's default action.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/core/channel.h"
#include "pkg/errs/error.h"

namespace cindral::platform {

// kHangup: the controlling terminal went away (a closed window, a dropped
// remote session).
enum class Signal { kInterrupt, kTerminate, kHangup };

// One stop signal as it came.
struct StopSignal {
  Signal signal = Signal::kInterrupt;
  int number = 0;              // the system's number (SIGINT, ...)
  bool from_terminal = false;  // a key typed at the terminal, or its hangup
  int sender = 0;              // the process that sent it; 0 when not known
  // When it reached this process, or for one passed on, the parent.
  std::chrono::steady_clock::time_point reached{};
};

// What a stop means at this moment. It runs on the watch's own thread and
// must return quickly, unless it ends the process.
using StopAction = std::function<void(const StopSignal&)>;

// Begins the watch, first thing in the process, before any other thread
// exists, and keeps it until the process ends: from then on the stop
// signals are blocked in every thread the program starts (its children
// start with none blocked) and taken by one thread of their own, which runs
// the action of the innermost StopPhase alive, or at_once when none is (it
// is to end the process). An interrupt or terminate signal inherited as
// ignored is watched all the same; an ignored hangup stays ignored (nohup).
//
// restarted: this process is a restart of its parent, which passes on the
// stop signals it gets as signals of their own (StopForwarding, tagged),
// which this watch takes too. A stop sent to the whole process group, or
// typed at the terminal, reaches this process twice, directly and passed
// on: the pair counts as one stop (ForwardedPairs).
//
// A write into a pipe that nobody reads ends the process as before, unless a
// stop has reached it, taken or still on its way (a stop sent to the whole
// group may end the reader of our console first): then the write only
// fails.
//
// Fails, changing nothing, when the watch's thread cannot start.
errs::error BeginStopWatch(StopAction at_once, bool restarted);

// A stretch of work that says what a stop means while it lasts. Phases
// nest: the innermost one alive holds.
class StopPhase {
 public:
  explicit StopPhase(StopAction action);
  // From its end on, its action neither runs nor will run again.
  ~StopPhase();
  StopPhase(const StopPhase&) = delete;
  StopPhase& operator=(const StopPhase&) = delete;

 private:
  StopAction action_;
};

// An action that puts each stop on ch; one that finds ch full is dropped.
StopAction SendTo(std::shared_ptr<core::Channel<Signal>> ch);

// Passes the stop signals on to a child restarted in this process's place,
// until this process ends. To a child that takes stops passed on as signals
// of their own (a release whose watch has begun: it catches them), every
// stop goes so, tagged with its first sender, one typed at the terminal too
// (a closed terminal's hangup may reach only this process, the session's
// leader); the child pairs them with the copies it had directly. To any
// other child (one still starting, or a program that knows nothing of them)
// the stop itself goes, except one typed at the terminal, which the child,
// in our process group, has already. One that comes before the child is
// known (Child) is held and passed on then; after the child has ended
// (Ended), stops are dropped, as this process ends with the child's outcome.
class StopForwarding {
 public:
  StopForwarding();
  // The action to take the stops with.
  StopAction Action();
  void Child(int pid);
  void Ended();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The restarted process's side of the forwarding: tells which stops are the
// second copy of one it had already, or will have. A stop sent to the whole
// group (or typed at the terminal) arrives once directly and once passed on
// by the parent, tagged with its sender and when it reached the parent, in
// either order. Each copy passed on is paired with one direct copy of the
// same signal from the same sender (0: not known, as for a key typed at the
// terminal or a sender in another process namespace) that reached this
// process within `window` of the moment it reached the parent, or came here
// within `window` of it (both pending while this process was held stopped);
// what pairs is dropped, so one stop counts once and two count twice,
// however close (two stops a second apart, one to the parent and one to
// this process, are two). A plain copy from a parent that tells no sender
// pairs with a direct copy from any sender (kAnyOrigin).
class ForwardedPairs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kAnyOrigin = -1;
  explicit ForwardedPairs(Clock::duration window = std::chrono::milliseconds(500)) : window_(window) {}
  // Whether signal number, first sent by origin, which reached a process of
  // ours at reached and came here at now, counts as a stop of its own.
  // passed_on: it came from the parent, which passed it on.
  bool Counts(int number, int origin, bool passed_on, Clock::time_point reached, Clock::time_point now);

 private:
  // How long a copy waits for its twin: a parent on a busy machine may pass
  // a stop on late, but it tells when the stop reached it.
  static constexpr Clock::duration kKept = std::chrono::seconds(5);
  struct Unpaired {
    int number;
    int origin;
    bool passed_on;
    Clock::time_point reached;
    Clock::time_point arrived;
  };
  const Clock::duration window_;
  std::vector<Unpaired> unpaired_;
};

// Tells a repeat: the same signal from the same sender within `window` of
// the last one that counted. Two sent at once are one stop (the system
// merges them while the first is pending, unless the first was taken in
// between); a storm counts once per window.
class StopRepeats {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StopRepeats(Clock::duration window = std::chrono::milliseconds(100)) : window_(window) {}
  bool Repeat(int number, int sender, Clock::time_point at);

 private:
  struct Last {
    int number;
    int sender;
    Clock::time_point at;
  };
  const Clock::duration window_;
  std::vector<Last> last_;
};

// The signal a stop is passed on as to a restarted child (tagged
// forwarding), and back.
int PassedOnSignal(int number);
int StopOfPassedOn(int passed_on);

// Whether this process ignores the hangup, as a command started under nohup
// does; its children that share its terminal should ignore it too.
bool HangupIgnored();

// From now on a write to a pipe that nobody reads fails with an error instead
// of ending the process: a command that winds down after a stop signal goes on
// when the signal also stopped the reader of its console (a pager, tee).
// Children still start with the default action.
void IgnoreBrokenPipes();

}  // namespace cindral::platform
