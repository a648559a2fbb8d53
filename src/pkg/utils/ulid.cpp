#include "pkg/utils/ulid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace cindral::utils {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The last id's time and randomness: a second id in the same millisecond
// increments the randomness instead of drawing new bits, keeping the order.
struct Monotonic {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::array<unsigned char, 10> last_rand{};
};

Monotonic& State() {
  static Monotonic m;
  return m;
}

void Increment(std::array<unsigned char, 10>& r) {
  for (int i = 9; i >= 0; --i) {
    if (++r[static_cast<std::size_t>(i)] != 0) return;
  }
}

std::string Encode(std::uint64_t ms, const std::array<unsigned char, 10>& rand) {
  // 128 bits: 48 of time, 80 of randomness, written as 26 groups of 5 bits
  // (the first group holds only 3).
  std::array<unsigned char, 16> bytes{};
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  for (std::size_t i = 0; i < 10; ++i) bytes[6 + i] = rand[i];
  std::string out(26, '0');
  for (int c = 0; c < 26; ++c) {
    // Bit offset of this character's lowest bit, counting from the end.
    const int shift = (25 - c) * 5;
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) {
      const int bit = shift + b;
      if (bit >= 128) continue;
      const unsigned char byte = bytes[static_cast<std::size_t>(15 - bit / 8)];
      v |= static_cast<unsigned>((byte >> (bit % 8)) & 1u) << b;
    }
    out[static_cast<std::size_t>(c)] = kCrockford[v];
  }
  return out;
}

}  // namespace

std::string NewULIDAt(std::chrono::system_clock::time_point t) {
  const auto ms = static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) &
                  ((std::uint64_t{1} << 48) - 1);
  auto& st = State();
  std::lock_guard lock(st.mu);
  if (ms == st.last_ms) {
    Increment(st.last_rand);
  } else {
    if (RAND_bytes(st.last_rand.data(), static_cast<int>(st.last_rand.size())) != 1) {
      std::abort();  // the system's random source failed
    }
    st.last_ms = ms;
  }
  return Encode(ms, st.last_rand);
}

std::string NewULID() { return NewULIDAt(std::chrono::system_clock::now()); }

const std::string& TraceID() {
  static const std::string id = NewULID();
  return id;
}

}  // namespace cindral::utils
