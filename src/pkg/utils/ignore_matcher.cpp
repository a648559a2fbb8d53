#include "pkg/utils/ignore_matcher.h"

#include <cctype>

#include "pkg/utils/utils.h"

namespace cindral::utils {

namespace {

enum class Wild { kMatch, kNoMatch, kAbortAll };

bool ClassMember(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Matches a bracket expression starting at p[i] == '['. Sets i past "]".
// Returns kAbortAll for an unterminated class.
Wild MatchClass(std::string_view p, size_t& i, unsigned char t) {
  size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool matched = false;
  bool first = true;
  unsigned char prev = 0;
  bool have_prev = false;
  for (;; first = false) {
    if (j >= p.size()) return Wild::kAbortAll;
    unsigned char c = static_cast<unsigned char>(p[j]);
    if (c == ']' && !first) break;
    if (c == '\\') {
      if (++j >= p.size()) return Wild::kAbortAll;
      c = static_cast<unsigned char>(p[j]);
      if (c == t) matched = true;
      prev = c;
      have_prev = true;
      ++j;
    } else if (c == '-' && have_prev && j + 1 < p.size() && p[j + 1] != ']') {
      unsigned char hi = static_cast<unsigned char>(p[j + 1]);
      j += 2;
      if (hi == '\\') {
        if (j >= p.size()) return Wild::kAbortAll;
        hi = static_cast<unsigned char>(p[j++]);
      }
      if (prev <= t && t <= hi) matched = true;
      have_prev = false;
    } else if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t end = p.find(":]", j + 2);
      if (end == std::string_view::npos) return Wild::kAbortAll;
      if (ClassMember(p.substr(j + 2, end - j - 2), t)) matched = true;
      j = end + 2;
      have_prev = false;
    } else {
      if (c == t) matched = true;
      prev = c;
      have_prev = true;
      ++j;
    }
  }
  i = j + 1;
  return matched != negate ? Wild::kMatch : Wild::kNoMatch;
}

Wild Match(std::string_view p, size_t pi, std::string_view t, size_t ti) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      bool at_segment_start = pi == 0 || p[pi - 1] == '/';
      size_t q = pi;
      while (q < p.size() && p[q] == '*') ++q;
      bool globstar = q - pi >= 2 && at_segment_start && (q == p.size() || p[q] == '/');
      if (globstar) {
        if (q == p.size()) return Wild::kMatch;
        // "**/": zero folders, or any run that ends after a "/".
        Wild r = Match(p, q + 1, t, ti);
        if (r != Wild::kNoMatch) return r;
        for (size_t k = ti; k < t.size(); ++k) {
          if (t[k] != '/') continue;
          r = Match(p, q + 1, t, k + 1);
          if (r != Wild::kNoMatch) return r;
        }
        return Wild::kNoMatch;
      }
      if (q == p.size()) return t.find('/', ti) == std::string_view::npos ? Wild::kMatch : Wild::kNoMatch;
      for (size_t k = ti; k <= t.size(); ++k) {
        Wild r = Match(p, q, t, k);
        if (r != Wild::kNoMatch) return r;
        if (k < t.size() && t[k] == '/') return Wild::kNoMatch;
      }
      return Wild::kNoMatch;
    }
    if (ti >= t.size()) return Wild::kNoMatch;
    unsigned char tc = static_cast<unsigned char>(t[ti]);
    if (c == '?') {
      if (tc == '/') return Wild::kNoMatch;
      ++pi;
    } else if (c == '[') {
      if (tc == '/') return Wild::kNoMatch;
      Wild r = MatchClass(p, pi, tc);
      if (r != Wild::kMatch) return r;
    } else {
      if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
      if (static_cast<unsigned char>(c) != tc) return Wild::kNoMatch;
      ++pi;
    }
    ++ti;
  }
  return ti == t.size() ? Wild::kMatch : Wild::kNoMatch;
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text) {
  return Match(pattern, 0, text, 0) == Wild::kMatch;
}

GitIgnoreMatcher GitIgnoreMatcher::FromText(std::string_view text) {
  GitIgnoreMatcher m;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go unless the last one is escaped.
    while (!line.empty() && line.back() == ' ') {
      size_t backslashes = 0;
      for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
      if (backslashes % 2 == 1) break;
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') continue;
    Rule r;
    if (line[0] == '!') {
      r.negate = true;
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    size_t slash = line.find('/');
    r.anchored = slash != std::string::npos;
    if (slash == 0) line.erase(0, 1);
    if (line.empty()) continue;
    r.literal = line.find_first_of("*?[\\") == std::string::npos;
    r.pattern = std::move(line);
    m.rules_.push_back(std::move(r));
  }
  return m;
}

errs::Result<GitIgnoreMatcher> GitIgnoreMatcher::FromFile(const std::string& path) {
  auto text = ReadRegularFile(path);
  if (!text) return errs::Fail(text.error());
  return FromText(*text);
}

bool GitIgnoreMatcher::Match(std::string_view path, bool is_dir) const {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view base = path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) base = path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    if (r.dir_only && !is_dir) continue;
    std::string_view subject = r.anchored ? path : base;
    bool hit = r.literal ? subject == r.pattern : WildMatch(r.pattern, subject);
    if (hit) return !r.negate;
  }
  return false;
}

bool GitIgnoreMatcher::MatchWithParents(std::string_view path, bool is_dir) const {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (slash > 0 && Match(path.substr(0, slash), true)) return true;
  }
  return Match(path, is_dir);
}

}  // namespace cindral::utils
