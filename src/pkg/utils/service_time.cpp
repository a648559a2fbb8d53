/*
 * Parses, prints and subtracts ServiceTime values, and prints Duration nanosecond counts in a
 * compact unit form. Parse checks the fixed RFC 3339 layout field by field, turns the civil date
 * into days since the Unix epoch with std::chrono calendar types, and stores UTC seconds plus the
 * offset. The two printers go the other way through ToCivil, adding the offset first so the fields
 * read as the time's local clock.
 */
#include "pkg/utils/service_time.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace cindral::utils {
namespace {

// Reads exactly n ASCII digits from pos into out; false when the text is too short or any byte is
// not a digit, leaving out partly filled.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(std::int64_t sec) {
  using namespace std::chrono;
  std::int64_t days = sec / 86400;
  std::int64_t rem = sec % 86400;
  // Division truncates toward zero, so a negative remainder is moved into the previous day: sec =
  // -1 gives days -1 and rem 86399, which is 23:59:59 on the day before the epoch.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(rem / 3600),
          unsigned(rem % 3600 / 60), unsigned(rem % 60)};
}

// Nine digits with trailing zeros dropped, or nothing for whole seconds: 500000000 gives
// ".500000000", then ".5".
std::string Fraction(std::int32_t nsec) {
  if (nsec == 0) return "";
  std::string f = fmt::format(".{:09d}", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

// Splits off the low prec decimal digits of v as ".ddd" without trailing
// zeros (nothing when they are all zero) and returns the rest.
std::uint64_t SplitFraction(std::uint64_t v, int prec, std::string& frac) {
  // Digits are taken from the lowest up and prepended, so skipping zeros until the first nonzero
  // one drops exactly the trailing zeros: v=1500, prec 3 gives ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  return v;
}

}  // namespace

std::string DurationString(Duration d) {
  if (d == 0) return "0s";
  // Unsigned, so the most negative value has a magnitude too.
  std::uint64_t u = d < 0 ? ~static_cast<std::uint64_t>(d) + 1 : static_cast<std::uint64_t>(d);
  std::string out, frac;
  // The largest unit with a count of at least one picks the layout, and the lower digits become
  // its fraction: 1500 ns gives "1.5µs".
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    std::uint64_t v = SplitFraction(u, 3, frac);
    out = std::to_string(v) + frac + "\u00b5s";
  } else if (u < 1'000'000'000) {
    std::uint64_t v = SplitFraction(u, 6, frac);
    out = std::to_string(v) + frac + "ms";
  } else {
    // From a second up, whole seconds are split into hours and minutes, each prefixed only when
    // nonzero, though minutes stay once hours appear: 123.4 s gives "2m3.4s", 3600 s gives
    // "1h0m0s".
    std::uint64_t v = SplitFraction(u, 9, frac);
    out = std::to_string(v % 60) + frac + "s";
    v /= 60;
    if (v > 0) {
      out = std::to_string(v % 60) + "m" + out;
      v /= 60;
      if (v > 0) out = std::to_string(v) + "h" + out;
    }
  }
  return d < 0 ? "-" + out : out;
}

ServiceTime ServiceTime::FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset_sec) {
  ServiceTime t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

std::optional<ServiceTime> ServiceTime::Parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Digits checks the first four bytes and the size check follows before s[4] is read, so short
  // text fails without reading past its end; a lower-case t is accepted as the separator.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() rejects a day beyond the month's length, such as a 31st in a 30-day month or 29 February
  // outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // One to nine digits, padded on the right to nanoseconds: ".25" reads 25 and, times ten seven
    // times, becomes 250000000.
    if (n == 0 || n > 9) return std::nullopt;
    int v = 0;
    if (!Digits(s, start, n, v)) return std::nullopt;
    nsec = v;
    for (size_t i = n; i < 9; ++i) nsec *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Seconds east of UTC, e.g. +05:30 gives 19800 and -05:30 gives -19800; subtracting it below
    // turns the local clock reading into UTC seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(sec, nsec, offset);
}

std::string ServiceTime::RFC3339Nano() const {
  Civil c = ToCivil(sec_ + offset_);
  std::string zone = "Z";
  if (offset_ != 0) {
    // Only whole minutes of the offset are printed: -19800 becomes "-05:30".
    int m = (offset_ < 0 ? -offset_ : offset_) / 60;
    zone = fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', m / 60, m % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, Fraction(nsec_), zone);
}

std::string ServiceTime::String() const {
  Civil c = ToCivil(sec_ + offset_);
  int m = (offset_ < 0 ? -offset_ : offset_) / 60;
  std::string num = fmt::format("{}{:02d}{:02d}", offset_ < 0 ? '-' : '+', m / 60, m % 60);
  // A time in UTC is named so; any other fixed offset has no name and shows
  // the number twice.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, Fraction(nsec_), num, offset_ == 0 ? "UTC" : num);
}

Duration ServiceTime::Sub(const ServiceTime& o) const {
  if (IsZero() || o.IsZero()) return 0;
  constexpr Duration kMax = std::numeric_limits<Duration>::max();
  constexpr Duration kMin = std::numeric_limits<Duration>::min();
  // Seconds between years 1 and 9999 fit easily; only the scaling can overflow.
  std::int64_t ds = sec_ - o.sec_;
  std::int64_t dn = std::int64_t{nsec_} - o.nsec_;
  // The seconds are bounded one below the largest count that still scales, leaving room for dn of
  // up to ±999999999 ns; anything beyond is pinned to the end of the range.
  if (ds > kMax / 1'000'000'000 - 1) return kMax;
  if (ds < kMin / 1'000'000'000 + 1) return kMin;
  return ds * 1'000'000'000 + dn;
}

}  // namespace cindral::utils
