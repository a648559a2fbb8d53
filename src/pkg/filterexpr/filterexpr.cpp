/*
 * Compiles a text filter into a tree and tests JSON elements against it. Parser reads the text
 * once through the one-token lookahead tok_, by recursive descent. Or-chains are built of
 * and-chains, and those of factors: "not" factor, a parenthesised expression, `"value" [not] in
 * selector`, or `selector` followed by ==, !=, contains, [not] matches or is [not] empty with a
 * quoted value. Regular expressions are compiled while parsing. Filter::New parses once; Matches
 * and Apply evaluate the stored tree with Eval, which resolves each selector path in the element
 * and compares the scalar text forms.
 */
#include "pkg/filterexpr/filterexpr.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pkg/gofmt/gofmt.h"

namespace cindral::filterexpr {

using nlohmann::json;

enum class Op { kEq, kNe, kContains, kNotContains, kEmpty, kNotEmpty, kMatches, kNotMatches };

// kOr and kAnd have two or more children and kNot exactly one; compare nodes use op, path and
// value, and regex only for the matches operators.
struct Node {
  enum class Kind { kOr, kAnd, kNot, kCompare };
  Kind kind = Kind::kCompare;
  // Shared and const, so a parsed tree can be held by many Filter copies without being changed.
  std::vector<std::shared_ptr<const Node>> children;  // operands of or / and / not
  Op op = Op::kEq;
  std::vector<std::string> path;  // selector segments
  std::string value;
  std::shared_ptr<const re2::RE2> regex;
};

namespace {

// Deep nesting would otherwise exhaust the stack while parsing or evaluating.
constexpr int kMaxDepth = 200;

// Only "not" and parentheses raise the depth; a long flat and/or chain stays at one level.
enum class Tok { kEnd, kLParen, kRParen, kEq, kNe, kString, kWord };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // the decoded value of a string, the word itself
  // Byte offset into the expression, used in error messages; for a quoted value it is the opening
  // quote.
  size_t pos = 0;
};

// Bytes at or above 0x80 count as word bytes, so UTF-8 member names need no decoding; '.' and '-'
// belong to words, so "a.b-c" is one selector word.
bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c >= 0x80;
}

// A word equal to one of these can't start a selector, though "x.in" is allowed because the whole
// word is compared.
bool IsKeyword(std::string_view w) {
  return w == "and" || w == "or" || w == "not" || w == "in" || w == "contains" || w == "is" || w == "empty" ||
         w == "matches";
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for anything that is not a hex digit, which ends an escape as invalid.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each parse method expects tok_ to hold its first token and leaves tok_ on the token just after
// what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  errs::Result<std::shared_ptr<const Node>> Parse() {
    // Primes tok_ with the first token before descending.
    if (auto e = Next()) return errs::Fail(e);
    auto root = ParseOr(0);
    if (!root) return root;
    // Leftover input is an error: in `a == "x" )` the ")" is reported at offset 9.
    if (tok_.kind != Tok::kEnd) return errs::Fail(Error("unexpected " + Describe(tok_), tok_.pos));
    return root;
  }

 private:
  static errs::error Error(const std::string& what, size_t pos) {
    return errs::New(gofmt::Sprintf("invalid filter expression: %s at offset %d", what, pos));
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd: return "end of expression";
      case Tok::kLParen: return "\"(\"";
      case Tok::kRParen: return "\")\"";
      case Tok::kEq: return "\"==\"";
      case Tok::kNe: return "\"!=\"";
      case Tok::kString: return "quoted value";
      case Tok::kWord: return gofmt::Sprintf("%q", t.text);
    }
    return "token";
  }

  bool IsWord(std::string_view w) const { return tok_.kind == Tok::kWord && tok_.text == w; }

  // Reads the next token into tok_.
  errs::error Next() {
    while (i_ < src_.size() && (src_[i_] == ' ' || src_[i_] == '\t' || src_[i_] == '\n' || src_[i_] == '\r')) ++i_;
    tok_ = Token{};
    tok_.pos = i_;
    // At the end of input tok_ stays kEnd with pos equal to the length.
    if (i_ >= src_.size()) return nullptr;
    char c = src_[i_];
    if (c == '(') { ++i_; tok_.kind = Tok::kLParen; return nullptr; }
    if (c == ')') { ++i_; tok_.kind = Tok::kRParen; return nullptr; }
    if (c == '=' || c == '!') {
      if (i_ + 1 < src_.size() && src_[i_ + 1] == '=') {
        i_ += 2;
        tok_.kind = c == '=' ? Tok::kEq : Tok::kNe;
        return nullptr;
      }
      // A lone '=' or '!' is an error; only "==" and "!=" exist.
      return Error(gofmt::Sprintf("unexpected %q", std::string(1, c)), i_);
    }
    if (c == '"') return ReadString();
    if (IsWordByte(static_cast<unsigned char>(c))) {
      size_t start = i_;
      while (i_ < src_.size() && IsWordByte(static_cast<unsigned char>(src_[i_]))) ++i_;
      tok_.kind = Tok::kWord;
      tok_.text = std::string(src_.substr(start, i_ - start));
      return nullptr;
    }
    // Any other byte, such as '<' or '\'', is rejected at its offset.
    return Error(gofmt::Sprintf("unexpected %q", std::string(1, c)), i_);
  }

  errs::error ReadString() {
    size_t start = i_++;
    std::string out;
    while (true) {
      // An unterminated value is reported at its opening quote, an invalid escape at its
      // backslash.
      if (i_ >= src_.size()) return Error("unterminated quoted value", start);
      char c = src_[i_++];
      if (c == '"') break;
      if (c != '\\') {
        // Other bytes, newlines included, are taken unchanged.
        out += c;
        continue;
      }
      if (i_ >= src_.size()) return Error("unterminated quoted value", start);
      size_t esc = i_ - 1;
      char e = src_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '\\': out += '\\'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x':
        case 'u':
        case 'U': {
          size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (size_t k = 0; k < digits; ++k) {
            int d = i_ < src_.size() ? HexDigit(src_[i_]) : -1;
            if (d < 0) return Error("invalid escape sequence", esc);
            v = v * 16 + static_cast<uint32_t>(d);
            ++i_;
          }
          if (e == 'x') {
            out += static_cast<char>(v);
          } else {
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Error("invalid escape sequence", esc);
            AppendUTF8(out, v);
          }
          break;
        }
        default: return Error("invalid escape sequence", esc);
      }
    }
    tok_.kind = Tok::kString;
    tok_.text = std::move(out);
    tok_.pos = start;
    return nullptr;
  }

  errs::Result<std::shared_ptr<const Node>> ParseOr(int depth) {
    return ParseChain(depth, "or", Node::Kind::kOr, &Parser::ParseAnd);
  }

  errs::Result<std::shared_ptr<const Node>> ParseAnd(int depth) {
    return ParseChain(depth, "and", Node::Kind::kAnd, &Parser::ParseFactor);
  }

  // A single operand is returned with no wrapper node, so `a == "x"` is a bare compare. "p or q or
  // r" gives one flat kOr with three children. Passing ParseAnd as the operand of or makes and
  // bind tighter.
  errs::Result<std::shared_ptr<const Node>> ParseChain(
      int depth, std::string_view keyword, Node::Kind kind,
      errs::Result<std::shared_ptr<const Node>> (Parser::*operand)(int)) {
    auto first = (this->*operand)(depth);
    if (!first) return first;
    if (!IsWord(keyword)) return first;
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->children.push_back(*first);
    while (IsWord(keyword)) {
      if (auto e = Next()) return errs::Fail(e);
      auto next = (this->*operand)(depth);
      if (!next) return next;
      node->children.push_back(*next);
    }
    return node;
  }

  errs::Result<std::shared_ptr<const Node>> ParseFactor(int depth) {
    // Checked on each factor, so nesting through "not" or parentheses beyond kMaxDepth fails
    // before the stack can run out.
    if (depth > kMaxDepth) return errs::Fail(Error("expression nested too deeply", tok_.pos));
    if (IsWord("not")) {
      if (auto e = Next()) return errs::Fail(e);
      // "not" takes one factor only: `not a == "x" and b == "y"` means (not a == "x") and b ==
      // "y".
      auto inner = ParseFactor(depth + 1);
      if (!inner) return inner;
      auto node = std::make_shared<Node>();
      node->kind = Node::Kind::kNot;
      node->children.push_back(*inner);
      return node;
    }
    if (tok_.kind == Tok::kLParen) {
      if (auto e = Next()) return errs::Fail(e);
      auto inner = ParseOr(depth + 1);
      if (!inner) return inner;
      if (tok_.kind != Tok::kRParen) return errs::Fail(Error("expected \")\" but found " + Describe(tok_), tok_.pos));
      if (auto e = Next()) return errs::Fail(e);
      // A parenthesised expression adds no node of its own.
      return inner;
    }
    if (tok_.kind == Tok::kString) return ParseIn();
    if (tok_.kind == Tok::kWord && !IsKeyword(tok_.text)) return ParseComparison();
    return errs::Fail(Error("expected a comparison but found " + Describe(tok_), tok_.pos));
  }

  // Reads a selector word into segments.
  errs::Result<std::vector<std::string>> ParseSelector() {
    if (tok_.kind != Tok::kWord || IsKeyword(tok_.text))
      return errs::Fail(Error("expected a selector but found " + Describe(tok_), tok_.pos));
    std::vector<std::string> path;
    std::string_view w = tok_.text;
    size_t start = 0;
    while (true) {
      size_t dot = w.find('.', start);
      std::string_view seg = w.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // Empty segments are refused, so "a..b", ".a" and "a." fail; "items.0.name" gives
      // {"items","0","name"}, whose numeric segment indexes an array when evaluated.
      if (seg.empty()) return errs::Fail(Error(gofmt::Sprintf("invalid selector %q", tok_.text), tok_.pos));
      path.emplace_back(seg);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (auto e = Next()) return errs::Fail(e);
    return path;
  }

  // Values must be quoted: `a == b` fails with "expected a quoted value after "==" but found "b"".
  errs::Result<std::string> ExpectValue(std::string_view after) {
    if (tok_.kind != Tok::kString)
      return errs::Fail(Error(gofmt::Sprintf("expected a quoted value after %q but found %s", after, Describe(tok_)),
                              tok_.pos));
    std::string v = std::move(tok_.text);
    if (auto e = Next()) return errs::Fail(e);
    return v;
  }

  // value ["not"] "in" selector
  errs::Result<std::shared_ptr<const Node>> ParseIn() {
    auto node = std::make_shared<Node>();
    node->value = std::move(tok_.text);
    if (auto e = Next()) return errs::Fail(e);
    // `"x" in tags` becomes kContains on tags; adding "not" makes it kNotContains.
    node->op = Op::kContains;
    if (IsWord("not")) {
      node->op = Op::kNotContains;
      if (auto e = Next()) return errs::Fail(e);
    }
    if (!IsWord("in")) return errs::Fail(Error("expected \"in\" but found " + Describe(tok_), tok_.pos));
    if (auto e = Next()) return errs::Fail(e);
    auto path = ParseSelector();
    if (!path) return errs::Fail(path.error());
    node->path = std::move(*path);
    return node;
  }

  errs::Result<std::shared_ptr<const Node>> ParseComparison() {
    auto node = std::make_shared<Node>();
    auto path = ParseSelector();
    if (!path) return errs::Fail(path.error());
    node->path = std::move(*path);
    size_t op_pos = tok_.pos;
    std::string_view op_text;
    if (tok_.kind == Tok::kEq) {
      node->op = Op::kEq;
      op_text = "==";
    } else if (tok_.kind == Tok::kNe) {
      node->op = Op::kNe;
      op_text = "!=";
    } else if (IsWord("contains")) {
      node->op = Op::kContains;
      op_text = "contains";
    } else if (IsWord("matches")) {
      node->op = Op::kMatches;
      op_text = "matches";
    } else if (IsWord("not")) {
      if (auto e = Next()) return errs::Fail(e);
      if (!IsWord("matches"))
        return errs::Fail(Error("expected \"matches\" after \"not\" but found " + Describe(tok_), tok_.pos));
      node->op = Op::kNotMatches;
      op_text = "not matches";
    } else if (IsWord("is")) {
      if (auto e = Next()) return errs::Fail(e);
      node->op = Op::kEmpty;
      if (IsWord("not")) {
        node->op = Op::kNotEmpty;
        if (auto e = Next()) return errs::Fail(e);
      }
      if (!IsWord("empty")) return errs::Fail(Error("expected \"empty\" but found " + Describe(tok_), tok_.pos));
      if (auto e = Next()) return errs::Fail(e);
      // The empty tests take no value, so the function returns before ExpectValue.
      return node;
    } else {
      return errs::Fail(Error("expected an operator but found " + Describe(tok_), op_pos));
    }
    if (auto e = Next()) return errs::Fail(e);
    auto value = ExpectValue(op_text);
    if (!value) return errs::Fail(value.error());
    node->value = std::move(*value);
    if (node->op == Op::kMatches || node->op == Op::kNotMatches) {
      re2::RE2::Options opts;
      // With logging off, a bad pattern shows up only as the returned error, at the operator's
      // offset; patterns use RE2 syntax.
      opts.set_log_errors(false);
      auto re = std::make_shared<const re2::RE2>(node->value, opts);
      if (!re->ok())
        return errs::Fail(Error(gofmt::Sprintf("invalid regular expression %q: %s", node->value, re->error()), op_pos));
      node->regex = std::move(re);
    }
    return node;
  }

  std::string_view src_;
  size_t i_ = 0;
  Token tok_;
};

// Objects are walked by key and arrays by a whole decimal segment (no sign, "01" reads as 1); an
// index past the end, a missing key or a scalar in mid-path gives null.
const json* Resolve(const json& root, const std::vector<std::string>& path) {
  const json* cur = &root;
  for (const auto& seg : path) {
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t idx = 0;
      auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
      if (ec != std::errc() || end != seg.data() + seg.size() || idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// The text a scalar compares as; none for null, lists and objects.
std::optional<std::string> TextOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get_ref<const std::string&>();
    // Because scalars compare as text, 3 == "3" and true == "true" both hold.
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      char buf[400];
      // Shortest fixed notation: 2.5 gives "2.5" and 3.0 gives "3".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
      if (ec != std::errc()) return std::nullopt;
      return std::string(buf, end);
    }
    default: return std::nullopt;
  }
}

bool IsEmpty(const json* v) {
  // A missing path counts as empty, while 0 and false are never empty.
  if (v == nullptr || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

// Strings are tested by substring, so an empty value is found in any string. Objects are tested by
// key, and arrays by any element whose scalar text equals value. Numbers and booleans contain
// nothing.
bool Contains(const json& v, const std::string& value) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(value) != std::string::npos;
  if (v.is_object()) return v.contains(value);
  if (v.is_array()) {
    for (const auto& item : v) {
      auto t = TextOf(item);
      if (t && *t == value) return true;
    }
  }
  return false;
}

bool Eval(const Node& n, const json& element) {
  switch (n.kind) {
    case Node::Kind::kOr:
      // Both chains stop at the first child that decides the result.
      for (const auto& c : n.children)
        if (Eval(*c, element)) return true;
      return false;
    case Node::Kind::kAnd:
      for (const auto& c : n.children)
        if (!Eval(*c, element)) return false;
      return true;
    case Node::Kind::kNot: return !Eval(*n.children.front(), element);
    case Node::Kind::kCompare: break;
  }
  const json* v = Resolve(element, n.path);
  switch (n.op) {
    case Op::kEmpty: return IsEmpty(v);
    case Op::kNotEmpty: return !IsEmpty(v);
    case Op::kEq:
    case Op::kNe: {
      bool eq = false;
      if (v) {
        auto t = TextOf(*v);
        eq = t && *t == n.value;
      }
      // A missing or non-scalar value makes == false and != true.
      return n.op == Op::kEq ? eq : !eq;
    }
    case Op::kContains:
    case Op::kNotContains: {
      bool has = v && Contains(*v, n.value);
      return n.op == Op::kContains ? has : !has;
    }
    case Op::kMatches:
    case Op::kNotMatches: {
      bool m = false;
      if (v) {
        auto t = TextOf(*v);
        // PartialMatch is unanchored, so "prod" matches "preprod" unless the pattern uses ^ and $;
        // a missing value makes "not matches" true.
        m = t && re2::RE2::PartialMatch(*t, *n.regex);
      }
      return n.op == Op::kMatches ? m : !m;
    }
  }
  return false;
}

}  // namespace

errs::Result<Filter> Filter::New(std::string_view expression) {
  Parser p(expression);
  auto root = p.Parse();
  // The parse error, with its offset, is returned unchanged.
  if (!root) return errs::Fail(root.error());
  return Filter(std::move(*root));
}

bool Filter::Matches(const json& element) const { return Eval(*root_, element); }

// Takes the list by value so matching elements can be moved out; the result keeps their order.
errs::Result<json> Filter::Apply(json list) const {
  if (!list.is_array()) return errs::Fail(errs::New("filter can only be applied to a list"));
  json out = json::array();
  for (auto& element : list) {
    if (Matches(element)) out.push_back(std::move(element));
  }
  return out;
}

}  // namespace cindral::filterexpr
