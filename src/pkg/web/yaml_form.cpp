#include "pkg/web/yaml_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/core/models/codec.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"

namespace cindral::web {

namespace {

using ::cindral::yaml::Any;

// The longest key, as written, that goes before ":" on its own line.
constexpr std::size_t kMaxImplicitKey = 1024;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes of non-ASCII characters count as letters, so such names keep their
// code order among letters.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

// The words that YAML 1.1 readers take for booleans besides true and false.
bool OldBoolean(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Characters that a reader refuses when written as they are (C0 and C1
// controls, U+FFFE, U+FFFF) or that a YAML 1.1 reader takes for line breaks
// or a byte order mark: these are written as escapes.
bool NeedsEscape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

// A text in double quotes; nullopt when it is no UTF-8 text (no escape
// writes such bytes, and the reader refuses them as they are).
std::optional<std::string> Quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utils::DecodeRune(s, i, cp);
    if (len == 0) return std::nullopt;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (NeedsEscape(cp)) {
          char buf[16];
          if (cp <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          }
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

std::optional<std::string> TextForm(const std::string& s) {
  // At the start of a line "---" and "..." begin and end a document.
  const bool marker = s.starts_with("---") || s.starts_with("...");
  if (!marker && models::PlainTextReadsBack(s) && !OldBoolean(s)) return s;
  return Quoted(s);
}

errs::error NotText() { return errs::New("a text is not valid UTF-8"); }

// A literal block keeps the text as it is only when every line is printable
// and ends without blanks (editors drop those), and the first line with text
// does not begin with a blank (a reader takes its indentation from there).
bool LiteralFits(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  bool sawText = false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return false;
    if (!sawText && !line.empty()) {
      if (line.front() == ' ' || line.front() == '\t') return false;
      sawText = true;
    }
    for (std::size_t i = 0; i < line.size();) {
      std::uint32_t cp = 0;
      const std::size_t len = utils::DecodeRune(line, i, cp);
      if (len == 0 || (NeedsEscape(cp) && cp != '\t')) return false;
      i += len;
    }
    start = end + 1;
  }
  return sawText;
}

// The literal block of s (header and lines) with its lines at indent.
std::string Literal(std::string_view s, int indent) {
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  // "-" drops the missing final line break, "+" keeps the empty lines after it.
  std::string out = trailing == 0 ? "|-\n" : (trailing == 1 ? "|\n" : "|+\n");
  std::string_view body = s.substr(0, s.size() - std::min<std::size_t>(trailing, 1));
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::size_t start = 0;
  for (;;) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out += pad + std::string(line);
    out += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> ScalarForm(const Any& v) {
  if (v.IsNull()) return "null";
  if (const bool* b = v.AsBool()) return *b ? "true" : "false";
  if (const std::int64_t* i = v.AsInt()) {
    const double d = static_cast<double>(*i);
    // Whole numbers beyond what a double holds exactly keep every digit.
    if (std::abs(d) < 9007199254740992.0) return NumberText(d);
    return std::to_string(*i);
  }
  if (const double* d = v.AsFloat()) return NumberText(*d);
  return TextForm(*v.AsString());
}

bool Nested(const Any& v) {
  if (const auto* a = v.AsArray()) return !a->empty();
  if (const auto* o = v.AsObject()) return !o->empty();
  return false;
}

struct Writer {
  std::string out;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();

  // Stops a form that has grown past what a reader takes in.
  errs::error Room() const {
    if (out.size() <= max_bytes) return nullptr;
    return errs::New(gofmt::Sprintf("the YAML form is larger than %d bytes", max_bytes));
  }

  void Pad(int indent) { out.append(static_cast<std::size_t>(indent), ' '); }

  // A value after "key:" or "-", whose lines sit at indent.
  errs::error Inline(const Any& v, int indent, int depth) {
    if (const auto* s = v.AsString(); s && LiteralFits(*s)) {
      out += " " + Literal(*s, indent);
      return nullptr;
    }
    if (!Nested(v)) {
      auto scalar = v.IsArray() ? std::string("[]") : v.IsObject() ? std::string("{}") : ScalarForm(v);
      if (!scalar) return NotText();
      out += " " + *scalar + "\n";
      return Room();
    }
    out += " ";
    return Block(v, indent, depth);
  }

  // A list or map with entries, its first line already begun, its other
  // lines at indent.
  errs::error Block(const Any& v, int indent, int depth) {
    if (depth >= kMaxYamlFormDepth) {
      return errs::New(gofmt::Sprintf("the value is nested deeper than %d levels", kMaxYamlFormDepth));
    }
    bool first = true;
    if (const auto* list = v.AsArray()) {
      for (const auto& item : *list) {
        if (!first) Pad(indent);
        first = false;
        out += "-";
        if (auto err = Inline(item, indent + 2, depth + 1)) return err;
      }
      return nullptr;
    }
    std::vector<const std::pair<const std::string, Any>*> entries;
    for (const auto& e : *v.AsObject()) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return KeyLess(a->first, b->first); });
    for (const auto* e : entries) {
      if (!first) Pad(indent);
      first = false;
      auto key = TextForm(e->first);
      if (!key) return NotText();
      // Readers take an implicit key of at most 1024 characters; a longer
      // one is written as an explicit key, its value on the next line.
      const bool explicitKey = key->size() > kMaxImplicitKey;
      if (explicitKey) {
        out += "? " + *key + "\n";
        Pad(indent);
      } else {
        out += *key;
      }
      out += ":";
      const Any& item = e->second;
      if (!Nested(item)) {
        if (auto err = Inline(item, indent + 2, depth + 1)) return err;
        continue;
      }
      // A map's entries go one level in; list items stay at their key's
      // column, except below an explicit key.
      const int inner = item.IsObject() || explicitKey ? indent + 2 : indent;
      out += "\n";
      Pad(inner);
      if (auto err = Block(item, inner, depth + 1)) return err;
    }
    return Room();
  }
};

}  // namespace

bool KeyLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca == cb) continue;
    // Inside a run of digits (or at the start of one on both sides) the runs
    // compare by value.
    const bool inRun = i > 0 && IsDigit(static_cast<unsigned char>(a[i - 1]));
    if ((IsDigit(ca) || inRun) && (IsDigit(cb) || inRun) && (IsDigit(ca) || IsDigit(cb))) {
      std::size_t start = i;
      while (start > 0 && IsDigit(static_cast<unsigned char>(a[start - 1]))) --start;
      auto runEnd = [](std::string_view s, std::size_t from) {
        while (from < s.size() && IsDigit(static_cast<unsigned char>(s[from]))) ++from;
        return from;
      };
      const std::size_t ea = runEnd(a, start), eb = runEnd(b, start);
      std::string_view ra = a.substr(start, ea - start), rb = b.substr(start, eb - start);
      // Leading zeros do not change the value.
      auto strip = [](std::string_view r) {
        while (r.size() > 1 && r.front() == '0') r.remove_prefix(1);
        return r;
      };
      std::string_view va = strip(ra), vb = strip(rb);
      if (va.size() != vb.size()) return va.size() < vb.size();
      if (va != vb) return va < vb;
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      return ca < cb;
    }
    const bool la = IsLetter(ca), lb = IsLetter(cb);
    if (la != lb) return lb;
    return ca < cb;
  }
  return a.size() < b.size();
}

std::string NumberText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back, and the decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

errs::Result<std::string> YamlForm(const Any& value, std::size_t max_bytes) {
  Writer w;
  w.max_bytes = max_bytes;
  if (Nested(value)) {
    if (auto err = w.Block(value, 0, 0)) return errs::Fail(err);
  } else {
    auto scalar = value.IsArray() ? std::string("[]") : value.IsObject() ? std::string("{}") : ScalarForm(value);
    if (!scalar) return errs::Fail(NotText());
    w.out = *scalar + "\n";
    if (auto err = w.Room()) return errs::Fail(err);
  }
  return std::move(w.out);
}

}  // namespace cindral::web
