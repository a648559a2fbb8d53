// The one way the program starts a thread. The system may refuse a new
// thread (the address space is short of room for its stack, or a
// container's process limit is reached): that is a failure of the piece of
// work that wanted the thread, returned to it as an error, never the end of
// the process. Every thread of the program is started here, so that no
// start is left without an answer to that failure.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/errs/error.h"

namespace cindral::core {

// "cannot start a thread for <what>: <reason>"; the text of a refused start.
errs::error ThreadStartFailure(std::string_view what, std::string_view reason);

// Starts fn (which may take a std::stop_token first, as std::jthread
// allows) on a new thread. what names the work in the error, as in
// "cannot start a thread for the event stream: Resource temporarily
// unavailable". On failure fn was never run; what it captured is destroyed.
template <class F>
errs::Result<std::jthread> StartThread(std::string_view what, F&& fn) noexcept {
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    try {
      return errs::Fail(ThreadStartFailure(what, e.code().message()));
    } catch (...) {
    }
  } catch (...) {
  }
  // No memory even for the error's text: the one prebuilt error.
  return errs::Fail(ThreadStartFailure({}, {}));
}

}  // namespace cindral::core
