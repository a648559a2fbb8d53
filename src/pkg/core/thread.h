// The one way the program starts a thread. The system may refuse a new
// thread (the address space is short of room for its stack, or a
// container's process limit is reached): that is a failure of the piece of
// work that wanted the thread, returned to it as an error, never the end of
// the process. Every thread of the program is started here, so that no
// start is left without an answer to that failure.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/errs/error.h"

namespace cindral::core {

// A refused start, told apart from other failures wherever it is kept as a
// cause: a run that ends for want of a thread aborts the job it made.
class ThreadStartError : public errs::Error {
 public:
  using errs::Error::Error;
};

inline bool IsThreadStartFailure(const errs::error& err) { return errs::As<ThreadStartError>(err) != nullptr; }

// Made when the program loads: a start refused for want of memory may leave
// none for the text of its error.
inline const errs::error kThreadStartOutOfMemory =
    errs::error(std::make_shared<ThreadStartError>("cannot start a thread: out of memory"));

// "cannot start a thread for <what>: <reason>"; the text of a refused start.
// Inline, so that programs that use the header alone (the test stand-ins)
// need no library for it.
inline errs::error ThreadStartFailure(std::string_view what, std::string_view reason) {
  if (what.empty() && reason.empty()) return kThreadStartOutOfMemory;
  try {
    std::string text = "cannot start a thread";
    if (!what.empty()) text.append(" for ").append(what);
    if (!reason.empty()) text.append(": ").append(reason);
    return errs::error(std::make_shared<ThreadStartError>(std::move(text)));
  } catch (...) {
    return kThreadStartOutOfMemory;
  }
}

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
