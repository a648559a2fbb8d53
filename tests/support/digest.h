// SHA-256 digests in tests: the raw bytes, as signatures are made over them,
// and lower-case hex, as digest files publish them.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace cindral::testsupport {

inline std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string Sha256Hex(const std::string& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : Sha256(data)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return hex;
}

}  // namespace cindral::testsupport
