// The console facts terminal output depends on. On Windows these are console-mode
// calls; elsewhere a terminal is taken to understand escape sequences.
#pragma once

#include "pkg/errs/error.h"

namespace cindral::platform {

enum class StdStream { kOutput, kError };

// True when the stream is a console or terminal (not a file or pipe).
bool IsTerminal(StdStream stream);

// Turns escape-sequence processing of the console on or off. Fails, changing
// nothing, when the stream is not a console (for example when redirected).
errs::error EnableVirtualTerminalProcessing(StdStream stream, bool on);

// True when the console draws escape sequences itself without further set-up
// (spinners then keep colours and the cursor as they are).
bool ConsoleUnderstandsSequences();

}  // namespace cindral::platform
