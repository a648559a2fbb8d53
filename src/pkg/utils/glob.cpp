// "**" glob matching over "/"-separated paths.
#include <string>
#include <vector>

#include "pkg/utils/utils.h"

namespace cindral::utils {
namespace {

constexpr size_t kMaxAlternatives = 4096;

errs::error BadPattern() { return errs::New("syntax error in pattern"); }

// Code points of a UTF-8 text; a byte that does not start a valid sequence
// stands for itself.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += static_cast<char32_t>(c);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

// Index just past the "]" closing the class that starts at p[i] == '[', or npos.
size_t ClassEnd(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  bool empty = true;
  while (j < p.size()) {
    if (p[j] == ']' && !empty) return j + 1;
    if (p[j] == '\\') ++j;
    // A class never spans folders.
    if (j >= p.size() || p[j] == '/') return std::string_view::npos;
    empty = false;
    ++j;
  }
  return std::string_view::npos;
}

// One step of the expansion of p: a plain pattern goes to out, else the
// patterns of its first "{...}" group's alternatives go to todo.
errs::error ExpandFirstBraces(const std::string& p, std::vector<std::string>& out, std::vector<std::string>& todo) {
  size_t open = std::string::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      size_t end = ClassEnd(p, i);
      if (end == std::string::npos) return BadPattern();
      i = end - 1;
    } else if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) {
    if (out.size() >= kMaxAlternatives) return BadPattern();
    out.push_back(p);
    return nullptr;
  }
  std::vector<std::string> alternatives;
  std::string current;
  int depth = 0;
  size_t close = std::string::npos;
  for (size_t i = open + 1; i < p.size() && close == std::string::npos; ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      current += c;
      current += p[++i];
    } else if (c == '[') {
      size_t end = ClassEnd(p, i);
      if (end == std::string::npos) return BadPattern();
      current.append(p, i, end - i);
      i = end - 1;
    } else if (c == '{') {
      ++depth;
      current += c;
    } else if (c == '}' && depth > 0) {
      --depth;
      current += c;
    } else if (c == '}') {
      alternatives.push_back(current);
      close = i;
    } else if (c == ',' && depth == 0) {
      alternatives.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (close == std::string::npos) return BadPattern();
  std::string prefix = p.substr(0, open);
  std::string suffix = p.substr(close + 1);
  // Last first: the stack then gives them back in order.
  for (auto alt = alternatives.rbegin(); alt != alternatives.rend(); ++alt) todo.push_back(prefix + *alt + suffix);
  return nullptr;
}

// Past this many characters of patterns built, a pattern counts as malformed,
// like one with too many alternatives: thousands of groups would otherwise
// cost time by the square of the pattern's length.
constexpr size_t kMaxExpansionWork = size_t{16} << 20;

// Expands "{a,b}" alternatives (nested too) into plain patterns, in order,
// with a stack of its own rather than a call per group.
errs::error ExpandBraces(const std::string& p, std::vector<std::string>& out) {
  std::vector<std::string> todo{p};
  size_t work = 0;
  while (!todo.empty()) {
    std::string next = std::move(todo.back());
    todo.pop_back();
    work += next.size();
    if (work > kMaxExpansionWork) return BadPattern();
    if (auto e = ExpandFirstBraces(next, out, todo)) return e;
  }
  return nullptr;
}

// Whether c is in the class p[i..end) (p[i] == '[').
bool InClass(const std::u32string& p, size_t i, size_t end, char32_t c) {
  size_t j = i + 1;
  bool negate = j < end && (p[j] == U'!' || p[j] == U'^');
  if (negate) ++j;
  bool found = false;
  while (j < end - 1) {
    char32_t lo = p[j];
    if (lo == U'\\') lo = p[++j];
    ++j;
    char32_t hi = lo;
    if (j + 1 < end - 1 && p[j] == U'-') {
      hi = p[j + 1];
      if (hi == U'\\') hi = p[++j + 1];
      j += 2;
    }
    if (lo <= c && c <= hi) found = true;
  }
  return found != negate;
}

size_t ClassEnd32(const std::u32string& p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) ++j;
  bool empty = true;
  while (j < p.size()) {
    if (p[j] == U']' && !empty) return j + 1;
    if (p[j] == U'\\') ++j;
    empty = false;
    ++j;
  }
  return p.size();
}

// One path component against one pattern component (already checked well formed).
bool MatchComponent(const std::u32string& p, const std::u32string& s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char32_t c = p[pi];
      if (c == U'*') {
        while (pi < p.size() && p[pi] == U'*') ++pi;
        star_p = pi;
        star_s = si;
        continue;
      }
      if (c == U'?') {
        ++pi;
        ++si;
        continue;
      }
      if (c == U'[') {
        size_t end = ClassEnd32(p, pi);
        if (InClass(p, pi, end, s[si])) {
          pi = end;
          ++si;
          continue;
        }
      } else {
        char32_t lit = c;
        size_t next = pi + 1;
        if (c == U'\\' && pi + 1 < p.size()) {
          lit = p[pi + 1];
          next = pi + 2;
        }
        if (lit == s[si]) {
          pi = next;
          ++si;
          continue;
        }
      }
    }
    if (star_p == std::u32string::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

std::vector<std::u32string> Split(std::string_view s) {
  std::vector<std::u32string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(Decode(s.substr(start, slash == std::string_view::npos ? slash : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool MatchPlain(const std::string& pattern, std::string_view path) {
  const std::u32string globstar = U"**";
  std::vector<std::u32string> pc;
  size_t fixed = 0;  // components that take exactly one path component
  for (auto& c : Split(pattern)) {
    // "**/**" matches what "**" does; kept once, the walk below is as deep
    // as the pattern's other components, not as its length.
    if (c == globstar && !pc.empty() && pc.back() == globstar) continue;
    fixed += c != globstar;
    pc.push_back(std::move(c));
  }
  std::vector<std::u32string> nc = Split(path);
  if (fixed > nc.size()) return false;
  // memo[i][j]: 0 unknown, 1 no, 2 yes, for pattern components from i and path components from j.
  std::vector<char> memo((pc.size() + 1) * (nc.size() + 1), 0);
  auto rec = [&](auto&& self, size_t i, size_t j) -> bool {
    char& m = memo[i * (nc.size() + 1) + j];
    if (m) return m == 2;
    bool r;
    if (i == pc.size()) {
      r = j == nc.size();
    } else if (pc[i] == globstar) {
      r = false;
      for (size_t k = j; k <= nc.size() && !r; ++k) r = self(self, i + 1, k);
    } else {
      r = j < nc.size() && MatchComponent(pc[i], nc[j]) && self(self, i + 1, j + 1);
    }
    m = r ? 2 : 1;
    return r;
  };
  return rec(rec, 0, 0);
}

}  // namespace

errs::Result<bool> GlobMatch(std::string_view pattern, std::string_view path) {
  std::string p(pattern);
  // Classes must close and escapes must escape something.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return errs::Fail(BadPattern());
    } else if (p[i] == '[') {
      size_t end = ClassEnd(p, i);
      if (end == std::string::npos) return errs::Fail(BadPattern());
      i = end - 1;
    }
  }
  std::vector<std::string> expanded;
  if (auto e = ExpandBraces(p, expanded)) return errs::Fail(e);
  for (const auto& one : expanded) {
    if (MatchPlain(one, path)) return true;
  }
  return false;
}

}  // namespace cindral::utils
