/*
 * Formats text printf-style and makes strings printable. SprintfArgs walks the format and parses
 * flags, width, precision and verb. It hands each directive to the next Arg's Format, which
 * renders by the Arg's kind and pads through Pad. Problems never throw: they appear inline as "%!"
 * markers for bad verbs, missing or extra arguments, and oversized widths. Quote builds a
 * double-quoted literal. EscapeControl keeps newlines, tabs and simple colour sequences, and
 * escapes every other control byte, including UTF-8 C1 controls.
 */
#include "pkg/gofmt/gofmt.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace cindral::gofmt {
namespace {

// Caps width and precision at one million, so the digit parser cannot overflow int and Pad cannot
// be asked for huge fills.
constexpr int kMaxWidth = 1000000;

// Code points are counted by skipping UTF-8 continuation bytes, so "é" counts once. The zero fill
// goes after a leading sign: "-42" at width 5 gives "-0042". Left alignment takes precedence,
// since the caller passes zero only without minus.
std::string Pad(std::string s, int width, bool minus, bool zero) {
  if (width <= 0) return s;
  // Width counts code points, not bytes, so multi-byte text lines up.
  size_t points = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++points;
  if (points >= static_cast<size_t>(width)) return s;
  size_t fill = static_cast<size_t>(width) - points;
  if (minus) return s + std::string(fill, ' ');
  if (zero) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

// For 'v', or 'g' without precision, this tries 1 to 17 significant digits and keeps the first
// that reads back equal; 0.1 stops at "%.1g", giving "0.1". NaN never compares equal, so it runs
// to 17 digits. Any verb other than 'e' or 'g' prints as fixed-point, with precision 6 by default.
std::string FormatFloat(double f, char verb, int precision) {
  char buf[512];
  if (verb == 'v' || (verb == 'g' && precision < 0)) {
    // Shortest representation that reads back to the same value.
    for (int p = 1; p <= 17; ++p) {
      std::snprintf(buf, sizeof buf, "%.*g", p, f);
      if (std::strtod(buf, nullptr) == f) break;
    }
    std::string s = buf;
    // Large exponents print as 1e+21 like the usual %v form.
    return s;
  }
  if (precision < 0) precision = 6;
  std::string spec = std::string("%.*") + (verb == 'e' ? 'e' : verb == 'g' ? 'g' : 'f');
  std::snprintf(buf, sizeof buf, spec.c_str(), precision, f);
  return buf;
}

// The escape of one control byte of the %q form ("\\n", "\\x1b"), or null
// when the byte is none.
const char* ControlEscape(unsigned char c, char (&buf)[8]) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\v': return "\\v";
    default: break;
  }
  // Bytes from 0x20 up, except DEL, are not escaped, so UTF-8 lead and continuation bytes pass
  // through unchanged. Other controls become "\xNN": ESC gives "\x1b".
  if (c >= 0x20 && c != 0x7f) return nullptr;
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// The length of a colour sequence at the start of s ("\x1b[91m": one
// attribute of colour, weight or underline, or a reset), else 0. Such sequences
// only colour text; cursor moves, clearing and hidden text are none of them.
size_t ColourSequence(std::string_view s) {
  // Only a single parameter of up to three digits is accepted. "\x1b[91m" parses 91 and returns 5,
  // while "\x1b[1;31m" stops at ';' and returns 0, so its ESC gets escaped.
  if (s.size() < 4 || s[0] != '\x1b' || s[1] != '[') return 0;
  size_t i = 2;
  int n = 0;
  while (i < s.size() && i < 5 && s[i] >= '0' && s[i] <= '9') n = n * 10 + (s[i++] - '0');
  if (i == 2 || i >= s.size() || s[i] != 'm') return 0;
  const bool colour = n == 0 || n == 1 || n == 4 || n == 22 || n == 24 || (n >= 30 && n <= 49) ||
                      (n >= 90 && n <= 97) || (n >= 100 && n <= 107);
  return colour ? i + 1 : 0;
}

}  // namespace

// Works byte by byte: quote and backslash get a backslash, and controls use ControlEscape.
// Non-ASCII bytes are copied raw, so "a\"b" plus a newline becomes "\"a\\\"b\\n\"".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (const char* esc = ControlEscape(c, buf)) out += esc;
    else out += static_cast<char>(c);
  }
  out += "\"";
  return out;
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[8];
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Line breaks and tabs only lay text out; every other control can move the
    // cursor or rewrite the screen.
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (size_t n = ColourSequence(s.substr(i)); n > 0) {
      // The colour check has to come before ControlEscape, because ESC is itself a control byte
      // and would otherwise become "\x1b". The skip is n - 1 because the loop adds the last step.
      out += s.substr(i, n);
      i += n - 1;
    } else if (const char* esc = ControlEscape(c, buf)) {
      out += esc;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // A C1 control in UTF-8 (terminals take U+009B as an escape sequence too).
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The plain rendering that 'v', 's' and the error markers use. Lists recurse with spaces inside
// brackets, as in "[1 2]". A value outside the kinds falls through to an empty string.
std::string Arg::Default(bool plus) const {
  switch (kind_) {
    case Kind::kString: return str_;
    case Kind::kInt: return std::to_string(i_);
    case Kind::kUint: return std::to_string(u_);
    case Kind::kFloat: return FormatFloat(f_, 'v', -1);
    case Kind::kBool: return b_ ? "true" : "false";
    case Kind::kNil: return "<nil>";
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i) out += " ";
        out += list_[i].Default(plus);
      }
      return out + "]";
    }
  }
  return {};
}

// Each verb handles the kinds it accepts. A mismatch renders as "%!verb(type=value)", so 'd' on
// the string "x" gives "%!d(string=x)". Padding is applied last, to whatever text resulted, error
// markers included.
std::string Arg::Format(char verb, bool plus, bool sharp, bool zero, bool minus, bool space_flag, int width,
                        int precision) const {
  std::string s;
  auto bad = [&](const char* type) {
    return std::string("%!") + verb + "(" + type + "=" + Default(false) + ")";
  };
  switch (verb) {
    case 'v':
      if (kind_ == Kind::kFloat && precision >= 0) s = FormatFloat(f_, 'g', precision);
      else s = Default(plus);
      break;
    case 'w':
    case 's':
      if (kind_ == Kind::kList) {
        s = "[";
        for (size_t i = 0; i < list_.size(); ++i) {
          if (i) s += " ";
          s += list_[i].Format('s', plus, sharp, false, false, false, 0, -1);
        }
        s += "]";
      } else if (kind_ == Kind::kInt || kind_ == Kind::kUint) {
        s = bad(kind_ == Kind::kInt ? "int" : "uint");
      } else {
        s = Default(plus);
      }
      // Precision cuts strings by bytes: "%.3s" of "hello" gives "hel".
      if (precision >= 0 && kind_ == Kind::kString && s.size() > static_cast<size_t>(precision))
        s = s.substr(0, static_cast<size_t>(precision));
      break;
    case 'q':
      if (kind_ == Kind::kList) {
        s = "[";
        for (size_t i = 0; i < list_.size(); ++i) {
          if (i) s += " ";
          s += list_[i].Format('q', plus, sharp, false, false, false, 0, -1);
        }
        s += "]";
      } else if (kind_ == Kind::kInt || kind_ == Kind::kUint) {
        int64_t v = kind_ == Kind::kInt ? i_ : static_cast<int64_t>(u_);
        // An integer under 'q' prints its low byte as a quoted character: 65 gives "'A'".
        s = "'" + std::string(1, static_cast<char>(v)) + "'";
      } else {
        s = sharp ? "`" + Default(plus) + "`" : Quote(Default(plus));
      }
      break;
    case 'd':
      if (kind_ == Kind::kInt) s = std::to_string(i_);
      else if (kind_ == Kind::kUint) s = std::to_string(u_);
      else if (kind_ == Kind::kList) {
        s = "[";
        for (size_t i = 0; i < list_.size(); ++i) {
          if (i) s += " ";
          s += list_[i].Format('d', false, false, false, false, false, 0, -1);
        }
        s += "]";
      } else s = bad(kind_ == Kind::kString ? "string" : kind_ == Kind::kBool ? "bool" : "float64");
      if (plus && kind_ != Kind::kList && !s.empty() && s[0] != '-' && s[0] != '%') s = "+" + s;
      else if (space_flag && !s.empty() && s[0] != '-') s = " " + s;
      break;
    case 'x':
    case 'X': {
      char buf[64];
      if (kind_ == Kind::kInt) std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIX64, static_cast<uint64_t>(i_));
      else if (kind_ == Kind::kUint) std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIX64, u_);
      else {
        // Anything other than an integer prints as the hex of its default text's bytes: "hi"
        // becomes "6869". The break leaves the switch before s is set from buf, which this path
        // never fills.
        s.clear();
        static const char* digits_lower = "0123456789abcdef";
        static const char* digits_upper = "0123456789ABCDEF";
        const char* d = verb == 'x' ? digits_lower : digits_upper;
        for (unsigned char c : Default(false)) {
          s += d[c >> 4];
          s += d[c & 15];
        }
        break;
      }
      s = buf;
      break;
    }
    case 't':
      s = kind_ == Kind::kBool ? Default(false) : bad("string");
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (kind_ == Kind::kFloat) s = FormatFloat(f_, verb == 'F' ? 'f' : verb, precision);
      else if (kind_ == Kind::kInt) s = bad("int");
      else s = bad(kind_ == Kind::kString ? "string" : "bool");
      if (plus && kind_ == Kind::kFloat && f_ >= 0) s = "+" + s;
      break;
    default:
      // An unknown verb keeps the value but names no type, as in "%!z(5)".
      s = std::string("%!") + verb + "(" + Default(false) + ")";
  }
  return Pad(s, width, minus, zero && !minus);
}

// Each directive consumes the next argument in order. Arguments left over are appended in their
// default form, so "%d" with 1 and "x" gives "1%!(EXTRA x)".
std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  // No arguments: the format is the message, percent signs and all.
  if (args.empty()) return std::string(format);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false, sharp = false, zero = false, minus = false, space_flag = false;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '+') plus = true;
      else if (f == '#') sharp = true;
      else if (f == '0') zero = true;
      else if (f == '-') minus = true;
      else if (f == ' ') space_flag = true;
      else break;
    }
    // Width and precision beyond kMaxWidth are refused ("%!(BADWIDTH)",
    // "%!(BADPREC)") and the value is formatted without them: they would
    // overflow and ask for absurd amounts of padding.
    bool bad_width = false, bad_precision = false;
    // Once the limit is passed, digits stop being added but are still consumed, so the verb after
    // them is still found.
    auto number = [&](bool& bad) {
      int n = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        if (!bad) n = n * 10 + (format[j] - '0');
        if (n > kMaxWidth) bad = true;
        ++j;
      }
      return n;
    };
    int width = number(bad_width);
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      ++j;
      precision = number(bad_precision);
    }
    if (bad_width) {
      out += "%!(BADWIDTH)";
      width = 0;
    }
    if (bad_precision) {
      out += "%!(BADPREC)";
      precision = -1;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    // "%%" prints one percent sign and uses no argument; any flags or width before it are dropped.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A directive with no argument left prints "%!d(MISSING)", and parsing continues.
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += args[next++].Format(verb, plus, sharp, zero, minus, space_flag, width, precision);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].Default(false);
    }
    out += ")";
  }
  return out;
}

}  // namespace cindral::gofmt
