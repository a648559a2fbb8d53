// Case-insensitive text handling, code point by code point: equality after
// simple Unicode case folding (the filter language's "=", the merge of test
// classes), containment and ordering after simple lower-casing. Bytes that are
// not valid UTF-8 take part as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cindral::utils {

// The text after simple case folding, written as UTF-8 with invalid bytes kept.
// Two texts are equal ignoring case exactly when their keys are equal, so the key
// can index values.
std::string FoldKey(std::string_view text);

// A hash of FoldKey(text), without building the key for ASCII text.
uint64_t FoldHash(std::string_view text);

// Equality after simple Unicode case folding (EqualFold of text.h compares
// ASCII letters only).
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// The text with every code point in its simple lower case, as UTF-8; bytes that
// are not valid UTF-8 are kept.
std::string LowerUnicode(std::string_view text);

// A query value for "~" and "!~", lower-cased once for many field values.
class LowerNeedle {
 public:
  explicit LowerNeedle(std::string_view needle);
  // Whether the lower-cased text contains the needle; an empty needle is in
  // every text.
  bool FoundIn(std::string_view text) const;

 private:
  bool ascii_;
  std::string asciiLower_;  // when the needle is ASCII
  std::u32string units_;    // always
};

}  // namespace cindral::utils
