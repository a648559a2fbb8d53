// A secrets::Writer that keeps everything written to it, for checking what a
// logger or masker let through.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "shared/secrets.h"

namespace cindral::testsupport {

class CaptureWriter : public secrets::Writer {
 public:
  errs::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace cindral::testsupport
