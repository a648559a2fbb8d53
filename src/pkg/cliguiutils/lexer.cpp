/*
 * Turns query text into tokens, one per NextToken call, keeping the current byte in ch_ together
 * with its offset, line and column. NextToken skips whitespace and switches on the current byte.
 * Every path ends with ch_ on the first byte after the token, or on the zero byte at the end.
 * Identifiers are read first and only then sorted into keywords by lookupIdentifier.
 */
#include "pkg/cliguiutils/lexer.h"

namespace cindral::cliguiutils {

namespace {

// ASCII-only case fold: lowercase bytes of s are raised before the comparison, so upper must
// already be in upper case; "oR" equals "OR", and a byte outside a–z is compared as is.
bool equalsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(upper[i])) return false;
  }
  return true;
}

}  // namespace

bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

TokenType lookupIdentifier(std::string_view ident) {
  // A dotted run such as "and.name" can never spell a keyword, so it is an identifier at once.
  if (ident.find('.') != std::string_view::npos) return TokenIdentifier;
  if (equalsUpper(ident, "AND")) return TokenAnd;
  if (equalsUpper(ident, "OR")) return TokenOr;
  if (equalsUpper(ident, "NOT")) return TokenNot;
  return TokenIdentifier;
}

Lexer::Lexer(std::string_view input) : input_(input) { readChar(); }

Lexer NewLexer(std::string_view input) { return Lexer(input); }

void Lexer::readChar() {
  ch_ = readPosition_ >= input_.size() ? 0 : static_cast<unsigned char>(input_[readPosition_]);
  position_ = readPosition_;
  ++readPosition_;
  ++column_;
}

unsigned char Lexer::peekChar() const {
  return readPosition_ >= input_.size() ? 0 : static_cast<unsigned char>(input_[readPosition_]);
}

void Lexer::skipWhitespace() {
  while (ch_ == ' ' || ch_ == '\t' || ch_ == '\r' || ch_ == '\n') {
    if (ch_ == '\n') {
      ++line_;
      column_ = 0;
    }
    readChar();
  }
}

std::string Lexer::readIdentifier() {
  const size_t start = position_;
  while (isLetter(ch_) || isDigit(ch_) || ch_ == '.') readChar();
  return std::string(input_.substr(start, position_ - start));
}

// No escapes: the literal is every byte after the opening quote up to the closing quote or a zero
// byte. For "ab" the quote is at 0, start is 1 and the loop stops at 3, giving ab; NextToken's
// final readChar then steps past the closing quote.
std::string Lexer::readString() {
  const size_t start = position_ + 1;
  do {
    readChar();
  } while (ch_ != '"' && ch_ != 0);
  return std::string(input_.substr(start, position_ - start));
}

Token Lexer::NextToken() {
  skipWhitespace();
  Token tok;  // unknown bytes keep this: TokenAnd, empty literal, line and column 0
  switch (ch_) {
    case 0:
      tok.Type = TokenEnd;
      return tok;  // a zero byte ends the text: never read past it
    case '(':
      tok = Token{TokenLeftParen, "(", line_, column_};
      break;
    case ')':
      tok = Token{TokenRightParen, ")", line_, column_};
      break;
    case '=':
      tok = Token{TokenEqual, "=", line_, column_};
      break;
    case '~':
      if (peekChar() == '~') {
        readChar();
        tok = Token{TokenContains, "~~", line_, column_};
      } else {
        tok = Token{TokenContains, "~", line_, column_};
      }
      break;
    case '!':
      // A lone '!' matches neither branch and leaves tok as the default token.
      if (peekChar() == '~') {
        readChar();
        tok = Token{TokenNotContains, "!~", line_, column_};
      } else if (peekChar() == '=') {
        readChar();
        tok = Token{TokenNotEqual, "!=", line_, column_};
      }
      break;
    case '"': {
      std::string text = readString();
      tok = Token{TokenString, std::move(text), line_, column_};
      // A string cut short by a zero byte leaves the lexer on it, so the next
      // token is the end.
      if (ch_ == 0) return tok;
      break;
    }
    default:
      if (isLetter(ch_)) {
        std::string ident = readIdentifier();
        const TokenType type = lookupIdentifier(ident);
        return Token{type, std::move(ident), line_, column_};
      }
      break;
  }
  readChar();
  return tok;
}

}  // namespace cindral::cliguiutils
