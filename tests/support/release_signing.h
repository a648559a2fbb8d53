// Signs test releases the way the release pipeline does: Ed25519 over the
// SHA-256 digest of the file, with the test key in tests/fixtures/update.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/digest.h"

namespace cindral::testsupport {

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The 64-byte signature of digest under the test release key.
inline std::string SignDigest(const std::string& digest) {
  std::string pem = ReadFileBytes(std::string(CINDRAL_FIXTURES) + "/update/release_test.key");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  sig.resize(len);
  return sig;
}

inline std::string SignRelease(const std::string& content) { return SignDigest(Sha256(content)); }

}  // namespace cindral::testsupport
