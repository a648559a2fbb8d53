/*
 * Builds the query's syntax tree by recursive descent over a token vector read in full beforehand.
 * parseExpression chains ORs of parseTerm, parseTerm chains ANDs of parseFactor, and parseFactor
 * handles NOT, parentheses and single comparisons. NewParser fills the vector from the lexer and
 * cuts it short once the nesting is sure to be refused; the constructor puts the end token last,
 * so peek never leaves the vector. depth_ counts the NOTs and parentheses being parsed and is
 * checked before each descent.
 */
#include "pkg/cliguiutils/parser.h"

#include <array>
#include <string>

#include "pkg/cliguiutils/lexer.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::cliguiutils {

namespace {

constexpr std::array<std::string_view, 8> kNodeTypes = {"suite",    "package",    "fileClass",   "fileMethod",
                                                        "function", "suiteClass", "suiteMethod", "suiteTest"};
constexpr std::array<std::string_view, 5> kFields = {"name", "path", "type", "annotation_name", "test_framework"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto e : set)
    if (e == s) return true;
  return false;
}

std::unique_ptr<QueryNode> binary(TokenType op, std::unique_ptr<QueryNode> left, std::unique_ptr<QueryNode> right) {
  auto n = std::make_unique<QueryNode>();
  n->Type = NodeBinary;
  n->Operator = op;
  n->Left = std::move(left);
  n->Right = std::move(right);
  return n;
}

}  // namespace

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  // NewParser may stop on a token other than the end, so the end token is added here; advance
  // never moves past it.
  if (tokens_.empty() || tokens_.back().Type != TokenEnd) tokens_.push_back(Token{TokenEnd, "", 0, 0});
}

Parser NewParser(std::string_view query) {
  Lexer lexer(query);
  std::vector<Token> tokens;
  // At least this many parentheses and NOTs are open around a token the
  // parser reaches: the unclosed parentheses, and the NOTs of the run of
  // openers it ends (none of their operands has ended yet). Past the limit
  // the parser refuses at that token or sooner, and reads nothing after it.
  int open = 0;
  int notsInRun = 0;
  // With a text of 65 "(" the count reaches 65 on the last one and reading stops; the parser
  // accepts 64 levels and refuses exactly at that token.
  for (;;) {
    tokens.push_back(lexer.NextToken());
    const TokenType type = tokens.back().Type;
    if (type == TokenEnd) break;
    if (type == TokenLeftParen) {
      ++open;
    } else if (type == TokenNot) {
      ++notsInRun;
    } else {
      // Any token other than NOT or "(" ends a run of NOTs; a ")" with none open is not counted.
      notsInRun = 0;
      if (type == TokenRightParen && open > 0) --open;
    }
    if (open + notsInRun > kMaxQueryNesting) break;
  }
  return Parser(std::move(tokens));
}

errs::Result<std::unique_ptr<QueryNode>> Parser::Parse() { return parseExpression(); }

Parser::NodeResult Parser::parseExpression() { return parseChain(TokenOr, &Parser::parseTerm); }

Parser::NodeResult Parser::parseTerm() { return parseChain(TokenAnd, &Parser::parseFactor); }

// operand (op operand)*, left-associative. Chains of OR and AND are built in a
// loop, so their length costs no stack.
Parser::NodeResult Parser::parseChain(TokenType op, NodeResult (Parser::*operand)()) {
  // A failure of the left operand is returned unchanged. "a OR b OR c" builds ((a OR b) OR c).
  auto left = (this->*operand)();
  if (!left) return left;
  std::unique_ptr<QueryNode> tree = std::move(*left);
  while (match(op)) {
    auto right = (this->*operand)();
    if (!right) return right;
    tree = binary(op, std::move(tree), std::move(*right));
  }
  return tree;
}

Parser::NodeResult Parser::parseFactor() {
  const bool isNot = check(TokenNot);
  if (isNot || check(TokenLeftParen)) {
    // Checked before advance, so the refused token is not consumed; depth_ is restored on every
    // path back out.
    if (depth_ >= kMaxQueryNesting) return errs::Fail(errs::New("query nesting too deep"));
    advance();
    ++depth_;
    // NOT takes a single factor, so "NOT a AND b" reads as (NOT a) AND b; a parenthesis takes a
    // full OR chain.
    NodeResult inner = isNot ? parseFactor() : parseExpression();
    --depth_;
    if (!inner) return inner;
    if (isNot) {
      auto n = std::make_unique<QueryNode>();
      n->Type = NodeUnary;
      n->Operator = TokenNot;
      n->Right = std::move(*inner);
      return n;
    }
    if (auto closing = consume(TokenRightParen, "Expect ')' after expression."); !closing)
      return errs::Fail(closing.error());
    return inner;  // a parenthesis makes no node
  }
  return parsePathQuery();
}

Parser::NodeResult Parser::parsePathQuery() {
  auto ident = consume(TokenIdentifier, "Expect path identifier.");
  if (!ident) return errs::Fail(ident.error());
  const std::string& path = ident->Literal;

  const size_t dot = path.find('.');
  // Exactly one dot: "suite.name" passes, while "suite" and "a.b.c" fail. The type is checked
  // before the field, and the field node keeps the whole path.
  if (dot == std::string::npos || path.find('.', dot + 1) != std::string::npos)
    return errs::Fail(errs::New(gofmt::Sprintf(
        "invalid path format: %s. Expected format: <type>.<field> where type is one of:\n\t\t\t"
        "suite, package, fileClass, fileMethod, suiteTest, function, suiteClass, suiteMethod",
        path)));
  const std::string type = path.substr(0, dot);
  const std::string field = path.substr(dot + 1);
  if (!oneOf(kNodeTypes, type))
    return errs::Fail(errs::New(gofmt::Sprintf(
        "invalid node type: %s. Must be one of: suite, package, fileClass, fileMethod, suiteTest, function, "
        "suiteClass, suiteMethod",
        type)));
  if (!oneOf(kFields, field))
    return errs::Fail(errs::New(
        gofmt::Sprintf("invalid field: %s. Must be one of: name, path, type, annotation_name, test_framework", field)));

  TokenType op;
  // match advances only on success, so at most one operator token is taken.
  if (match(TokenEqual) || match(TokenContains) || match(TokenNotContains) || match(TokenNotEqual))
    op = previous().Type;
  else
    return errs::Fail(errs::New("expect operator (=, ~, !~)"));

  auto value = consume(TokenString, "Expect string value.");
  if (!value) return errs::Fail(value.error());

  auto n = std::make_unique<QueryNode>();
  n->Type = NodeComparison;
  n->Operator = op;
  n->Left = std::make_unique<QueryNode>();
  n->Left->Type = NodeField;
  n->Left->Field = path;
  n->Right = std::make_unique<QueryNode>();
  n->Right->Type = NodeValue;
  n->Right->Value = value->Literal;
  return n;
}

const Token& Parser::peek() const { return tokens_[current_]; }

// At index 0 it returns the first token instead of reading before the vector.
const Token& Parser::previous() const { return tokens_[current_ == 0 ? 0 : current_ - 1]; }

bool Parser::isAtEnd() const { return peek().Type == TokenEnd; }

// False at the end for any type, TokenEnd included, so match and consume never step onto or past
// the end token.
bool Parser::check(TokenType type) const { return !isAtEnd() && peek().Type == type; }

bool Parser::match(TokenType type) {
  if (!check(type)) return false;
  advance();
  return true;
}

const Token& Parser::advance() {
  if (!isAtEnd()) ++current_;
  return previous();
}

errs::Result<Token> Parser::consume(TokenType type, const char* message) {
  // Returns a copy of the consumed token; on failure nothing is consumed.
  if (check(type)) return advance();
  return errs::Fail(errs::New(message));
}

}  // namespace cindral::cliguiutils
