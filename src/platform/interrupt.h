// Watching for the interrupt signal (Ctrl-C) without ending the process.
#pragma once

#include <functional>
#include <memory>

#include "pkg/errs/error.h"

namespace cindral::platform {

// While alive, each interrupt calls on_interrupt on a thread of the watch
// instead of ending the process; the terminate signal is left alone. Ending
// the watch restores what the interrupt did before. One watch at a time.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
};

errs::Result<std::unique_ptr<InterruptWatch>> WatchInterrupt(std::function<void()> on_interrupt);

}  // namespace cindral::platform
