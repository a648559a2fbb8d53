// Standard output and standard error share one console, and on it at most one
// live line: a spinner or a progress bar that redraws itself in place. Every
// write to either stream goes through here under one lock, so a live line is
// cleared before any other text and drawn again after it: no text is ever
// joined to a frame.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::console {

// Writes text to stream (standard output or error) and flushes it. A live line
// shown on the console is cleared first; when the text ends a line, the live
// line is drawn again below it.
errs::error Write(std::FILE* stream, std::string_view text);
// The same for a standard stream object (std::cout, std::cerr).
errs::error Write(std::ostream& stream, std::string_view text);

// Draws owner's live line on standard output: text draws it from the line's
// start, clear erases it. The owner takes the one live slot.
void DrawLive(const void* owner, const std::string& text, const std::string& clear);

// When owner holds the live slot: erases its line and gives the slot up.
// Then writes final_text (as it is) to standard output.
void EndLive(const void* owner, std::string_view final_text);

}  // namespace cindral::console
