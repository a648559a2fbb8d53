#include "pkg/utils/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

namespace cindral::utils {

errs::Result<std::string> NewRandomUUID() {
  uuid_t bytes;
  // libuuid's own generator cannot report a failing random source, so the
  // bits come from OpenSSL, which can.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256] = "no detail";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    return errs::Fail(errs::New(std::string("unable to generate a random UUID: ") + reason));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

}  // namespace cindral::utils
