#include <unistd.h>

#include "platform/console.h"

namespace cindral::platform {
namespace {

int Fd(StdStream stream) { return stream == StdStream::kOutput ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool IsTerminal(StdStream stream) { return ::isatty(Fd(stream)) != 0; }

errs::error EnableVirtualTerminalProcessing(StdStream stream, bool /*on*/) {
  // Terminals here always interpret escape sequences; only a redirected stream
  // has no console mode to change.
  if (!IsTerminal(stream)) return errs::New("the handle is not a console");
  return nullptr;
}

bool ConsoleUnderstandsSequences() { return true; }

}  // namespace cindral::platform
