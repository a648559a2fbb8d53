/*
 * Encodes bytes as padded base64 with EVP_EncodeBlock, sizing the buffer for the output and its
 * trailing NUL, then trimming to the returned length.
 */
#include "pkg/utils/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace cindral::utils {

std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

}  // namespace cindral::utils
