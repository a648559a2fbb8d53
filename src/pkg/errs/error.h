// The error value every package returns: a shared, immutable error object or
// nothing. Errors are compared by identity (the fixed values) or by walking the
// cause chain, and each kind prints through Text().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace cindral::errs {

class IError {
 public:
  virtual ~IError() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or null.
  virtual std::shared_ptr<const IError> Unwrap() const { return nullptr; }
};

// A nullable handle to an error; a default-built one means "no error".
class error {
 public:
  error() = default;
  error(std::nullptr_t) {}
  error(std::shared_ptr<const IError> p) : p_(std::move(p)) {}
  template <class E>
    requires(std::is_base_of_v<IError, std::decay_t<E>> && !std::is_same_v<std::decay_t<E>, error>)
  error(E&& e) : p_(std::make_shared<std::decay_t<E>>(std::forward<E>(e))) {}

  explicit operator bool() const { return static_cast<bool>(p_); }
  std::string Text() const { return p_ ? p_->Text() : "<nil>"; }
  const IError* get() const { return p_.get(); }
  const std::shared_ptr<const IError>& ptr() const { return p_; }
  // Identity: the same error object, as for the package-level values.
  friend bool operator==(const error& a, const error& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<const IError> p_;
};

template <class T>
using Result = std::expected<T, error>;

inline std::unexpected<error> Fail(error e) { return std::unexpected<error>(std::move(e)); }

// A plain error with a fixed text.
class Error : public IError {
 public:
  explicit Error(std::string message) : Message(std::move(message)) {}
  std::string Text() const override { return Message; }
  std::string Message;
};

// A text that keeps another error as its cause (the %w form).
class WrappedError : public IError {
 public:
  WrappedError(std::string text, error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::shared_ptr<const IError> Unwrap() const override { return cause_.ptr(); }

 private:
  std::string text_;
  error cause_;
};

// A new plain error with the given text.
inline error New(std::string text) { return error(std::make_shared<Error>(std::move(text))); }
// text wraps cause: cause stays reachable for Is and As.
inline error Wrap(std::string text, error cause) {
  return error(std::make_shared<WrappedError>(std::move(text), std::move(cause)));
}

// True when target is err itself or any cause in its chain (identity).
bool Is(const error& err, const error& target);

// The first error in the chain of dynamic type E, or null.
template <class E>
const E* As(const error& err) {
  std::shared_ptr<const IError> cur = err.ptr();
  while (cur) {
    if (auto* e = dynamic_cast<const E*>(cur.get())) return e;
    cur = cur->Unwrap();
  }
  return nullptr;
}

}  // namespace cindral::errs
