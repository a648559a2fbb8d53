// Records shared by the lexer, the parser and the evaluator of the test-filter
// query language.
#pragma once

#include <memory>
#include <string>

namespace cindral::cliguiutils {

// Also the operator of a syntax-tree node.
enum TokenType : int {
  TokenAnd = 0,  // AND in any case, and every byte the lexer does not know
  TokenOr = 1,
  TokenNot = 2,
  TokenEqual = 3,
  TokenContains = 4,  // "~" or "~~"
  TokenNotContains = 5,
  TokenNotEqual = 6,
  TokenLeftParen = 7,
  TokenRightParen = 8,
  TokenIdentifier = 9,
  TokenString = 10,
  TokenEnd = 11,
};

struct Token {
  TokenType Type = TokenAnd;
  std::string Literal;
  int Line = 0;
  int Column = 0;
  bool operator==(const Token&) const = default;
};

enum NodeType : int {
  NodeBinary = 0,      // Operator TokenAnd or TokenOr, Left and Right
  NodeUnary = 1,       // Operator TokenNot, Right
  NodeComparison = 2,  // Operator 3..6, Left a NodeField, Right a NodeValue
  NodeField = 3,       // Field: "<type>.<field>" as written
  NodeValue = 4,       // Value: the string literal
};

struct QueryNode {
  NodeType Type = NodeBinary;
  TokenType Operator = TokenAnd;
  std::unique_ptr<QueryNode> Left;
  std::unique_ptr<QueryNode> Right;
  std::string Field;
  std::string Value;

  QueryNode() = default;
  QueryNode(QueryNode&&) = default;
  QueryNode& operator=(QueryNode&&) = default;
  // A filter text may join thousands of comparisons in one chain, so the tree is
  // taken apart without one stack frame per link.
  ~QueryNode();
};

}  // namespace cindral::cliguiutils
