// Console styling, marks, badges, spinners and progress bars. One switch turns
// all styling off: "CI" set to "true" when the helper is built.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace cindral::lumber {
class Logger;
}

namespace cindral::terminal {

// A channel of one slot that a progress bar fills when it finishes.
class Completion {
 public:
  // Puts a value unless the slot is already full.
  void Put();
  bool Has() const;
  // Takes the value, if any.
  bool TryTake();
  // Waits until the slot is full, the timeout passes or stop is requested; true when full.
  bool WaitFor(std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
};
using CompletionPtr = std::shared_ptr<Completion>;

// A bar drawn on standard output and redrawn in place. Maximum -1 makes a
// spinner-style bar for work of unknown length.
class ProgressBar {
 public:
  ProgressBar(int max, std::string description, bool visible, CompletionPtr done);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Add(int n);
  void Set(int value);
  void Describe(std::string description);
  void Render();
  // Fills the bar to its maximum, signals completion and clears its line.
  void Finish();

  int Max() const { return max_; }
  int Current() const;
  bool Finished() const;
  bool Visible() const { return visible_; }
  std::string Description() const;
  // The bar as it would be drawn now (without the carriage return).
  std::string Line() const;

 private:
  friend class TerminalHelper;
  std::string LineLocked() const;
  void DrawLocked(const std::string& text);

  const int max_;
  const bool visible_;
  const CompletionPtr done_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  int current_ = 0;
  bool finished_ = false;
  std::string description_;
  std::size_t drawn_width_ = 0;
  std::jthread ticker_;  // spinner-style bars only; declared last so it stops first
};
using ProgressBarPtr = std::shared_ptr<ProgressBar>;

// A bar and its completion channel, as the bar functions hand them around.
struct Progress {
  ProgressBarPtr bar;
  CompletionPtr done;
};

// A console spinner that redraws its line: the prefix, then the next frame.
class Spinner {
 public:
  explicit Spinner(std::string prefix);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void Start();
  void SetPrefix(std::string prefix);
  // Erases the line, shows the cursor again and prints the final message as given.
  // A spinner that never drew (output not a console) prints nothing.
  void Stop(const std::string& final_message);
  bool Running() const;

 private:
  void Draw(std::size_t frame);

  mutable std::mutex mu_;
  std::string prefix_;
  bool running_ = false;
  bool sequences_ = true;  // erase with sequences rather than blanks
  std::size_t drawn_width_ = 0;
  std::jthread drawer_;
};
using SpinnerPtr = std::shared_ptr<Spinner>;

// One-slot semaphore whose wait ends early when stop is requested.
class SwapSemaphore {
 public:
  // True when the slot was taken; false when stop was requested first.
  bool Acquire(std::stop_token stop);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool taken_ = false;
};

class TerminalHelper {
 public:
  TerminalHelper(lumber::Logger* logger, bool is_ci);

  // The text wrapped in the ANSI attribute and its reset, unless styling is off.
  std::string Colored(const std::string& text, int attribute) const;
  std::string Bold(const std::string& text) const;
  std::string Underline(const std::string& text) const;
  std::string Link(const std::string& text) const;
  std::string Heading(const std::string& text) const;
  std::string TermPre() const;
  std::string Check() const;
  std::string CheckWithBlack() const;
  std::string Cross() const;
  std::string Failure(const std::string& message) const;
  std::string Success(const std::string& message) const;
  // A status badge: known statuses in bright white, or black bold on bright green
  // with highlight; any other status on bright red.
  std::string JobStatus(const std::string& status, bool highlight) const;

  // A started spinner (frame every 500 ms); the flag is not used.
  SpinnerPtr StartSpinner(const std::string& prefix, bool flag) const;
  void UpdateSpinner(const SpinnerPtr& spinner, const std::string& text) const;
  void StopSpinner(const SpinnerPtr& spinner, const std::string& final_message) const;

  // A new bar (hidden in CI or when styling is off) and its completion channel.
  Progress CreateProgress(int max, const std::string& description) const;
  // For max -1 starts a ticker that advances a visible bar every 60 ms until it finishes.
  void StartProgress(const ProgressBarPtr& bar, const CompletionPtr& done, int max) const;
  // Replaces the old bar by a new one under the swap semaphore, printing message
  // above it (logged at info for max -1, else written to standard output). When stop
  // is requested before the semaphore is taken, the old bar is returned unchanged.
  Progress UpdateProgressbar(std::stop_token stop, const Progress& old, int max, int current,
                             const std::string& message, const std::string& description);
  // Draws the bar once more, finishes it and clears its line.
  void StopProgress(const ProgressBarPtr& bar) const;

  // A helper with the same logger and styling off.
  TerminalHelper GetInstanceWithCI() const;

  bool IsCI() const { return isCI_; }

 private:
  lumber::Logger* logger_;
  bool isCI_;
  std::shared_ptr<SwapSemaphore> sem_;
};

TerminalHelper NewTerminalHelper(lumber::Logger* logger);

// Turns on escape-sequence processing of standard output; failure is ignored.
void EnableWindowsColor();

// Whether styling is allowed for the process at this moment (before the CI switch).
bool StylingAllowed();
// Tests only: forces the process-wide styling decision; nullopt restores it.
void OverrideStylingForTesting(std::optional<bool> on);

}  // namespace cindral::terminal
