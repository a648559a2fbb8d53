/*
 * Walks UTF-8 text one code point at a time with DecodeRune and maps each through ICU's simple
 * case folding or lower-casing. In UTF-8 output a byte that does not begin a valid sequence is
 * copied as it is; in code point comparisons it becomes 0xDC00 plus the byte, which no decoded
 * code point can equal. Text that is all ASCII takes byte-wise paths that lower only A–Z.
 * LowerNeedle lowers a query once so that many texts can be searched for it.
 */
#include "pkg/utils/casefold.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "pkg/utils/text.h"

namespace cindral::utils {

namespace {

// A byte that is not part of a valid UTF-8 sequence becomes a unit no code point
// can be: a low surrogate carrying the byte.
constexpr char32_t kRawByteBase = 0xDC00;

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

unsigned char asciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// One strict UTF-8 sequence at s[i] (DecodeRune); its length, 0 when the byte
// there does not begin a valid sequence.
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  std::uint32_t rune = 0;
  // A result of 0 means the byte at i does not begin a valid sequence.
  const size_t len = DecodeRune(s, i, rune);
  cp = rune;
  return len;
}

template <class Map>
std::u32string units(std::string_view s, Map map) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (size_t len = decodeAt(s, i, cp)) {
      out.push_back(map(cp));
      i += len;
    } else {
      // E.g. a lone byte 0xFF becomes 0xDCFF, so it can only equal the same raw byte in the other
      // text.
      out.push_back(kRawByteBase + static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

// Simple folding maps one code point to one, so each unit stays a single code point.
char32_t foldCp(char32_t cp) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)); }
char32_t lowerCp(char32_t cp) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))); }

// E.g. U+00E9 has 0xE9 >> 6 = 3 and 0xE9 & 0x3F = 0x29, and is written as the bytes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string FoldKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    if (size_t len = decodeAt(text, i, cp)) {
      // Kept bytes cannot be mistaken for a folded character: a kept byte never
      // begins a valid sequence together with the bytes that follow it.
      appendUtf8(out, len == 1 ? asciiLower(static_cast<unsigned char>(cp)) : foldCp(cp));
      i += len;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

uint64_t FoldHash(std::string_view text) {
  // FNV-1a over the key's bytes; for ASCII text the key is its lower-case form.
  const auto fnv = [](std::string_view bytes, bool lower) {
    // The standard 64-bit FNV-1a offset basis and prime.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
      h ^= lower ? asciiLower(c) : c;
      h *= 0x100000001b3ull;
    }
    return h;
  };
  // For ASCII text the key is the text with A–Z lowered, so hashing the lowered bytes gives the
  // key's hash without building the key.
  return isAscii(text) ? fnv(text, true) : fnv(FoldKey(text), false);
}

std::string LowerUnicode(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
    return out;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    if (size_t len = decodeAt(text, i, cp)) {
      appendUtf8(out, len == 1 ? asciiLower(static_cast<unsigned char>(cp)) : lowerCp(cp));
      i += len;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    // Lowering ASCII keeps the length, so texts of different lengths cannot be equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (asciiLower(static_cast<unsigned char>(a[i])) != asciiLower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  }
  // E.g. "Straße" against "STRASSE" folds per code point, so "ß" is compared with a single "s" and
  // the texts differ.
  return units(a, foldCp) == units(b, foldCp);
}

// units_ is built for every needle; asciiLower_ only for an ASCII one.
LowerNeedle::LowerNeedle(std::string_view needle) : ascii_(isAscii(needle)), units_(units(needle, lowerCp)) {
  if (ascii_) {
    asciiLower_.reserve(needle.size());
    for (unsigned char c : needle) asciiLower_.push_back(static_cast<char>(asciiLower(c)));
  }
}

bool LowerNeedle::FoundIn(std::string_view text) const {
  // The byte scan is used only when both needle and text are ASCII; an ASCII needle in non-ASCII
  // text goes through units.
  if (ascii_ && isAscii(text)) {
    const size_t n = asciiLower_.size();
    // An empty needle is found even in empty text.
    if (n == 0) return true;
    if (text.size() < n) return false;
    const auto first = static_cast<unsigned char>(asciiLower_[0]);
    // Finds each position whose lowered byte equals the needle's first byte, then compares the
    // rest; up to needle length times text length steps.
    for (size_t i = 0; i + n <= text.size(); ++i) {
      if (asciiLower(static_cast<unsigned char>(text[i])) != first) continue;
      size_t k = 1;
      while (k < n && asciiLower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(asciiLower_[k])) ++k;
      if (k == n) return true;
    }
    return false;
  }
  // An empty units_ is found at position 0 of any text.
  return units(text, lowerCp).find(units_) != std::u32string::npos;
}

}  // namespace cindral::utils
