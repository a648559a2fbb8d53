/*
 * Checks the AES encryption helpers. DeriveKey turns a list of parts into a key, compared against
 * a fixed hex digest. Encrypt seals bytes as nonce, then ciphertext, then tag. A separate opener
 * written directly on OpenSSL's EVP interface with AES-256-GCM reads that layout back, so a round
 * trip does not depend on the package's own decryption. The tests cover the key digest, round
 * trips at several sizes, a fresh nonce per call, refusal of tampered bytes or another key, and
 * refusal of keys of the wrong length.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "pkg/aesencryption/aesencryption.h"

namespace cindral::aesencryption {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so the output is twice the
// input's length; byte 0x1b becomes "1b".
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// An independent opening of the sealed layout (nonce, ciphertext, tag).
bool Open(const std::string& key, const std::string& sealed, std::string& plain) {
  // Input shorter than nonce plus tag cannot be a sealed message. n is the ciphertext length,
  // which is zero for an empty plaintext.
  if (sealed.size() < kNonceSize + kTagSize) return false;
  size_t n = sealed.size() - kNonceSize - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto u = [](const std::string& s, size_t off = 0) { return reinterpret_cast<const unsigned char*>(s.data()) + off; };
  plain.assign(n, '\0');
  int len = 0, tail = 0;
  // The tag is whatever follows nonce and ciphertext, which is the trailing kTagSize bytes.
  std::string tag = sealed.substr(kNonceSize + n);
  // The order matters: pick the cipher, set the 12-byte IV length before giving the key and IV
  // (the IV is the first bytes of sealed), decrypt the body, set the expected 16-byte tag, then
  // finish. Only Final reports whether the tag matched. Update is skipped when n is 0, and any
  // failing step short-circuits to false.
  return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(sealed)) == 1 &&
         (n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                      u(sealed, kNonceSize), static_cast<int>(n)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
}

TEST(AesEncryptionTest, KeyIsSha256OfThePartsJoinedWithBars) {
  // sha256("job-1|alice|k3y|42")
  EXPECT_EQ(Hex(DeriveKey({"job-1", "alice", "k3y", "42"})),
            "1b5fb05b76948c8513b51ce75a56d131f7613a1be1aec66caabe6797856ec84a");
}

TEST(AesEncryptionTest, SealedBytesOpenWithTheKeyAndDifferEachTime) {
  const std::string key = DeriveKey({"job-1", "alice", "k3y", "42"});
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}}) {
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + 3);
    auto a = Encrypt(key, plain);
    auto b = Encrypt(key, plain);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ASSERT_TRUE(b.has_value());
    // The 28 bytes of overhead are the 12-byte nonce plus the 16-byte tag that the opener reads.
    EXPECT_EQ(a->size(), size + 28);
    EXPECT_NE(*a, *b) << "a fresh nonce every time";
    std::string opened;
    ASSERT_TRUE(Open(key, *a, opened)) << size;
    EXPECT_EQ(opened, plain);
  }
}

TEST(AesEncryptionTest, TamperedBytesOrAnotherKeyDoNotOpen) {
  const std::string key = DeriveKey({"job-1", "alice", "k3y", "42"});
  auto sealed = Encrypt(key, "DB_PASS=s3cr3t\n");
  ASSERT_TRUE(sealed.has_value());
  std::string opened;
  std::string flipped = *sealed;
  // For this 15-byte plaintext the sealed text is 12 + 15 + 16 = 43 bytes, and index 15 is
  // ciphertext byte 3. Flipping its low bit must make the tag check in Final fail.
  flipped[15] = static_cast<char>(flipped[15] ^ 1);
  EXPECT_FALSE(Open(key, flipped, opened));
  EXPECT_FALSE(Open(DeriveKey({"job-2", "alice", "k3y", "42"}), *sealed, opened));
}

TEST(AesEncryptionTest, KeyOfWrongLengthIsRefused) {
  // Only one key length passes: 5 bytes fails, and so does 33, one more than the 32 bytes AES-256
  // takes.
  EXPECT_FALSE(Encrypt("short", "x").has_value());
  EXPECT_FALSE(Encrypt(std::string(33, 'k'), "x").has_value());
}

}  // namespace
}  // namespace cindral::aesencryption
