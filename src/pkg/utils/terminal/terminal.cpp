#include "pkg/utils/terminal/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cindral::terminal {
namespace {

// Styling is off for the whole process when NO_COLOR is set, TERM is "dumb" or
// standard output is not a terminal.
bool StylingOffAtStart() {
  static const bool off = [] {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return true;
    const char* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0) return true;
    return isatty(STDOUT_FILENO) == 0;
  }();
  return off;
}

std::string Style(const std::string& text, int attribute, int reset) {
  return "\x1b[" + std::to_string(attribute) + "m" + text + "\x1b[" + std::to_string(reset) + "m";
}

}  // namespace

TerminalHelper NewTerminalHelper(lumber::Logger* logger) {
  const char* ci = std::getenv("CI");
  return TerminalHelper(logger, ci && std::strcmp(ci, "true") == 0);
}

std::string TerminalHelper::Colored(const std::string& text, int attribute) const {
  if (isCI_ || StylingOffAtStart()) return text;
  return Style(text, attribute, 0);
}

std::string TerminalHelper::Bold(const std::string& text) const {
  if (isCI_ || StylingOffAtStart()) return text;
  return Style(text, 1, 22);
}

std::string TerminalHelper::Underline(const std::string& text) const {
  if (isCI_ || StylingOffAtStart()) return text;
  return Style(text, 4, 24);
}

}  // namespace cindral::terminal
