// The lexer of the test-filter query language. It reads the text byte by byte
// and never fails: a byte it does not know reads as the AND keyword.
#pragma once

#include <string>
#include <string_view>

#include "pkg/cliguiutils/types.h"

namespace cindral::cliguiutils {

class Lexer {
 public:
  explicit Lexer(std::string_view input);
  // The next token; at the end of the text (or at a zero byte) a TokenEnd, again
  // on every further call.
  Token NextToken();

 private:
  void readChar();
  unsigned char peekChar() const;
  void skipWhitespace();
  std::string readIdentifier();
  std::string readString();

  std::string_view input_;
  size_t position_ = 0;      // of ch_
  size_t readPosition_ = 0;  // the next byte
  unsigned char ch_ = 0;     // 0 past the end
  int line_ = 1;
  int column_ = 0;
};

Lexer NewLexer(std::string_view input);

// AND, OR or NOT for a run without a dot that spells one of them in any case,
// else TokenIdentifier.
TokenType lookupIdentifier(std::string_view ident);
bool isLetter(unsigned char c);
bool isDigit(unsigned char c);

}  // namespace cindral::cliguiutils
