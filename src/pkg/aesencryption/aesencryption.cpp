/*
 * Seals data with AES-256-GCM through OpenSSL and derives keys by hashing. Encrypt writes nonce,
 * ciphertext and tag in place into one preallocated string. Any OpenSSL failure becomes an error
 * carrying the library's oldest queued message. DeriveKey yields the 32 bytes Encrypt requires as
 * a key.
 */
#include "pkg/aesencryption/aesencryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <memory>

namespace cindral::aesencryption {
namespace {

// Deleter so the cipher context is freed on every return path of Encrypt.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

errs::error SslError(std::string_view what) {
  std::string text(what);
  // Only the oldest queued code is reported, and the queue is then emptied so stale codes cannot
  // attach to a later failure.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return errs::New(text);
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string DeriveKey(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The parts are joined with a separator, e.g. {"a","b"} hashes "a|b".
    if (i > 0) joined += '|';
    joined += parts[i];
  }
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(Bytes(joined), joined.size(), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

errs::Result<std::string> Encrypt(std::string_view key, std::string_view plain) {
  if (key.size() != kKeySize) return errs::Fail(errs::New("crypto/aes: invalid key size"));
  // OpenSSL takes lengths as int, so larger input could not be passed in one call.
  if (plain.size() > static_cast<size_t>(INT_MAX)) return errs::Fail(errs::New("crypto/aes: plaintext too large"));
  // Layout is 12 nonce bytes, then the ciphertext, then 16 tag bytes: 5 bytes of plaintext give 33
  // bytes.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return errs::Fail(SslError("reading random nonce failed"));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return errs::Fail(SslError("cipher context"));
  // The cipher is chosen first, then the nonce length is set, and only then are key and nonce
  // supplied; the length must be known before the nonce is given.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1) {
    return errs::Fail(SslError("cipher set-up failed"));
  }
  int len = 0;
  auto* body = nonce + kNonceSize;
  // Skipped for empty input, leaving len at 0 so the final step and the tag write directly after
  // the nonce.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
    return errs::Fail(SslError("encryption failed"));
  }
  int tail = 0;
  // GCM adds no padding, so the ciphertext is exactly plain.size() bytes and the tag follows at
  // body + plain.size().
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1) return errs::Fail(SslError("encryption failed"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plain.size()) != 1) {
    return errs::Fail(SslError("reading the tag failed"));
  }
  return out;
}

}  // namespace cindral::aesencryption
