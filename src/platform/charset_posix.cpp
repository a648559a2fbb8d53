/*
 * Converts text in a named encoding to UTF-8 through the C library's iconv. The label is checked
 * character by character before any descriptor is opened, and Converter owns that descriptor so it
 * is closed on every return path. The output buffer starts at a size estimated from the input and
 * grows whenever iconv reports it full.
 */
#include "platform/charset.h"

#include <iconv.h>

#include <cerrno>

#include "pkg/gofmt/gofmt.h"

namespace cindral::platform {

namespace {

// Owns one conversion descriptor.
class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure with the value -1 cast to iconv_t, so only a descriptor other than
  // that may be used or closed.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

errs::Result<std::string> ToUTF8(std::string_view text, std::string_view label) {
  // A label is a name, never a path or an option list of the converter.
  for (char c : label) {
    // Only letters, digits and "-_.:" pass, so a slash and anything after it never reach
    // iconv_open.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == ':';
    if (!plain) return errs::Fail(errs::New(gofmt::Sprintf("unsupported charset: %q", label)));
  }
  Converter conv{std::string(label)};
  if (label.empty() || !conv.ok()) return errs::Fail(errs::New(gofmt::Sprintf("unsupported charset: %q", label)));
  std::string out;
  // Four output bytes per input byte plus 16; a 3-byte input starts with a 28-byte buffer.
  out.resize(text.size() * 4 + 16);
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    // A full call leaves inLeft at zero and ends the loop.
    if (::iconv(conv.get(), &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1)) continue;
    // Any failure other than a full buffer, including a sequence cut off at the end of the input,
    // refuses the whole text.
    if (errno != E2BIG) return errs::Fail(errs::New(gofmt::Sprintf("invalid %s text", label)));
    // Resizing may move the buffer, so the write position is kept as an offset and rebuilt after
    // the doubling.
    std::size_t used = static_cast<std::size_t>(dst - out.data());
    out.resize(out.size() * 2);
    dst = out.data() + used;
    outLeft = out.size() - used;
  }
  // Trims the buffer to the bytes iconv actually wrote.
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

}  // namespace cindral::platform
