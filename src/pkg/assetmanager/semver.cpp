/*
 * Parses lenient semantic version text into SemVer and orders two of them. ParseSemVer peels the
 * parts off from the right: build metadata after the first "+", then pre-release identifiers after
 * the first "-", then up to three dot-separated numbers. Small helpers test digits and identifier
 * characters and split on a separator. Compare's shortcut for numeric identifiers depends on the
 * parser's ban on their leading zeros.
 */
#include "pkg/assetmanager/semver.h"

#include <cctype>
#include <charconv>

namespace cindral::assetmanager {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

bool IdentifierChars(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

// Signs and spaces fail the digit test first; a value beyond uint64 makes from_chars report out of
// range, so "18446744073709551616" fails.
bool ParseNumber(std::string_view s, uint64_t& out) {
  if (!AllDigits(s)) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Always yields at least one piece: "" gives one empty piece and "a..b" gives "a", "", "b", which
// the identifier and number checks then reject.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// One shared error object serves every parse failure.
errs::error Invalid() {
  static const errs::error err = errs::New("Invalid Semantic Version");
  return err;
}

}  // namespace

errs::Result<SemVer> ParseSemVer(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  SemVer v;
  // Metadata is cut off first, so a "-" inside it, as in "1.0.0+build-5", is not taken for a
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view meta = s.substr(plus + 1);
    for (auto id : Split(meta, '.')) {
      if (!IdentifierChars(id)) return errs::Fail(Invalid());
    }
    v.Metadata = std::string(meta);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    for (auto id : Split(pre, '.')) {
      if (!IdentifierChars(id)) return errs::Fail(Invalid());
      // Numeric pre-release identifiers may not have leading zeros ("01" fails, "0" passes); main
      // numbers are not held to this, so "01.2" parses as 1.2.0.
      if (AllDigits(id) && id.size() > 1 && id.front() == '0') return errs::Fail(Invalid());
      v.PreRelease.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  // Fewer than three numbers leave the rest at 0, so "1.2" gives 1.2.0; "" or "v" gives one empty
  // part and fails.
  auto parts = Split(s, '.');
  if (parts.size() > 3) return errs::Fail(Invalid());
  uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!ParseNumber(parts[i], *fields[i])) return errs::Fail(Invalid());
  }
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  // A release orders after its pre-releases.
  if (a.PreRelease.empty() || b.PreRelease.empty()) {
    if (a.PreRelease.empty() && b.PreRelease.empty()) return 0;
    return a.PreRelease.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.PreRelease.size() && i < b.PreRelease.size(); ++i) {
    const auto& x = a.PreRelease[i];
    const auto& y = b.PreRelease[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    // Comparing by length, then by characters, equals numeric order because leading zeros were
    // rejected, and needs no conversion of large numbers: "2" orders before "10".
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers order before alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers match, the shorter list orders first: "1.0.0-alpha" before
  // "1.0.0-alpha.1".
  if (a.PreRelease.size() == b.PreRelease.size()) return 0;
  return a.PreRelease.size() < b.PreRelease.size() ? -1 : 1;
}

}  // namespace cindral::assetmanager
