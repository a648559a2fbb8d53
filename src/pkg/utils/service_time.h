// Points in time and durations as the service sends them. The zero time
// (0001-01-01T00:00:00Z, also what a JSON null or a missing member gives) is
// kept apart from every real time, and differences never overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cindral::utils {

// Signed nanoseconds.
using Duration = std::int64_t;

// The duration's text: "0s", "1.5µs", "250ms", "1.5s", "2m3.4s", "1h0m0s".
std::string DurationString(Duration d);

class ServiceTime {
 public:
  ServiceTime() = default;  // the zero time

  // RFC 3339 with an optional fraction (up to nine digits) and a "Z" or
  // ±hh:mm offset; nothing for any other text.
  static std::optional<ServiceTime> Parse(std::string_view text);
  static ServiceTime FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset_sec = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  bool After(const ServiceTime& o) const { return sec_ > o.sec_ || (sec_ == o.sec_ && nsec_ > o.nsec_); }
  bool operator==(const ServiceTime& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // RFC 3339 with as many fraction digits as needed (none for whole seconds),
  // "Z" for UTC, the time's own offset otherwise.
  std::string RFC3339Nano() const;
  // The default text: 2006-01-02 15:04:05.5 +0000 UTC.
  std::string String() const;

  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::int32_t Offset() const { return offset_; }

  // this - o, clamped to the range of Duration; 0 when either is the zero
  // time, so an unset end time never gives a huge negative figure.
  Duration Sub(const ServiceTime& o) const;

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;  // seconds east of UTC, for printing only
};

}  // namespace cindral::utils
