// The recursive-descent parser of the test-filter query language: NOT binds
// tightest, then AND, then OR; AND and OR are left-associative.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/cliguiutils/types.h"
#include "pkg/errs/error.h"

namespace cindral::cliguiutils {

// Parentheses and NOT may nest this deep; one more level is refused before the
// parser recurses further, so a short request text cannot exhaust the stack.
inline constexpr int kMaxQueryNesting = 64;
// Far above any query a person writes or a page builds; a longer one is
// refused before it is read.
inline constexpr std::size_t kMaxQueryBytes = 64 * 1024;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);
  // The syntax tree of the first expression of the text; tokens after it are not
  // examined. The first failure ends the parse.
  errs::Result<std::unique_ptr<QueryNode>> Parse();

  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  using NodeResult = errs::Result<std::unique_ptr<QueryNode>>;

  NodeResult parseExpression();
  NodeResult parseTerm();
  NodeResult parseFactor();
  NodeResult parsePathQuery();
  NodeResult parseChain(TokenType op, NodeResult (Parser::*operand)());

  const Token& peek() const;
  const Token& previous() const;
  bool isAtEnd() const;
  bool check(TokenType type) const;
  bool match(TokenType type);
  const Token& advance();
  errs::Result<Token> consume(TokenType type, const char* message);

  std::vector<Token> tokens_;  // the end token last
  size_t current_ = 0;
  int depth_ = 0;  // open parentheses and NOT around the current factor
};

// Reads the tokens of the text first, the end token included; it stops early
// where the parser is sure to refuse the nesting, so a long run of
// parentheses costs no more than the limit.
Parser NewParser(std::string_view query);

}  // namespace cindral::cliguiutils
