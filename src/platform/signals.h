// Delivery of the process's interrupt (Ctrl-C), terminate and hangup signals
// to a channel, so a command can wind down in order instead of dying at once.
#pragma once

#include <memory>

#include "pkg/core/channel.h"
#include "pkg/errs/error.h"

namespace cindral::platform {

// kHangup: the controlling terminal went away (a closed window, a dropped
// remote session).
enum class Signal { kInterrupt, kTerminate, kHangup };

// While it lives, the chosen signals no longer end the process: each arrives on
// C(), a one-slot channel (a signal that finds the slot full is dropped), and
// the first also makes broken pipes errors from then on (IgnoreBrokenPipes).
// Only one notifier may be active at a time.
class SignalNotifier {
 public:
  virtual ~SignalNotifier() = default;
  virtual std::shared_ptr<core::Channel<Signal>> C() const = 0;
  // Restores the default action of the signals and ends the watcher; repeatable.
  virtual void Stop() = 0;
  // Ends the watcher, but not the handling: from now until the process ends,
  // each of the signals ends it at once, from the signal handler, with exit
  // code 1 (what it started and the files it registered are left to its
  // process keeper). For a process that only tears down. A signal that came
  // before is still on C(). Stop afterwards changes nothing.
  virtual void ExitOnSignals() = 0;
};

// Registers the interrupt signal and, when asked, the terminate and the hangup
// signal. An interrupt or terminate signal whose disposition was inherited as
// "ignored" is registered all the same; an ignored hangup stays ignored, since
// that is how a user asks a command to outlive its terminal (nohup). Null when
// the registration failed; the refusal when no thread could be had to watch
// the signals (they then keep their default action).
errs::Result<std::unique_ptr<SignalNotifier>> NotifySignals(bool interrupt, bool terminate = false,
                                                            bool hangup = false);

// For its life, the stop signals (interrupt, terminate, hangup) reach this
// process on one thread of their own: the thread that makes it, and every
// thread started from that one afterwards (and so, in turn, every thread of
// the program), keeps them blocked. Whatever their handling is at the moment
// one comes (its default action, a handler of ours), it then takes effect
// there, never on some thread that happened to be running, which code that
// blocks the signals around a step of its own would not expect. Made first
// thing by the entry point, before any other thread exists; children still
// start with no signal blocked. Its end gives the making thread the signals
// back first, so none is lost.
class StopSignalThread {
 public:
  StopSignalThread();
  ~StopSignalThread();
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether this process ignores the hangup, as a command started under nohup
// does; its children that share its terminal should ignore it too.
bool HangupIgnored();

// From now on a write to a pipe that nobody reads fails with an error instead
// of ending the process: a command that winds down after a stop signal goes on
// when the signal also stopped the reader of its console (a pager, tee).
// Children still start with the default action.
void IgnoreBrokenPipes();

}  // namespace cindral::platform
