// Key derivation and sealing of the job secrets file that travels inside the
// project archive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::aesencryption {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// SHA-256 of the parts joined with "|": 32 key bytes.
std::string DeriveKey(const std::vector<std::string>& parts);

// AES-256-GCM under key (32 bytes) with a fresh random 12-byte nonce and no
// additional data: nonce, ciphertext, 16-byte tag (plain.size() + 28 bytes).
errs::Result<std::string> Encrypt(std::string_view key, std::string_view plain);

}  // namespace cindral::aesencryption
