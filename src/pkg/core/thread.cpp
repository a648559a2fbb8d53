#include "pkg/core/thread.h"

namespace cindral::core {
namespace {

// Made when the program loads: a start refused for want of memory may leave
// none for the text of its error.
const errs::error kThreadStartOutOfMemory = errs::New("cannot start a thread: out of memory");

}  // namespace

errs::error ThreadStartFailure(std::string_view what, std::string_view reason) {
  if (what.empty() && reason.empty()) return kThreadStartOutOfMemory;
  try {
    std::string text = "cannot start a thread";
    if (!what.empty()) text.append(" for ").append(what);
    if (!reason.empty()) text.append(": ").append(reason);
    return errs::New(std::move(text));
  } catch (...) {
    return kThreadStartOutOfMemory;
  }
}

}  // namespace cindral::core
