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

// One "/"-separated piece of a pattern: [begin, end) in the pattern, and
// where the next piece starts (npos after the last one). An escaped "/" parts
// pieces like a plain one; a class is one token even when it holds a "/".
struct Piece {
  size_t begin = 0;
  size_t end = 0;
  size_t next = std::string_view::npos;
  bool escapedSeparator = false;  // the "/" after it was written "\/"
};

Piece PieceAt(std::string_view p, size_t at) {
  Piece s{at, p.size()};
  for (size_t i = at; i < p.size();) {
    if (p[i] == '/') {
      s.end = i;
      s.next = i + 1;
      return s;
    }
    if (p[i] == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == '/') {
        s.end = i;
        s.next = i + 2;
        s.escapedSeparator = true;
        return s;
      }
      i += 2;
    } else if (p[i] == '[') {
      MatchClass(p, i, 0);  // only moves i past the class, closed as checked before
    } else {
      ++i;
    }
  }
  return s;
}

// "**" alone between separators (or at either end) spans folders; before an
// escaped "/" it is an ordinary star.
bool IsGlobstar(std::string_view p, const Piece& s) {
  if (s.end - s.begin < 2 || s.escapedSeparator) return false;
  for (size_t i = s.begin; i < s.end; ++i) {
    if (p[i] != '*') return false;
  }
  return true;
}

// Whether every class in the pattern is closed; one that is not makes the
// pattern match nothing.
bool ClassesClosed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[') {
      if (MatchClass(p, i, 0) == Wild::kAbortAll) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// One pattern piece against one name (no "/" in either). A star that fails
// further on is retried one character later; earlier stars are never
// revisited, since the last star can take whatever they could have.
bool MatchPiece(std::string_view p, const Piece& s, std::string_view name) {
  size_t pi = s.begin, ti = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (ti < name.size()) {
    if (pi < s.end) {
      char c = p[pi];
      if (c == '*') {
        while (pi < s.end && p[pi] == '*') ++pi;
        starP = pi;
        starT = ti;
        continue;
      }
      unsigned char tc = static_cast<unsigned char>(name[ti]);
      size_t next = pi + 1;
      bool ok;
      if (c == '?') {
        ok = true;
      } else if (c == '[') {
        next = pi;
        ok = MatchClass(p, next, tc) == Wild::kMatch;
      } else {
        if (c == '\\' && pi + 1 < p.size()) c = p[next++];
        ok = static_cast<unsigned char>(c) == tc;
      }
      if (ok) {
        pi = next;
        ++ti;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    pi = starP;
    ti = ++starT;
  }
  while (pi < s.end && p[pi] == '*') ++pi;
  return pi == s.end;
}

// Where a text's name starting at at ends, and where the next one starts.
struct Name {
  std::string_view text;
  size_t next = std::string_view::npos;  // npos: it was the last name
};

Name NameAt(std::string_view t, size_t at) {
  size_t slash = t.find('/', at);
  if (slash == std::string_view::npos) return {t.substr(at), std::string_view::npos};
  return {t.substr(at, slash - at), slash + 1};
}

}  // namespace

// Piece by piece, "**" spanning whole names. As within a piece, only the last
// "**" is ever retried: the work stays bounded by pieces times names, however
// many stars the pattern holds.
bool WildMatch(std::string_view pattern, std::string_view text) {
  constexpr size_t kEnd = std::string_view::npos;
  if (!ClassesClosed(pattern)) return false;
  size_t pi = 0, ti = 0;  // kEnd: every piece (name) used
  size_t starP = kEnd, starT = kEnd;
  while (ti != kEnd) {
    if (pi != kEnd) {
      Piece s = PieceAt(pattern, pi);
      if (IsGlobstar(pattern, s)) {
        // A final "**" takes the one or more names left.
        if (s.next == kEnd) return true;
        pi = starP = s.next;
        starT = ti;
        continue;
      }
      Name n = NameAt(text, ti);
      if (MatchPiece(pattern, s, n.text)) {
        pi = s.next;
        ti = n.next;
        continue;
      }
    }
    if (starP == kEnd) return false;
    starT = NameAt(text, starT).next;
    pi = starP;
    ti = starT;
  }
  // The names are used up: what is left of the pattern must be "**/" pieces,
  // which may stand for no folder at all.
  while (pi != kEnd) {
    Piece s = PieceAt(pattern, pi);
    if (!IsGlobstar(pattern, s) || s.next == kEnd) return false;
    pi = s.next;
  }
  return true;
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
