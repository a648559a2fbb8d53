// Delivery of the process's interrupt (Ctrl-C) and terminate signals to a
// channel, so a command can wind down in order instead of dying at once.
#pragma once

#include <memory>

#include "pkg/core/channel.h"

namespace cindral::platform {

enum class Signal { kInterrupt, kTerminate };

// While it lives, the chosen signals no longer end the process: each arrives on
// C(), a one-slot channel (a signal that finds the slot full is dropped). Only
// one notifier may be active at a time.
class SignalNotifier {
 public:
  virtual ~SignalNotifier() = default;
  virtual std::shared_ptr<core::Channel<Signal>> C() const = 0;
  // Restores the default action of the signals and ends the watcher; repeatable.
  virtual void Stop() = 0;
};

// Registers the interrupt signal and, when asked, the terminate signal. A signal
// whose disposition was inherited as "ignored" is registered all the same.
// Null when the registration failed.
std::unique_ptr<SignalNotifier> NotifySignals(bool interrupt, bool terminate = false);

}  // namespace cindral::platform
