/*
 * Builds errors that remember where they were made. NewAt captures the return addresses above its
 * caller and stores them, with the text and cause, in a StackError held by errs::error.
 * FormatErrorChain follows Unwrap from link to link and prints each StackError's text and stack,
 * ending at the first link that is not a StackError. Capture skips exactly two frames, so it must
 * be called directly from NewAt.
 */
#include "shared/stackerr.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace cindral::errors {
namespace {

// A name that is not a mangled C++ name comes back unchanged, and a null name becomes "unknown".
std::string Demangle(const char* name) {
  if (!name) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

// Not inlined, so the frames to skip are known: this function and NewAt.
[[gnu::noinline]] StackTrace StackTrace::Capture(const std::source_location& origin) {
  // frames[0] is Capture and frames[1] is NewAt, so the first address kept is NewAt's caller,
  // where New, Newf or Wrapf were inlined.
  constexpr int kSkip = 2;
  void* frames[kMaxStackDepth + kSkip];
  int n = ::backtrace(frames, kMaxStackDepth + kSkip);
  StackTrace st;
  st.origin_ = origin;
  for (int i = kSkip; i < n; ++i) st.pcs_.push_back(frames[i]);
  return st;
}

std::string StackTrace::String() const {
  std::string out;
  // The creating frame is known exactly from the call site; outer frames are named
  // from the symbol tables, which carry no line numbers.
  out += gofmt::Sprintf("> %s\t%s:%d\n", origin_.function_name(), origin_.file_name(), origin_.line());
  // Starts at 1 because pcs_[0] is the creating frame, already printed from origin_. dladdr gives
  // no line, so each of these lines shows 0, and a frame it cannot name is shown as its hex
  // address.
  for (std::size_t i = 1; i < pcs_.size(); ++i) {
    Dl_info info{};
    const char* sym = nullptr;
    const char* file = "unknown";
    if (::dladdr(pcs_[i], &info) != 0) {
      sym = info.dli_sname;
      if (info.dli_fname) file = info.dli_fname;
    }
    out += gofmt::Sprintf("> %s\t%s:%d\n", sym ? Demangle(sym) : gofmt::Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(pcs_[i])), file, 0);
  }
  return out;
}

std::string StackError::Text() const {
  if (!cause_) return info_;
  return gofmt::Sprintf("%s: %s", info_, cause_.Text());
}

[[gnu::noinline]] errs::error NewAt(std::string text, errs::error cause, const std::source_location& where) {
  StackTrace st = StackTrace::Capture(where);
  return errs::error(std::make_shared<StackError>(std::move(text), std::move(cause), std::move(st)));
}

std::string FormatErrorChain(const errs::error& err) {
  std::string out;
  std::shared_ptr<const errs::IError> cur = err.ptr();
  // The loop stops at an empty cause or after printing one plain link, so text beneath a plain
  // error is not walked.
  while (cur) {
    if (auto* se = dynamic_cast<const StackError*>(cur.get())) {
      out += gofmt::Sprintf("%s\n%v", se->Info(), se->Stack().String());
      cur = se->Unwrap();
    } else {
      out += cur->Text() + "\n";
      break;
    }
  }
  return out;
}

std::string Format(const errs::error& err, bool plus) { return plus ? FormatErrorChain(err) : err.Text(); }

const errs::error ErrMissing = New("(MISSING)");

}  // namespace cindral::errors
