// Errors that carry a text, an optional cause and the call stack of the place that
// created them; "%+v" of one lists the whole cause chain with stacks.
#pragma once

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::errors {

inline constexpr int kMaxStackDepth = 16;

// A format text that remembers where it was written.
struct FormatAt {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& s, std::source_location loc = std::source_location::current()) : text(s), where(loc) {}
};

// Return addresses of the creating call chain, creating code first.
class StackTrace {
 public:
  static StackTrace Capture(const std::source_location& origin);
  // One line per frame: "> function\tfile:line\n".
  std::string String() const;
  std::size_t Depth() const { return pcs_.size(); }

 private:
  std::vector<void*> pcs_;
  std::source_location origin_;
};

class StackError : public errs::IError {
 public:
  StackError(std::string info, errs::error cause, StackTrace stack)
      : info_(std::move(info)), cause_(std::move(cause)), stack_(std::move(stack)) {}
  // The text, then ": " and the cause's text when there is a cause.
  std::string Text() const override;
  std::shared_ptr<const errs::IError> Unwrap() const override { return cause_.ptr(); }
  const std::string& Info() const { return info_; }
  const StackTrace& Stack() const { return stack_; }

 private:
  std::string info_;
  errs::error cause_;
  StackTrace stack_;
};

errs::error NewAt(std::string text, errs::error cause, const std::source_location& where);

// A stack-traced error with a fixed text (used for package-level values).
[[gnu::always_inline]] inline errs::error New(std::string text, std::source_location where = std::source_location::current()) {
  return NewAt(std::move(text), nullptr, where);
}

// A stack-traced error with the formatted text and no cause.
// Always inlined, so the first captured frame is the caller.
template <class... A>
[[gnu::always_inline]] inline errs::error Newf(FormatAt format, const A&... args) {
  return NewAt(gofmt::Sprintf(format.text, args...), nullptr, format.where);
}

// A stack-traced error with the formatted text and the given cause.
template <class... A>
[[gnu::always_inline]] inline errs::error Wrapf(errs::error cause, FormatAt format, const A&... args) {
  return NewAt(gofmt::Sprintf(format.text, args...), std::move(cause), format.where);
}

// The printed form of err for the verb v: with plus, FormatErrorChain; else its text.
std::string Format(const errs::error& err, bool plus);
// Each stack-traced link's text and stack, then the first plain cause's text and a line break.
std::string FormatErrorChain(const errs::error& err);

// The value of a key that has no value, created at process start.
extern const errs::error ErrMissing;

}  // namespace cindral::errors
