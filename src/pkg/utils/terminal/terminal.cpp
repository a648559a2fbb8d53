/*
 * Console output helpers: styled text, a spinner and progress bars that redraw one live line, and
 * a helper that swaps one bar for the next. Whether styling is used comes from StylingAllowed,
 * which weighs a test override, a choice fixed at process start, a flag a spinner may set, and
 * NO_COLOR; TerminalHelper also drops styling in CI. Live lines go through console::DrawLive and
 * console::EndLive keyed by the drawing object's address, and text passes the secrets manager's
 * Mask first. Spinners and indeterminate bars animate on their own threads, which their owners
 * stop and join before teardown.
 */
#include "pkg/utils/terminal/terminal.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/core/thread.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/terminal/table.h"
#include "platform/console.h"
#include "shared/console.h"
#include "shared/secrets.h"
#include "platform/environment.h"

namespace cindral::terminal {
namespace {

// Shared by the spinner, one frame per 500 ms, and by the indeterminate bar, one frame per 100 ms
// of elapsed time.
constexpr std::array<const char*, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr int kBarCells = 40;
constexpr auto kSpinnerFrameTime = std::chrono::milliseconds(500);
// Pause between the ticks that advance an indeterminate bar.
constexpr auto kTickerStep = std::chrono::milliseconds(60);

bool EnvTrue(const char* name) {
  return platform::GetenvOr(name) == "true";
}

bool EnvNonEmpty(const char* name) {
  return !platform::GetenvOr(name).empty();
}

// Decided once, when the process starts: NO_COLOR set, TERM "dumb", or standard
// output not a terminal turn styling off for good.
bool StylingOffAtStart() {
  // A function-local static, so the environment and the terminal check are read once; later
  // changes to TERM or standard output make no difference.
  static const bool off = [] {
    if (EnvNonEmpty("NO_COLOR")) return true;
    if (platform::GetenvOr("TERM") == "dumb") return true;
    return !platform::IsTerminal(platform::StdStream::kOutput);
  }();
  return off;
}
// Forces that single evaluation during static initialisation rather than at the first styling
// question.
[[maybe_unused]] const bool kDecidedAtStart = StylingOffAtStart();

// Set when a spinner starts on a console that cannot draw sequences by itself.
std::atomic<bool> g_colours_off_by_spinner{false};
std::atomic<int> g_override{-1};  // -1 none, 0 off, 1 on

// Plain text on standard output, never with a registered secret in it.
void Out(const std::string& text) { (void)console::Write(stdout, secrets::GetManager().Mask(text)); }

std::string Style(const std::string& text, int attribute, int reset) {
  return "\x1b[" + std::to_string(attribute) + "m" + text + "\x1b[" + std::to_string(reset) + "m";
}

// Columns a text takes on the console.
std::size_t Width(const std::string& s) { return DisplayWidth(s); }

// Carriage return, blanks over width columns, carriage return again: wipes what a live line drew
// and leaves the cursor at its start.
std::string Blank(std::size_t width) { return "\r" + std::string(width, ' ') + "\r"; }

// Draws owner's live line: the text from the line's start, padded over what
// was drawn before.
void DrawLive(const void* owner, const std::string& text, std::size_t width, std::size_t& drawn_width) {
  // drawn_width only grows, so a shorter text is padded over the widest text drawn so far: after
  // 30 columns a 20-column text gets 10 blanks. A blank of that full width is passed along with
  // the masked text.
  std::string out = "\r" + text;
  if (width < drawn_width) out += std::string(drawn_width - width, ' ');
  drawn_width = std::max(width, drawn_width);
  console::DrawLive(owner, secrets::GetManager().Mask(out), Blank(drawn_width));
}

}  // namespace

bool StylingAllowed() {
  int forced = g_override.load();
  // A test override wins; otherwise the start-time decision or a spinner's flag turn styling off,
  // and NO_COLOR is read again on every call, so setting it later still takes effect.
  if (forced >= 0) return forced == 1;
  if (StylingOffAtStart() || g_colours_off_by_spinner.load()) return false;
  return !EnvNonEmpty("NO_COLOR");
}

void OverrideStylingForTesting(std::optional<bool> on) { g_override.store(on ? (*on ? 1 : 0) : -1); }

// ---- Completion

void Completion::Put() {
  {
    // full_ stays set until TryTake clears it, so a Put before anyone waits is not lost; waiters
    // are woken after the lock is released.
    std::lock_guard lock(mu_);
    full_ = true;
  }
  cv_.notify_all();
}

bool Completion::Has() const {
  std::lock_guard lock(mu_);
  return full_;
}

bool Completion::TryTake() {
  std::lock_guard lock(mu_);
  bool was = full_;
  full_ = false;
  return was;
}

bool Completion::WaitFor(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // True once Put has been called, false when the timeout passes or stop is requested first.
  return cv_.wait_for(lock, stop, timeout, [&] { return full_; });
}

// ---- ProgressBar

ProgressBar::ProgressBar(int max, std::string description, bool visible, CompletionPtr done)
    : max_(max),
      visible_(visible),
      done_(std::move(done)),
      started_(std::chrono::steady_clock::now()),
      description_(std::move(description)) {}

ProgressBar::~ProgressBar() {
  // The ticker calls Add through a raw pointer, so it is stopped and joined before any member it
  // touches is destroyed.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  // A bar dropped unfinished leaves the console's live line.
  if (visible_ && drawn_width_ > 0 && !finished_) console::EndLive(this, "");
}

int ProgressBar::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool ProgressBar::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::string ProgressBar::Description() const {
  std::lock_guard lock(mu_);
  return description_;
}

std::string ProgressBar::Line() const {
  std::lock_guard lock(mu_);
  return LineLocked();
}

std::string ProgressBar::LineLocked() const {
  if (max_ == -1) {
    auto elapsed = std::chrono::steady_clock::now() - started_;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // For max_ -1 the line shows a frame picked from elapsed time plus whole seconds: 2350 ms
    // gives frame 3 and "[2s]".
    return gofmt::Sprintf("%s %s [%ds]", kFrames[static_cast<std::size_t>(ms / 100) % kFrames.size()],
                          description_, ms / 1000);
  }
  // Products are taken in 64 bits before dividing: 30 of 120 gives 25% and 10 of 40 cells; max_ 0
  // shows 100% and a full bar.
  int percent = max_ > 0 ? static_cast<int>(100LL * current_ / max_) : 100;
  int filled = max_ > 0 ? static_cast<int>(static_cast<long long>(kBarCells) * current_ / max_) : kBarCells;
  std::string cells;
  for (int i = 0; i < kBarCells; ++i) cells += i < filled ? "█" : " ";
  return gofmt::Sprintf("%s %4d%% |%s|", description_, percent, cells);
}

void ProgressBar::DrawLocked(const std::string& text) {
  if (!visible_) return;
  DrawLive(this, text, Width(text), drawn_width_);
}

void ProgressBar::Add(int n) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  current_ += n;
  // Only a bar with a known maximum is clamped; for max_ -1 current_ just counts ticks and is not
  // shown.
  if (max_ >= 0 && current_ > max_) current_ = max_;
  DrawLocked(LineLocked());
}

void ProgressBar::Set(int value) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  current_ = max_ >= 0 && value > max_ ? max_ : value;
  DrawLocked(LineLocked());
}

void ProgressBar::Describe(std::string description) {
  std::lock_guard lock(mu_);
  description_ = std::move(description);
  if (!finished_) DrawLocked(LineLocked());
}

void ProgressBar::Render() {
  std::lock_guard lock(mu_);
  if (!finished_) DrawLocked(LineLocked());
}

void ProgressBar::Finish() {
  {
    std::lock_guard lock(mu_);
    // A finished bar ignores Add and Set, and a second Finish does nothing.
    if (finished_) return;
    if (max_ >= 0) current_ = max_;
    finished_ = true;
    // The live line is ended only if something was drawn, so a hidden bar never touches the
    // console.
    if (visible_ && drawn_width_ > 0) console::EndLive(this, "");
  }
  // Signalled whether or not the bar is visible, so a hidden bar's ticker ends too.
  if (done_) done_->Put();
}

// ---- Spinner

Spinner::Spinner(std::string prefix) : prefix_(std::move(prefix)) {}

Spinner::~Spinner() {
  drawer_.request_stop();
  if (drawer_.joinable()) drawer_.join();
  std::lock_guard lock(mu_);
  if (running_) console::EndLive(this, "");  // never stopped: its line goes
}

bool Spinner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Spinner::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Spinner::Draw(std::size_t frame) {
  std::lock_guard lock(mu_);
  if (!running_) return;
  // The frame is drawn in white (37) when styling is allowed; the width passed counts the prefix
  // plus one column for the frame, since escape sequences take none.
  std::string text = prefix_ + (StylingAllowed() ? Style(kFrames[frame % kFrames.size()], 37, 0)
                                                 : std::string(kFrames[frame % kFrames.size()]));
  DrawLive(this, text, Width(prefix_) + 1, drawn_width_);
}

void Spinner::Start() {
  // Nothing is drawn on a file or pipe.
  if (!platform::IsTerminal(platform::StdStream::kOutput)) return;
  {
    std::lock_guard lock(mu_);
    // A second Start on a running spinner does nothing.
    if (running_) return;
    running_ = true;
    sequences_ = platform::ConsoleUnderstandsSequences();
  }
  if (!sequences_) {
    // An old console would print the sequences as text while the spinner redraws.
    g_colours_off_by_spinner.store(true);
    // Hides the cursor while frames turn; Stop shows it again. Nothing here clears the colour
    // flag, so styling stays off for the rest of the process.
    Out("\x1b[?25l");
  }
  auto drawer = core::StartThread("the spinner", [this](std::stop_token stop) {
    // m and cv exist only to sleep interruptibly: the predicate is never true, so each wait lasts
    // a full frame unless stop is requested, which ends it at once.
    std::mutex m;
    std::condition_variable_any cv;
    for (std::size_t frame = 0; !stop.stop_requested(); ++frame) {
      Draw(frame);
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, kSpinnerFrameTime, [] { return false; });
    }
  });
  // Without a thread to turn it the spinner stands still.
  if (drawer) drawer_ = std::move(*drawer);
  else Draw(0);
}

void Spinner::Stop(const std::string& final_message) {
  // The drawer is joined before mu_ is taken, because Draw takes mu_ and joining while holding it
  // would wait forever.
  drawer_.request_stop();
  if (drawer_.joinable()) drawer_.join();
  std::lock_guard lock(mu_);
  if (!running_) return;
  running_ = false;
  const std::string final_text = secrets::GetManager().Mask(final_message);
  if (sequences_) {
    // ESC [2K erases the whole line before the final text takes the spinner's place.
    console::EndLive(this, "\r\x1b[2K" + final_text);
  } else {
    console::EndLive(this, Blank(drawn_width_) + "\x1b[?25h" + final_text);
  }
}

// ---- SwapSemaphore

bool SwapSemaphore::Acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Waits until the semaphore is free; false when stop is requested first, leaving it untaken.
  if (!cv_.wait(lock, stop, [&] { return !taken_; })) return false;
  taken_ = true;
  return true;
}

void SwapSemaphore::Release() {
  {
    std::lock_guard lock(mu_);
    taken_ = false;
  }
  cv_.notify_one();
}

// ---- TerminalHelper

TerminalHelper::TerminalHelper(lumber::Logger* logger, bool is_ci)
    : logger_(logger), isCI_(is_ci), sem_(std::make_shared<SwapSemaphore>()) {}

TerminalHelper NewTerminalHelper(lumber::Logger* logger) {
  bool is_ci = EnvTrue("CI");
  // Turns on escape-sequence processing for standard output; the result is ignored.
  EnableWindowsColor();
  return TerminalHelper(logger, is_ci);
}

void EnableWindowsColor() { (void)platform::EnableVirtualTerminalProcessing(platform::StdStream::kOutput, true); }

TerminalHelper TerminalHelper::GetInstanceWithCI() const {
  // The new helper picks up isCI_ from CI set for the call; CI is then written back as "true" when
  // it was, otherwise as "false".
  bool was = EnvTrue("CI");
  platform::Setenv("CI", "true");
  TerminalHelper helper = NewTerminalHelper(logger_);
  platform::Setenv("CI", was ? "true" : "false");
  return helper;
}

std::string TerminalHelper::Colored(const std::string& text, int attribute) const {
  if (isCI_ || !StylingAllowed()) return text;
  return Style(text, attribute, 0);
}

std::string TerminalHelper::Bold(const std::string& text) const {
  if (isCI_ || !StylingAllowed()) return text;
  return Style(text, 1, 22);
}

std::string TerminalHelper::Underline(const std::string& text) const {
  if (isCI_ || !StylingAllowed()) return text;
  return Style(text, 4, 24);
}

std::string TerminalHelper::Link(const std::string& text) const { return Underline(Colored(text, 34)); }

std::string TerminalHelper::Heading(const std::string& text) const { return Underline(Bold(Colored(text, 97))); }

std::string TerminalHelper::TermPre() const { return Colored(">", 97); }

std::string TerminalHelper::Check() const { return Colored("✔", 32); }

std::string TerminalHelper::CheckWithBlack() const { return Colored("✔", 30); }

std::string TerminalHelper::Cross() const { return Colored("x", 91); }

std::string TerminalHelper::Failure(const std::string& message) const {
  return Colored(Cross() + " " + message, 91);
}

std::string TerminalHelper::Success(const std::string& message) const {
  return Colored(Check() + " " + message, 91);
}

std::string TerminalHelper::JobStatus(const std::string& status, bool highlight) const {
  std::string upper = status;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kKnown = {"COMPLETED", "INITIATED", "RUNNING",
                                                             "SKIPPED",   "IGNORED",   "PASSED"};
  bool known = false;
  for (auto k : kKnown) known = known || upper == k;
  // An unknown status is shown on a bright red background (101) with a blank on each side.
  if (!known) return Colored(" " + upper + " ", 101);
  // SKIPPED is shown as PARTIALLY COMPLETED in both the plain and the highlighted form.
  std::string badge = upper == "SKIPPED" ? "PARTIALLY COMPLETED" : upper;
  // Highlighted: black text, bold, on a bright green background (102).
  if (highlight) return Colored(Bold(Colored(" " + badge + " ", 30)), 102);
  return Colored(badge, 97);
}

SpinnerPtr TerminalHelper::StartSpinner(const std::string& prefix, bool /*flag*/) const {
  auto spinner = std::make_shared<Spinner>(prefix);
  spinner->Start();
  return spinner;
}

void TerminalHelper::UpdateSpinner(const SpinnerPtr& spinner, const std::string& text) const {
  if (spinner) spinner->SetPrefix(text);
}

void TerminalHelper::StopSpinner(const SpinnerPtr& spinner, const std::string& final_message) const {
  if (spinner) spinner->Stop(final_message);
}

Progress TerminalHelper::CreateProgress(int max, const std::string& description) const {
  auto done = std::make_shared<Completion>();
  // Visibility is fixed when the bar is made; a bar made in CI or with styling off never draws.
  bool visible = !isCI_ && StylingAllowed();
  return Progress{std::make_shared<ProgressBar>(max, description, visible, done), done};
}

void TerminalHelper::StartProgress(const ProgressBarPtr& bar, const CompletionPtr& done, int max) const {
  // A hidden bar has nothing to animate: no thread for it (a job of many
  // stages makes a bar per stage line).
  if (max != -1 || !bar || !done || !bar->Visible()) return;
  ProgressBar* raw = bar.get();  // the bar owns the ticker and joins it when destroyed
  // The ticker adds one every 60 ms until the bar finishes, stop is requested, or Finish's Put on
  // done wakes it early.
  auto ticker = core::StartThread("the progress bar", [raw, done](std::stop_token stop) {
    while (!stop.stop_requested() && !raw->Finished()) {
      raw->Add(1);
      if (done->WaitFor(kTickerStep, stop)) break;
    }
  });
  // Without a thread to move it the bar stands still.
  if (ticker) bar->ticker_ = std::move(*ticker);
}

void TerminalHelper::StopProgress(const ProgressBarPtr& bar) const {
  if (!bar) return;
  // Draws the bar's current state once more before Finish ends its live line.
  bar->Render();
  bar->Finish();
}

Progress TerminalHelper::UpdateProgressbar(std::stop_token stop, const Progress& old, int max, int current,
                                           const std::string& message, const std::string& description) {
  // A cancelled run must not swap bars without holding the semaphore.
  if (!sem_->Acquire(stop)) return old;
  // The old bar's line is ended before the new bar first draws.
  StopProgress(old.bar);
  Progress next;
  if (max == -1) {
    if (logger_) logger_->Infof("%s", message + "\n");
    next = CreateProgress(-1, description);
    next.bar->Describe(description);
    // No clamp applies to an indeterminate bar, so after Add(10) the Set leaves current_ at
    // current.
    next.bar->Add(10);
    next.bar->Set(current);
    StartProgress(next.bar, next.done, -1);
  } else {
    // Straight to the console, but still never with a registered secret in it.
    Out(message + "\n");
    next = CreateProgress(max, description);
    // Set clamps current to max for a determinate bar.
    next.bar->Set(current);
    next.bar->Describe(description);
  }
  sem_->Release();
  return next;
}

}  // namespace cindral::terminal
