// Console styling, marks, badges, spinners and progress bars. One switch turns
// all styling off: "CI" set to "true" when the helper is built.
#pragma once

#include <string>

namespace cindral::lumber {
class Logger;
}

namespace cindral::terminal {

class TerminalHelper {
 public:
  explicit TerminalHelper(lumber::Logger* logger, bool is_ci) : logger_(logger), isCI_(is_ci) {}

  // The text wrapped in the ANSI attribute and its reset, unless styling is off.
  std::string Colored(const std::string& text, int attribute) const;
  std::string Bold(const std::string& text) const;
  std::string Underline(const std::string& text) const;

  bool IsCI() const { return isCI_; }

 private:
  lumber::Logger* logger_;
  bool isCI_;
};

TerminalHelper NewTerminalHelper(lumber::Logger* logger);

}  // namespace cindral::terminal
