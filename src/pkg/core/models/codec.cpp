// The generic codecs: each walks a record's Fields() list, so one description of a
// record gives its YAML and JSON readers and writers, its emptiness and its merge.
// Library exceptions stay inside this file.
#include "pkg/core/models/codec.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <memory>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>

#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_depth.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/json_integer.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/text.h"

namespace cindral::models {

namespace {

using JValue = utils::JsonDoc::Value;
using JKind = utils::JsonDoc::Kind;
using yaml::FieldFlag;

constexpr int kMaxDepth = utils::kMaxJsonDepth;
// Aliases and "<<" merge keys can make a small text expand into a huge tree.
// Decoding may do a few steps for each node the text itself holds, and beyond
// that a fixed allowance for what aliases and merges add; a plain file of any
// size stays well inside it, a small file expanding to millions of values does not.
constexpr long kExpansionAllowance = 100'000;
constexpr long kStepsPerSourceNode = 16;

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsStrMap : std::false_type {};
template <class T, class C, class A> struct IsStrMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Record = yaml::DescribedRecord<T>;
// Our own list types (Runtimes, PartialReportsArray ...) count as lists.
template <class T>
concept ListLike = requires { typename T::value_type; } && std::is_base_of_v<std::vector<typename T::value_type>, T>;

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// ---------------------------------------------------------------- emptiness

template <class T>
bool IsEmpty(const T& v, bool json_form);

template <class R>
bool RecordIsEmpty(const R& r, bool json_form) {
  bool empty = true;
  R::Fields([&](yaml::FieldKey, auto m) {
    if (empty && !IsEmpty(r.*m, json_form)) empty = false;
  });
  return empty;
}

// In YAML a record is empty when all its fields are; in JSON a record that cannot be
// absent is always written.
template <class T>
bool IsEmpty(const T& v, bool json_form) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_integral_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, SafeBool>) return !v.value;
  else if constexpr (std::is_same_v<T, Any>) return v.IsNull();
  else if constexpr (std::is_same_v<T, ReferenceBool>) return !json_form && v.IsEmpty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (ListLike<T> || IsStrMap<T>::value) return v.empty();
    else if constexpr (Record<T>) return !json_form && RecordIsEmpty(v, json_form);
  else static_assert(sizeof(T) == 0, "field type without emptiness");
}

// ---------------------------------------------------------------- YAML scalars

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != '_') t += c;
  bool neg = false;
  std::string_view d = t;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) base = 16, d.remove_prefix(2);
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) base = 8, d.remove_prefix(2);
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u, base);
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  if (!neg && u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (neg && u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // Only decimal forms with a digit: "1.5", "-2e3", ".5".
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
  }
  if (!digit) return std::nullopt;
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return v;
}

// What a plain (unquoted, untagged) scalar means.
Any ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Any();
  if (s == "true" || s == "True" || s == "TRUE") return Any(true);
  if (s == "false" || s == "False" || s == "FALSE") return Any(false);
  if (auto i = ParseInt(s)) return Any(*i);
  if (auto f = ParseFloat(s)) return Any(*f);
  return Any(std::string(s));
}

// ---------------------------------------------------------------- the source tree

// A node of the text as the decoder reads it. The library's own node tree
// takes some hundreds of bytes for every value, so a list of short texts grew
// to twenty times the size of its text and more; this one takes a few dozen,
// and its nodes are allocated and freed in blocks.
struct SourceNode {
  enum class Kind : std::uint8_t { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  int line = -1;  // from 0; -1: none
  // As the parser gives it ("?" plain, "!" quoted, "" for a null); shared.
  const std::string* tag = nullptr;
  std::string_view scalar;  // kept by the tree
  // A sequence's items; a mapping's keys and values in turn. An alias is its
  // anchor's node itself, so a node may be reached more than once.
  std::vector<const SourceNode*> children;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMap() const { return kind == Kind::kMap; }
  std::string_view Scalar() const { return scalar; }
  const std::string& Tag() const { return *tag; }
};

bool IsPlain(const SourceNode& n) { return n.Tag() == "?" || n.Tag().empty(); }

Any ResolveScalar(const SourceNode& n) {
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Any(std::string(n.Scalar()));
  return ResolvePlain(n.Scalar());
}

std::string Describe(const SourceNode& n) {
  switch (n.kind) {
    case SourceNode::Kind::kMap: return "!!map";
    case SourceNode::Kind::kSequence: return "!!seq";
    case SourceNode::Kind::kNull: return "!!null";
    default: break;
  }
  Any v = ResolveScalar(n);
  const char* kind = v.IsNull() ? "!!null" : v.IsBool() ? "!!bool" : v.IsInt() ? "!!int" : v.IsFloat() ? "!!float" : "!!str";
  std::string text(n.Scalar());
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return std::string(kind) + " `" + text + "`";
}

bool IsNullNode(const SourceNode& n) {
  if (n.IsNull()) return true;
  return n.IsScalar() && IsPlain(n) && ResolvePlain(n.Scalar()).IsNull();
}

bool IsMergeKey(const SourceNode& k) {
  return k.IsScalar() && k.Scalar() == "<<" && (k.Tag() == "?" || k.Tag() == "tag:yaml.org,2002:merge");
}

// A mapping's key and value.
using Entry = std::pair<const SourceNode*, const SourceNode*>;
errs::error YamlShapeError(const SourceNode& n, std::string_view want, const std::string& path) {
  std::string where = path.empty() ? "" : gofmt::Sprintf(" (key %q)", path);
  return errs::New(gofmt::Sprintf("yaml: line %d: cannot unmarshal %s into %s%s", n.line + 1, Describe(n),
                                  std::string(want), where));
}

errs::error WithPath(const errs::error& cause, const SourceNode& n, const std::string& path) {
  return errs::Wrap(gofmt::Sprintf("yaml: line %d: key %q: %s", n.line + 1, path, cause.Text()), cause);
}

// ---------------------------------------------------------------- source checks

std::string LineError(int line, const std::string& text) { return gofmt::Sprintf("yaml: line %d: %s", line, text); }

// Bytes that are no YAML text: invalid UTF-8 and the control characters YAML
// leaves out (all but tab, line feed, carriage return and next line). Checked
// before parsing, since the parser takes them as they come.
errs::error CheckCharacters(std::string_view text) {
  // UTF-16 text is left to the parser, which converts it.
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) return nullptr;
  int line = 1;
  auto invalid = [&](unsigned char c) {
    return errs::New(LineError(line, gofmt::Sprintf("invalid UTF-8 byte 0x%02X", static_cast<int>(c))));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    const std::size_t len = utils::DecodeRune(text, i, cp);
    if (len == 0) return invalid(c);
    const bool printable = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                           (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!printable) {
      return errs::New(LineError(line, gofmt::Sprintf("control character U+%04X is not allowed", static_cast<int>(cp))));
    }
    if (cp == '\n') ++line;
    i += len;
  }
  return nullptr;
}

// The parser recurses once per level of nesting and, some hundreds of levels
// down, gives up with a message that does not name the nesting ("bad file").
// The readers here stop it first, at the decoder's own bound, and say where.
struct NestedTooDeeply {
  std::string path;
};

errs::error NestedTooDeeplyError(const std::string& path) {
  return errs::New(gofmt::Sprintf("yaml: value nested too deeply at %q", path));
}

// The text's first document as a source tree, built in one pass over the
// parser's events. On the way it counts the nodes the text holds (an alias
// counts once) and refuses a mapping that gives the same key twice, which
// YAML does not allow.
class SourceTree : public YAML::EventHandler {
 public:
  long nodes = 0;
  errs::error err;
  const SourceNode* root = nullptr;  // none for a text without a document

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    Add(Make(SourceNode::Kind::kNull, m, kNoTag, anchor), m, nullptr, kNoTag);
    Count(1, anchor);
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    // The parser refuses an alias to an unknown anchor before this.
    const SourceNode* target = anchor < anchors_.size() ? anchors_[anchor] : nullptr;
    if (target == nullptr) target = &Make(SourceNode::Kind::kNull, YAML::Mark::null_mark(), kNoTag, YAML::NullAnchor);
    Add(*target, YAML::Mark::null_mark(), nullptr, kNoTag);
    if (err) return Count(1, YAML::NullAnchor);  // refused already: counts stay small
    // Aliases may add as many values as the text holds, and a fixed allowance.
    // An alias of a collection still open stands for a value without end.
    const long limit = kExpansionAllowance + nodes;
    const bool finished = anchor < values_.size() && values_[anchor] > 0;
    const long values = finished ? values_[anchor] : limit + 1;
    added_ += values - 1;
    if (added_ > limit) {
      const std::string text = gofmt::Sprintf("aliases or merge keys expand the document beyond %d values (at %q)",
                                              limit, LastPath(frames_.size()));
      err = errs::New(LineError(m.line + 1, text));
    }
    Count(values, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    SourceNode& n = Make(SourceNode::Kind::kScalar, m, tag, anchor);
    n.scalar = Keep(value);
    Add(n, m, &n.scalar, tag);
    Count(1, anchor);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Make(SourceNode::Kind::kSequence, m, tag, anchor), false, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Make(SourceNode::Kind::kMap, m, tag, anchor), true, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // Blocks large enough for the allocator to map each on its own, so that
  // they go back to the system as soon as the tree goes.
  static constexpr std::size_t kBlockNodes = 4096;
  static constexpr std::size_t kTextBlock = 256 * 1024;
  inline static const std::string kNoTag;

  struct Frame {
    SourceNode* node = nullptr;
    bool map = false;
    bool want_key = true;
    // Key text -> line; the texts are kept by the tree.
    std::unordered_map<std::string_view, int> keys;
    YAML::anchor_t anchor = YAML::NullAnchor;
    long values = 1;  // the collection's own node and, so far, what it holds, aliases expanded
  };

  SourceNode& Make(SourceNode::Kind kind, const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor) {
    if (used_ == kBlockNodes) {
      blocks_.push_back(std::make_unique<SourceNode[]>(kBlockNodes));
      used_ = 0;
    }
    SourceNode& n = blocks_.back()[used_++];
    n.kind = kind;
    n.line = m.is_null() ? -1 : m.line;
    n.tag = &*tags_.insert(tag).first;
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, nullptr);
      anchors_[anchor] = &n;
    }
    return n;
  }

  void Open(SourceNode& n, bool map, YAML::anchor_t anchor) {
    Add(n, YAML::Mark::null_mark(), nullptr, kNoTag);
    frames_.push_back(Frame{&n, map, true, {}, anchor, 1});
    if (frames_.size() > static_cast<std::size_t>(kMaxDepth)) throw NestedTooDeeply{LastPath(frames_.size() - 1)};
  }
  void Close() {
    const Frame& f = frames_.back();
    const long values = f.values;
    const YAML::anchor_t anchor = f.anchor;
    frames_.pop_back();
    Count(values, anchor);
  }

  // The values a node finished just now stands for, added to the collection
  // that holds it; an anchored node's are kept for the aliases of its anchor.
  // Aliases are counted here, before anything is decoded, so the decoded
  // document holds at most twice the text's values and the allowance.
  void Count(long values, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) {
      if (values_.size() <= anchor) values_.resize(anchor + 1, 0);
      values_[anchor] = values;
    }
    if (!frames_.empty()) frames_.back().values += values;
  }

  // The key path of the node added last within the outermost `open` open
  // collections, as the decoder names paths: each mapping gives the key of its
  // last value, each list that value's index.
  std::string LastPath(std::size_t open) const {
    std::string path;
    for (std::size_t i = 0; i < open; ++i) {
      const auto& children = frames_[i].node->children;
      if (!frames_[i].map) {
        path = Index(path, children.size() - 1);
        continue;
      }
      const SourceNode* key = children.size() % 2 == 0 ? children[children.size() - 2] : nullptr;
      path = Join(path, key != nullptr && key->IsScalar() ? key->Scalar() : std::string_view("~"));
    }
    return path;
  }

  // Adds n to the open collection (or makes it the root); text is the value
  // of a scalar (null for other nodes, whose keys are not compared). A null
  // key counts as the text "~".
  void Add(const SourceNode& n, const YAML::Mark& m, const std::string_view* text, const std::string& tag) {
    ++nodes;
    if (frames_.empty()) {
      if (root == nullptr) root = &n;
      return;
    }
    Frame& f = frames_.back();
    f.node->children.push_back(&n);
    if (!f.map) return;
    const bool key = f.want_key;
    f.want_key = !f.want_key;
    if (!key || err || m.is_null()) return;
    const std::string_view name = text != nullptr ? *text : std::string_view("~");
    if (name == "<<" && (tag == "?" || tag == "tag:yaml.org,2002:merge")) return;  // merge keys may repeat
    auto [it, fresh] = f.keys.emplace(name, m.line + 1);
    if (!fresh) {
      err = errs::New(LineError(m.line + 1, gofmt::Sprintf("mapping key %q already defined at line %d",
                                                          std::string(it->first), it->second)));
    }
  }

  // A copy of text in the tree's own blocks: a scalar costs its bytes and no
  // allocation of its own.
  std::string_view Keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kTextBlock / 4) {
      large_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      std::copy(text.begin(), text.end(), large_.back().get());
      return {large_.back().get(), text.size()};
    }
    if (text_used_ + text.size() > kTextBlock) {
      texts_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
      text_used_ = 0;
    }
    char* at = texts_.back().get() + text_used_;
    std::copy(text.begin(), text.end(), at);
    text_used_ += text.size();
    return {at, text.size()};
  }

  std::vector<std::unique_ptr<SourceNode[]>> blocks_;
  std::size_t used_ = kBlockNodes;
  std::vector<std::unique_ptr<char[]>> texts_;  // blocks of short texts
  std::size_t text_used_ = kTextBlock;
  std::vector<std::unique_ptr<char[]>> large_;  // one text each
  std::unordered_set<std::string> tags_;
  std::vector<const SourceNode*> anchors_;
  std::vector<long> values_;  // by anchor: the values it stands for; 0 while open
  long added_ = 0;            // values that aliases add beyond their own nodes
  std::vector<Frame> frames_;
};

// A text read as a stream where it lies, without a copy.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Whether a mapping at the top of the first document gives a key, seen from
// the parser's events alone: no tree of the document is built.
class TopLevelKeyFinder : public YAML::EventHandler {
 public:
  explicit TopLevelKeyFinder(std::string_view key) : key_(key) {}
  bool found = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Item(nullptr); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Item(nullptr); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override {
    Item(&value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(false);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(true);
  }
  void OnMapEnd() override { --depth_; }

 private:
  // A node of the top mapping: keys and values take turns.
  void Item(const std::string* text) {
    if (depth_ != 1 || !top_is_map_) return;
    if (want_key_ && text != nullptr && *text == key_) found = true;
    want_key_ = !want_key_;
  }
  void Open(bool map) {
    Item(nullptr);
    if (++depth_ == 1) top_is_map_ = map;
    if (depth_ > kMaxDepth) throw NestedTooDeeply{};
  }

  std::string_view key_;
  int depth_ = 0;
  bool top_is_map_ = false;
  bool want_key_ = true;
};

// ---------------------------------------------------------------- YAML decoding

class YamlDecoder {
 public:
  // source_nodes: the nodes of the text itself (SourceScan).
  explicit YamlDecoder(long source_nodes) : budget_(kExpansionAllowance + kStepsPerSourceNode * source_nodes) {}

  template <class T>
  errs::error Decode(const SourceNode& n, T& out, const std::string& path);

  errs::error ToAny(const SourceNode& n, Any& out, const std::string& path, int depth);

  template <class R>
  errs::error DecodeFields(const SourceNode& n, R& out, const std::string& path);

 private:
  errs::error Step(const SourceNode& n, const std::string& path) {
    if (++steps_ > budget_) {
      return errs::New(LineError(n.line + 1,
                                 gofmt::Sprintf("aliases or merge keys expand the document beyond %d values (at %q)",
                                                budget_, path)));
    }
    return nullptr;
  }
  errs::error Entries(const SourceNode& n, std::vector<Entry>& out, const std::string& path);
  errs::error AppendEntries(const SourceNode& n, std::vector<Entry>& out, std::unordered_map<std::string, size_t>& at,
                            int depth, const std::string& path);
  errs::error DecodeGlobalPre(const SourceNode& n, GlobalPre_& out, const std::string& path);
  errs::error DecodeGlobalPost(const SourceNode& n, GlobalPost_& out, const std::string& path);
  errs::error DecodeCypressOps(const SourceNode& n, CypressOps& out, const std::string& path);
  template <class L>
  errs::error DecodeOneOrList(const SourceNode& n, L& out, const std::string& path);

  long budget_;
  long steps_ = 0;
  int depth_ = 0;
};

// The entries of a mapping with "<<" merge keys expanded: merged entries first
// (earlier sources later, so they win), then the mapping's own; a key met again
// takes the later value in the place of its first entry. Every entry visited
// is a step of the decoding budget, so repeated merges cannot grow without end.
errs::error YamlDecoder::Entries(const SourceNode& n, std::vector<Entry>& out, const std::string& path) {
  out.clear();
  std::unordered_map<std::string, size_t> at;
  return AppendEntries(n, out, at, 0, path);
}

errs::error YamlDecoder::AppendEntries(const SourceNode& n, std::vector<Entry>& out,
                                       std::unordered_map<std::string, size_t>& at, int depth,
                                       const std::string& path) {
  if (!n.IsMap()) return nullptr;
  // A mapping may merge itself through an alias: the recursion must end.
  if (depth > kMaxDepth) {
    return errs::New(LineError(n.line + 1, gofmt::Sprintf("merge keys nested too deeply at %q", path)));
  }
  std::vector<Entry> own;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const SourceNode& key = *n.children[i];
    const SourceNode& src = *n.children[i + 1];
    if (auto e = Step(key, path)) return e;
    if (IsMergeKey(key)) {
      if (src.IsMap()) {
        if (auto e = AppendEntries(src, out, at, depth + 1, path)) return e;
      } else if (src.IsSequence()) {
        for (size_t j = src.children.size(); j-- > 0;) {
          if (auto e = AppendEntries(*src.children[j], out, at, depth + 1, path)) return e;
        }
      }
      continue;
    }
    own.emplace_back(&key, &src);
  }
  for (auto& entry : own) {
    if (entry.first->IsScalar()) {
      auto [pos, fresh] = at.emplace(entry.first->Scalar(), out.size());
      if (!fresh) {
        out[pos->second] = std::move(entry);
        continue;
      }
    }
    out.push_back(std::move(entry));
  }
  return nullptr;
}

// Known YAML keys of a record, inline records included (for inline maps and the
// Cypress options).
template <class R>
void CollectYamlKeys(std::set<std::string, std::less<>>& keys) {
  R::Fields([&](yaml::FieldKey k, auto m) {
    using F = std::remove_cvref_t<decltype(std::declval<R&>().*m)>;
    if constexpr (Record<F>) {
      if (k.Is(FieldFlag::kInlineYaml)) {
        CollectYamlKeys<F>(keys);
        return;
      }
    }
    if (!k.Is(FieldFlag::kInlineYaml)) keys.insert(k.yaml);
  });
}

errs::error YamlDecoder::ToAny(const SourceNode& n, Any& out, const std::string& path, int depth) {
  if (auto e = Step(n, path)) return e;
  if (depth > kMaxDepth) return NestedTooDeeplyError(path);
  switch (n.kind) {
    case SourceNode::Kind::kNull: out = Any(); return nullptr;
    case SourceNode::Kind::kScalar: out = ResolveScalar(n); return nullptr;
    case SourceNode::Kind::kSequence: {
      Any::Array arr;
      arr.reserve(n.children.size());
      for (size_t i = 0; i < n.children.size(); ++i) {
        Any item;
        if (auto e = ToAny(*n.children[i], item, Index(path, i), depth + 1)) return e;
        arr.push_back(std::move(item));
      }
      out = Any(std::move(arr));
      return nullptr;
    }
    case SourceNode::Kind::kMap: {
      Any::Object obj;
      std::vector<Entry> entries;
      if (auto e = Entries(n, entries, path)) return e;
      for (const auto& [k, v] : entries) {
        if (!k->IsScalar()) return YamlShapeError(*k, "a text key", path);
        Any item;
        std::string key(k->Scalar());
        if (auto e = ToAny(*v, item, Join(path, key), depth + 1)) return e;
        obj.insert_or_assign(std::move(key), std::move(item));
      }
      out = Any(std::move(obj));
      return nullptr;
    }
  }
  return nullptr;
}

template <class R>
errs::error YamlDecoder::DecodeFields(const SourceNode& n, R& out, const std::string& path) {
  std::vector<Entry> entries;
  errs::error err = Entries(n, entries, path);
  if (err) return err;
  R::Fields([&](yaml::FieldKey k, auto m) {
    if (err) return;
    auto& field = out.*m;
    using F = std::remove_cvref_t<decltype(field)>;
    if (k.Is(FieldFlag::kInlineYaml)) {
      if constexpr (Record<F>) {
        err = DecodeFields(n, field, path);
      } else if constexpr (IsStrMap<F>::value) {
        std::set<std::string, std::less<>> known;
        CollectYamlKeys<R>(known);
        for (const auto& [k, v] : entries) {
          if (err) break;
          if (!k->IsScalar()) continue;
          const std::string_view key = k->Scalar();
          if (known.contains(key)) continue;
          typename F::mapped_type item{};
          err = Decode(*v, item, Join(path, key));
          if (!err) field.insert_or_assign(std::string(key), std::move(item));
        }
      }
      return;
    }
    // Entries hold each text key once (merged ones included).
    for (const auto& [key, value] : entries) {
      if (key->IsScalar() && key->Scalar() == k.yaml) {
        err = Decode(*value, field, Join(path, k.yaml));
        break;
      }
    }
  });
  return err;
}

template <class T>
errs::error YamlDecoder::Decode(const SourceNode& n, T& out, const std::string& path) {
  if (auto e = Step(n, path)) return e;
  if (depth_ > kMaxDepth) return NestedTooDeeplyError(path);
  struct DepthScope {
    int& d;
    explicit DepthScope(int& x) : d(x) { ++d; }
    ~DepthScope() { --d; }
  } scope(depth_);

  const bool null = IsNullNode(n);
  if constexpr (IsOptional<T>::value) {
    if (null) {
      out.reset();
      return nullptr;
    }
    if (!out) out.emplace();
    return Decode(n, *out, path);
  } else if constexpr (std::is_same_v<T, ReferenceBool>) {
    if (null) {
      out = ReferenceBool{};
      return nullptr;
    }
    if (!n.IsScalar()) return YamlShapeError(n, "a boolean or a reference", path);
    auto r = ReferenceBool::FromYamlText(n.Scalar(), false);
    if (!r) return WithPath(r.error(), n, path);
    out = std::move(*r);
    return nullptr;
  } else if constexpr (std::is_same_v<T, SafeBool>) {
    if (null) return nullptr;
    if (!n.IsScalar()) return YamlShapeError(n, "bool", path);
    auto r = SafeBool::FromYamlText(n.Scalar());
    if (!r) return WithPath(r.error(), n, path);
    out = *r;
    return nullptr;
  } else if constexpr (std::is_same_v<T, Any>) {
    return ToAny(n, out, path, depth_);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (null) return nullptr;
    if (!n.IsScalar()) return YamlShapeError(n, "string", path);
    out = n.Scalar();
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (null) return nullptr;
    if (n.IsScalar()) {
      Any v = ResolveScalar(n);
      if (const bool* b = v.AsBool()) {
        out = *b;
        return nullptr;
      }
      // Older YAML boolean words, accepted when reading only.
      if (IsPlain(n)) {
        static const std::set<std::string, std::less<>> kTrue = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
        static const std::set<std::string, std::less<>> kFalse = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
        if (kTrue.contains(n.Scalar())) return out = true, nullptr;
        if (kFalse.contains(n.Scalar())) return out = false, nullptr;
      }
    }
    return YamlShapeError(n, "bool", path);
  } else if constexpr (std::is_integral_v<T>) {
    if (null) return nullptr;
    if (n.IsScalar()) {
      Any v = ResolveScalar(n);
      if (const std::int64_t* i = v.AsInt()) {
        if (*i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(*i);
          return nullptr;
        }
      }
    }
    return YamlShapeError(n, "int", path);
  } else if constexpr (std::is_same_v<T, GlobalPre_>) {
    return DecodeGlobalPre(n, out, path);
  } else if constexpr (std::is_same_v<T, GlobalPost_>) {
    return DecodeGlobalPost(n, out, path);
  } else if constexpr (std::is_same_v<T, Runtimes> || std::is_same_v<T, PartialReportsArray>) {
    return DecodeOneOrList(n, out, path);
  } else if constexpr (std::is_same_v<T, CypressOps>) {
    return DecodeCypressOps(n, out, path);
  } else if constexpr (std::is_same_v<T, regionmanager::Config>) {
    if (null) return nullptr;
    if (n.IsSequence()) {
      std::vector<regionmanager::VMConfig> vms;
      if (auto e = Decode(n, vms, path); !e) {
        out.VM = std::move(vms);
        out.Storage = {};
        return nullptr;
      }
    }
    if (!n.IsMap()) return YamlShapeError(n, "a region configuration", path);
    regionmanager::Config alias;
    if (auto e = DecodeFields(n, alias, path)) return e;
    out = std::move(alias);
    return nullptr;
  } else if constexpr (std::is_same_v<T, GlimraFrameworkArgs>) {
    if (null) return nullptr;
    if (!n.IsMap()) return YamlShapeError(n, "a mapping", path);
    if (auto e = DecodeFields(n, out, path)) return e;
    if (!out.CropStatusBar) out.CropStatusBar = true;
    return nullptr;
  } else if constexpr (ListLike<T>) {
    if (null) {
      out.clear();
      return nullptr;
    }
    if (!n.IsSequence()) return YamlShapeError(n, "a list", path);
    T items;
    items.reserve(n.children.size());
    for (size_t i = 0; i < n.children.size(); ++i) {
      typename T::value_type item{};
      if (auto e = Decode(*n.children[i], item, Index(path, i))) return e;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return nullptr;
  } else if constexpr (IsStrMap<T>::value) {
    if (null) {
      out.clear();
      return nullptr;
    }
    if (!n.IsMap()) return YamlShapeError(n, "a mapping", path);
    std::vector<Entry> entries;
    if (auto e = Entries(n, entries, path)) return e;
    for (const auto& [k, v] : entries) {
      if (!k->IsScalar()) return YamlShapeError(*k, "a text key", path);
      typename T::mapped_type item{};
      std::string key(k->Scalar());
      if (auto e = Decode(*v, item, Join(path, key))) return e;
      out.insert_or_assign(std::move(key), std::move(item));
    }
    return nullptr;
  } else if constexpr (Record<T>) {
    if (null) return nullptr;
    if (!n.IsMap()) return YamlShapeError(n, "a mapping", path);
    return DecodeFields(n, out, path);
  } else {
    static_assert(sizeof(T) == 0, "field type without a YAML decoder");
  }
}

template <class L>
errs::error YamlDecoder::DecodeOneOrList(const SourceNode& n, L& out, const std::string& path) {
  if (IsNullNode(n)) return nullptr;
  std::vector<typename L::value_type> items;
  auto list_err = Decode(n, items, path);
  if (!list_err) {
    out.assign(items.begin(), items.end());
    return nullptr;
  }
  // A list with a bad entry reports that entry rather than the one-entry reading.
  if (n.IsSequence()) return list_err;
  typename L::value_type one{};
  if (auto e = Decode(n, one, path)) return e;
  out.clear();
  out.push_back(std::move(one));
  return nullptr;
}

// The text entries of a list value; another entry is refused with the key named.
errs::error TextEntries(const Any& v, StringList& out, const std::string& path) {
  out.clear();
  const Any::Array* arr = v.AsArray();
  if (arr == nullptr) return nullptr;
  for (size_t i = 0; i < arr->size(); ++i) {
    const std::string* s = (*arr)[i].AsString();
    if (s == nullptr)
      return errs::New(gofmt::Sprintf("yaml: %s: command %d is not a text: %s", path, static_cast<int>(i + 1),
                                      (*arr)[i].String()));
    out.push_back(*s);
  }
  return nullptr;
}

// The commands and mode shared by the beforeAll and afterAll mappings.
errs::error ReadCommands(const Any::Object& m, std::string& mode, StringList& commands, const std::string& path) {
  if (auto it = m.find("mode"); it != m.end() && it->second.IsString()) mode = *it->second.AsString();
  if (auto local = m.find("local"); local != m.end()) {
    const Any::Object* lm = local->second.AsObject();
    if (lm != nullptr) {
      if (auto c = lm->find("commands"); c != lm->end()) {
        if (!c->second.IsArray() && !c->second.IsNull())
          return errs::New(gofmt::Sprintf("yaml: %s.local.commands must be a list of commands", path));
        if (auto e = TextEntries(c->second, commands, path + ".local.commands")) return e;
        mode = kModeLocal;
      }
    }
    return nullptr;
  }
  if (auto c = m.find("commands"); c != m.end() && c->second.IsArray())
    return TextEntries(c->second, commands, path + ".commands");
  return nullptr;
}

// "to", "metaInfo", "linkValidity", "templatePath" of the mapping under "email".
void ParseEmailOpts(const Any::Object& m, GlobalPostEmailOpts& out) {
  out = GlobalPostEmailOpts{};
  auto e = m.find("email");
  if (e == m.end() || !e->second.IsObject()) return;
  const Any::Object& em = *e->second.AsObject();
  auto texts = [&](const char* key, StringList& list) {
    auto it = em.find(key);
    if (it == em.end() || !it->second.IsArray()) return;
    for (const Any& item : *it->second.AsArray())
      if (const std::string* s = item.AsString()) list.push_back(*s);
  };
  texts("to", out.Email.To);
  texts("metaInfo", out.Email.MetaInfo);
  if (auto it = em.find("linkValidity"); it != em.end() && it->second.IsInt()) {
    out.Email.LinkValidity = *it->second.AsInt();
  }
  if (auto it = em.find("templatePath"); it != em.end() && it->second.IsString()) out.TemplatePath = *it->second.AsString();
}

errs::error YamlDecoder::DecodeGlobalPre(const SourceNode& n, GlobalPre_& out, const std::string& path) {
  if (IsNullNode(n)) return nullptr;
  if (n.IsMap()) {
    Any v;
    if (auto e = ToAny(n, v, path, depth_)) return e;
    const Any::Object& m = *v.AsObject();
    GlobalPre_ fresh;
    if (auto e = ReadCommands(m, fresh.Mode, fresh.Pre.Commands, path)) return e;
    auto text = [&](const char* key, std::string& dst) {
      if (auto it = m.find(key); it != m.end() && it->second.IsString()) dst = *it->second.AsString();
    };
    text("type", fresh.Type);
    text("location", fresh.Location);
    text("runson", fresh.RunsOn);
    if (auto it = m.find("cache"); it != m.end() && it->second.IsBool()) fresh.Cache = *it->second.AsBool();
    out = std::move(fresh);
    return nullptr;
  }
  BeforeAll alt;
  if (auto e = Decode(n, alt, path)) return e;
  GlobalPre_ fresh;
  fresh.Mode = kModeLocal;
  fresh.Pre.Commands = alt.Local.Commands;
  fresh.Type = alt.Type;
  fresh.Location = alt.Location;
  out = std::move(fresh);
  return nullptr;
}

errs::error YamlDecoder::DecodeGlobalPost(const SourceNode& n, GlobalPost_& out, const std::string& path) {
  if (IsNullNode(n)) return nullptr;
  if (n.IsMap()) {
    Any v;
    if (auto e = ToAny(n, v, path, depth_)) return e;
    const Any::Object& m = *v.AsObject();
    GlobalPost_ fresh;
    if (auto e = ReadCommands(m, fresh.Mode, fresh.Post.Commands, path)) return e;
    if (auto it = m.find("runson"); it != m.end() && it->second.IsString()) fresh.RunsOn = *it->second.AsString();
    // The service sends the e-mail only for jobs whose post commands it runs itself.
    if (fresh.Mode != kModeLocal) {
      if (auto it = m.find("downloadArtifacts"); it != m.end() && it->second.IsBool())
        fresh.DownloadArtifacts = *it->second.AsBool();
      ParseEmailOpts(m, fresh.Email);
      if (auto it = m.find("disableEmail"); it != m.end() && it->second.IsBool()) fresh.DisableEmail = *it->second.AsBool();
    }
    out = std::move(fresh);
    return nullptr;
  }
  AfterAll alt;
  if (auto e = Decode(n, alt, path)) return e;
  GlobalPost_ fresh;
  fresh.Mode = kModeLocal;
  fresh.Post.Commands = alt.Local.Commands;
  out = std::move(fresh);
  return nullptr;
}

// ---------------------------------------------------------------- JSON <-> Any

// A document's value as an Any. Documents are held to kMaxDepth levels when
// they are read, so the recursion is bounded.
void DocToAny(JValue j, Any& out) {
  switch (j.kind()) {
    case JKind::kNull: out = Any(); break;
    case JKind::kBool: out = Any(j.Bool()); break;
    case JKind::kInt: out = Any(j.Int()); break;
    case JKind::kUint: {
      const std::uint64_t u = j.Uint();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out = Any(static_cast<double>(u));
      else out = Any(static_cast<std::int64_t>(u));
      break;
    }
    case JKind::kFloat: out = Any(j.Float()); break;
    case JKind::kString: out = Any(std::string(j.String())); break;
    case JKind::kArray: {
      Any::Array arr;
      arr.reserve(j.Size());
      for (JValue item : j.Elements()) DocToAny(item, arr.emplace_back());
      out = Any(std::move(arr));
      break;
    }
    case JKind::kObject: {
      Any::Object obj;
      // A name given twice keeps its last value.
      for (const auto& [k, v] : j.Entries()) {
        Any a;
        DocToAny(v, a);
        obj.insert_or_assign(std::string(k), std::move(a));
      }
      out = Any(std::move(obj));
      break;
    }
  }
}

// An Any as a document, for the decoders that read records in their JSON form.
void AnyToDoc(const Any& v, utils::JsonDoc::Builder& out) {
  struct V {
    utils::JsonDoc::Builder& out;
    void operator()(std::monostate) const { out.Null(); }
    void operator()(bool b) const { out.Bool(b); }
    void operator()(std::int64_t i) const { out.Int(i); }
    void operator()(double d) const {
      if (std::isfinite(d)) out.Float(d);
      else out.Null();
    }
    void operator()(const std::string& s) const { out.String(s); }
    void operator()(const Any::Array& a) const {
      out.OpenArray();
      for (const auto& item : a) AnyToDoc(item, out);
      out.Close();
    }
    void operator()(const Any::Object& o) const {
      out.OpenObject();
      for (const auto& [k, item] : o) {
        out.Key(k);
        AnyToDoc(item, out);
      }
      out.Close();
    }
  };
  std::visit(V{out}, v.storage());
}

std::string JsonKind(JValue j) {
  switch (j.kind()) {
    case JKind::kNull: return "null";
    case JKind::kBool: return "bool";
    case JKind::kInt:
    case JKind::kUint:
    case JKind::kFloat: return "number " + j.Dump();
    case JKind::kString: return "string";
    case JKind::kArray: return "array";
    case JKind::kObject: return "object";
  }
  return "value";
}

errs::error JsonShapeError(JValue j, std::string_view want, const std::string& path) {
  std::string where = path.empty() ? "" : gofmt::Sprintf(" (key %q)", path);
  return errs::New(gofmt::Sprintf("json: cannot unmarshal %s into %s%s", JsonKind(j), std::string(want), where));
}

// A whole number that fits T: a fraction, an exponent form or a value out of
// range is refused like a wrong type, never converted.
template <class T>
bool DocInteger(JValue j, T& out) {
  if (j.kind() == JKind::kUint) return utils::IntegerFits(j.Uint(), out);
  if (j.kind() == JKind::kInt) return utils::IntegerFits(j.Int(), out);
  return false;
}

// ---------------------------------------------------------------- JSON decoding

void AsciiLower(std::string_view in, std::string& out) {
  out.assign(in);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The member names of a record's fields (inline records are read from the
// same object on their own): a member is found by its exact name first, then
// without regard to case.
class FieldIndex {
 public:
  template <class R>
  static const FieldIndex& Of() {
    static const FieldIndex index = [] {
      FieldIndex out;
      int i = 0;
      R::Fields([&](yaml::FieldKey k, auto) {
        out.exact_.emplace(k.json, i);
        std::string folded;
        AsciiLower(k.json, folded);
        out.folded_.emplace(std::move(folded), i);
        ++i;
      });
      out.fields_ = i;
      return out;
    }();
    return index;
  }

  // For each field, the member it reads (an empty value when none): the last
  // of its exact name, else the last whose name matches without regard to case.
  std::vector<JValue> Match(JValue obj) const {
    std::vector<JValue> exact(static_cast<std::size_t>(fields_)), folded(exact.size());
    std::string lower;
    for (const auto& [key, value] : obj.Entries()) {
      if (auto it = exact_.find(key); it != exact_.end()) {
        exact[static_cast<std::size_t>(it->second)] = value;
        continue;
      }
      AsciiLower(key, lower);
      if (auto it = folded_.find(lower); it != folded_.end()) folded[static_cast<std::size_t>(it->second)] = value;
    }
    for (std::size_t i = 0; i < exact.size(); ++i) {
      if (!exact[i]) exact[i] = folded[i];
    }
    return exact;
  }

 private:
  std::unordered_map<std::string_view, int> exact_;
  std::unordered_map<std::string, int> folded_;
  int fields_ = 0;
};

class JsonDecoder {
 public:
  template <class T>
  errs::error Decode(JValue j, T& out, const std::string& path);
  template <class R>
  errs::error DecodeFields(JValue j, R& out, const std::string& path);
};

template <class R>
errs::error JsonDecoder::DecodeFields(JValue j, R& out, const std::string& path) {
  const std::vector<JValue> members = FieldIndex::Of<R>().Match(j);
  errs::error err;
  std::size_t i = 0;
  R::Fields([&](yaml::FieldKey k, auto m) {
    const JValue member = members[i++];
    if (err) return;
    auto& field = out.*m;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Record<F>) {
      if (k.Is(FieldFlag::kInlineJson)) {
        err = DecodeFields(j, field, path);
        return;
      }
    }
    if (member) err = Decode(member, field, Join(path, k.json));
  });
  return err;
}

// Whether an item of that kind may decode as a T (a cheap look at its kind,
// not a decoding).
template <class T>
bool CouldBe(JValue j) {
  if (j.IsNull()) return true;
  if constexpr (IsOptional<T>::value) return CouldBe<typename T::value_type>(j);
  else if constexpr (std::is_same_v<T, std::string>) return j.IsString();
  else if constexpr (std::is_same_v<T, bool>) return j.IsBool();
  else if constexpr (ListLike<T>) return j.IsArray();
  else if constexpr (IsStrMap<T>::value || Record<T>) return j.IsObject();
  else return true;
}

template <class T>
errs::error JsonDecoder::Decode(JValue j, T& out, const std::string& path) {
  const bool null = j.IsNull();
  if constexpr (IsOptional<T>::value) {
    if (null) {
      out.reset();
      return nullptr;
    }
    if (!out) out.emplace();
    return Decode(j, *out, path);
  } else if constexpr (std::is_same_v<T, ReferenceBool>) {
    Any v;
    DocToAny(j, v);
    auto r = ReferenceBool::FromJson(v, j.Dump());
    if (!r) return errs::Wrap(gofmt::Sprintf("json: key %q: %s", path, r.error().Text()), r.error());
    out = std::move(*r);
    return nullptr;
  } else if constexpr (std::is_same_v<T, SafeBool>) {
    auto r = SafeBool::FromJsonText(j.Dump());
    if (!r) return errs::Wrap(gofmt::Sprintf("json: key %q: %s", path, r.error().Text()), r.error());
    out = *r;
    return nullptr;
  } else if constexpr (std::is_same_v<T, Any>) {
    DocToAny(j, out);
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (null) return nullptr;
    if (!j.IsString()) return JsonShapeError(j, "string", path);
    out = j.String();
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (null) return nullptr;
    if (!j.IsBool()) return JsonShapeError(j, "bool", path);
    out = j.Bool();
    return nullptr;
  } else if constexpr (std::is_integral_v<T>) {
    if (null) return nullptr;
    if (DocInteger(j, out)) return nullptr;
    return JsonShapeError(j, "int", path);
  } else if constexpr (std::is_same_v<T, ReportConfigArray>) {
    if (j.IsString()) {
      out = ReportConfigArray{std::string(j.String())};
      return nullptr;
    }
    std::vector<std::string> items;
    if (j.IsArray()) {
      if (auto e = Decode(j, items, path)) return e;
      out.assign(items.begin(), items.end());
      return nullptr;
    }
    return JsonShapeError(j, "a list of texts or a text", path);
  } else if constexpr (std::is_same_v<T, GlimraFrameworkArgs>) {
    if (null) return nullptr;
    if (!j.IsObject()) return JsonShapeError(j, "object", path);
    if (auto e = DecodeFields(j, out, path)) return e;
    if (!out.CropStatusBar) out.CropStatusBar = true;
    return nullptr;
  } else if constexpr (ListLike<T>) {
    if (null) {
      out.clear();
      return nullptr;
    }
    if (!j.IsArray()) return JsonShapeError(j, "array", path);
    T items;
    // Room for every item at once only when each could be one: an item of
    // two bytes must not make room for a record of hundreds before it is
    // refused.
    bool fit = true;
    for (JValue item : j.Elements()) fit = fit && CouldBe<typename T::value_type>(item);
    if (fit) items.reserve(j.Size());
    size_t i = 0;
    for (JValue item : j.Elements()) {
      typename T::value_type v{};
      if (auto e = Decode(item, v, Index(path, i++))) return e;
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return nullptr;
  } else if constexpr (IsStrMap<T>::value) {
    if (null) {
      out.clear();
      return nullptr;
    }
    if (!j.IsObject()) return JsonShapeError(j, "object", path);
    for (const auto& [key, value] : j.Entries()) {
      typename T::mapped_type v{};
      if (auto e = Decode(value, v, Join(path, key))) return e;
      out.insert_or_assign(std::string(key), std::move(v));
    }
    return nullptr;
  } else if constexpr (Record<T>) {
    if (null) return nullptr;
    if (!j.IsObject()) return JsonShapeError(j, "object", path);
    return DecodeFields(j, out, path);
  } else {
    static_assert(sizeof(T) == 0, "field type without a JSON decoder");
  }
}

errs::error YamlDecoder::DecodeCypressOps(const SourceNode& n, CypressOps& out, const std::string& path) {
  if (IsNullNode(n)) return nullptr;
  if (!n.IsMap()) return YamlShapeError(n, "a mapping", path);
  Any v;
  if (auto e = ToAny(n, v, path, depth_)) return e;
  const Any::Object& m = *v.AsObject();
  // The switches are read in their JSON form: a number for a text refuses the value.
  CypressOps fresh;
  utils::JsonDoc::Builder doc;
  AnyToDoc(v, doc);
  const utils::JsonDoc form = doc.Take();
  JsonDecoder jd;
  if (auto e = jd.Decode(form.Root(), fresh, path)) return e;
  std::set<std::string, std::less<>> known;
  CollectYamlKeys<CypressOps>(known);
  AnyMap extra;
  for (const auto& [k, item] : m)
    if (!known.contains(k)) extra.insert_or_assign(k, item);
  // Our own YAML form writes the extra keys under "additionalcapabilities"; keep
  // them when such a file is read back.
  if (auto it = m.find("additionalcapabilities"); it != m.end() && it->second.IsObject())
    for (const auto& [k, item] : *it->second.AsObject())
      if (!known.contains(k)) extra.emplace(k, item);
  fresh.AdditionalCapabilities = std::move(extra);
  out = std::move(fresh);
  return nullptr;
}

// ---------------------------------------------------------------- JSON encoding

// The JSON forms are written straight as text, as the JSON library would
// write them: a large record or value takes no tree of that library on the
// way (some eighty bytes for each value of a long list).
// A map as a JSON object, in the map's order.
template <class Map, class WriteValue>
void WriteMembersJson(std::string& out, const Map& m, WriteValue write) {
  out += '{';
  bool first = true;
  for (const auto& [k, item] : m) {
    if (!first) out += ',';
    first = false;
    utils::AppendJsonString(out, k);
    out += ':';
    write(item);
  }
  out += '}';
}

void WriteAnyJson(std::string& out, const Any& v) {
  struct V {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { utils::AppendJsonFloat(out, d); }
    void operator()(const std::string& s) const { utils::AppendJsonString(out, s); }
    void operator()(const Any::Array& a) const {
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        WriteAnyJson(out, a[i]);
      }
      out += ']';
    }
    void operator()(const Any::Object& o) const {
      WriteMembersJson(out, o, [&](const Any& item) { WriteAnyJson(out, item); });
    }
  };
  std::visit(V{out}, v.storage());
}

template <class T>
void WriteJson(std::string& out, const T& v);

// The members of a record (and of its inline records) into an object begun
// already. masked (when not empty): the text written for "key"; when the record
// leaves its key out, masked_left is set and the caller appends it.
template <class R>
void WriteFieldsJson(std::string& out, const R& r, bool& first, std::string_view masked, bool& masked_left) {
  R::Fields([&](yaml::FieldKey k, auto m) {
    const auto& field = r.*m;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Record<F>) {
      if (k.Is(FieldFlag::kInlineJson)) {
        WriteFieldsJson(out, field, first, masked, masked_left);
        return;
      }
    }
    const bool maskedHere = !masked.empty() && std::string_view(k.json) == "key";
    if (k.Is(FieldFlag::kOmitJson) && IsEmpty(field, true)) {
      if (maskedHere) masked_left = true;
      return;
    }
    if (!first) out += ',';
    first = false;
    utils::AppendJsonString(out, k.json);
    out += ':';
    if (maskedHere) {
      utils::AppendJsonString(out, masked);
      masked_left = false;
    } else {
      WriteJson(out, field);
    }
  });
}

template <class R>
void WriteRecordJson(std::string& out, const R& r, std::string_view masked) {
  out += '{';
  bool first = true, masked_left = false;
  WriteFieldsJson(out, r, first, masked, masked_left);
  if (masked_left) {
    if (!first) out += ',';
    utils::AppendJsonString(out, "key");
    out += ':';
    utils::AppendJsonString(out, masked);
  }
  out += '}';
}

template <class T>
void WriteJson(std::string& out, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) WriteJson(out, *v);
    else out += "null";
  } else if constexpr (std::is_same_v<T, ReferenceBool>) {
    if (v.Value.IsNull()) out += "null";
    else if (v.Type == "bool") out += v.GetBoolValue() ? "true" : "false";
    else WriteAnyJson(out, v.Value);
  } else if constexpr (std::is_same_v<T, SafeBool>) {
    out += v.value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, Any>) {
    WriteAnyJson(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    utils::AppendJsonString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (ListLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      WriteJson(out, item);
    }
    out += ']';
  } else if constexpr (IsStrMap<T>::value) {
    WriteMembersJson(out, v, [&](const typename T::mapped_type& item) { WriteJson(out, item); });
  } else if constexpr (Record<T>) {
    WriteRecordJson(out, v, {});
  } else {
    static_assert(sizeof(T) == 0, "field type without a JSON encoder");
  }
}

// ---------------------------------------------------------------- YAML encoding

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Keep a whole number a floating-point number when read back.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// A text may be written without quotes only when it reads back as the same text.
bool SafePlain(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  auto ok_first = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '.' || c == '$' || c == '('; };
  auto ok_rest = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(" _-./$()@+=^%!?~").find(c) != std::string_view::npos;
  };
  if (!ok_first(s.front())) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!ok_rest(s[i])) return false;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  return ResolvePlain(s).IsString();
}

// The writers below take a YAML::Emitter, or a ValueBuilder that makes of the
// same calls the value their text reads back as.
template <class Out>
void EmitText(Out& out, const std::string& s) {
  if (SafePlain(s)) out << s;
  else out << YAML::DoubleQuoted << s;
}

template <class Out, class T>
void EmitYaml(Out& out, const T& v, bool flow);

template <class Out>
void EmitAny(Out& out, const Any& v, bool flow) {
  if (v.IsNull()) out << YAML::Null;
  else if (const bool* b = v.AsBool()) out << (*b ? "true" : "false");
  else if (const std::int64_t* i = v.AsInt()) out << *i;
  else if (const double* d = v.AsFloat()) out << FloatText(*d);
  else if (const std::string* s = v.AsString()) EmitText(out, *s);
  else if (const Any::Array* a = v.AsArray()) {
    if (flow || a->empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const auto& item : *a) EmitAny(out, item, flow);
    out << YAML::EndSeq;
  } else if (const Any::Object* o = v.AsObject()) {
    if (flow || o->empty()) out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [k, item] : *o) {
      out << YAML::Key;
      EmitText(out, k);
      out << YAML::Value;
      EmitAny(out, item, flow);
    }
    out << YAML::EndMap;
  }
}

template <class Out, class R>
void EmitFields(Out& out, const R& r) {
  R::Fields([&](yaml::FieldKey k, auto m) {
    const auto& field = r.*m;
    using F = std::remove_cvref_t<decltype(field)>;
    if (k.Is(FieldFlag::kInlineYaml)) {
      if constexpr (Record<F>) {
        EmitFields(out, field);
      } else if constexpr (IsStrMap<F>::value) {
        for (const auto& [key, item] : field) {
          out << YAML::Key;
          EmitText(out, key);
          out << YAML::Value;
          EmitYaml(out, item, false);
        }
      }
      return;
    }
    if (k.Is(FieldFlag::kOmitYaml) && IsEmpty(field, false)) return;
    out << YAML::Key << k.yaml << YAML::Value;
    EmitYaml(out, field, k.Is(FieldFlag::kFlow));
  });
}

template <class Out, class T>
void EmitYaml(Out& out, const T& v, bool flow) {
  if constexpr (IsOptional<T>::value) {
    if (v) EmitYaml(out, *v, flow);
    else out << YAML::Null;
  } else if constexpr (std::is_same_v<T, ReferenceBool>) {
    if (v.Type.empty()) out << YAML::Null;
    // A resolved boolean is written as the text "true"/"false".
    else if (v.Type == "bool") out << YAML::DoubleQuoted << (v.GetBoolValue() ? "true" : "false");
    else EmitAny(out, v.Value, flow);
  } else if constexpr (std::is_same_v<T, SafeBool>) {
    out << (v.value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, Any>) {
    EmitAny(out, v, flow);
  } else if constexpr (std::is_same_v<T, std::string>) {
    EmitText(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out << (v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out << static_cast<std::int64_t>(v);
  } else if constexpr (ListLike<T>) {
    if (flow || v.empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const auto& item : v) EmitYaml(out, item, flow);
    out << YAML::EndSeq;
  } else if constexpr (IsStrMap<T>::value) {
    if (flow || v.empty()) out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [k, item] : v) {
      out << YAML::Key;
      EmitText(out, k);
      out << YAML::Value;
      EmitYaml(out, item, flow);
    }
    out << YAML::EndMap;
  } else if constexpr (Record<T>) {
    if (flow) out << YAML::Flow;
    out << YAML::BeginMap;
    EmitFields(out, v);
    out << YAML::EndMap;
  } else {
    static_assert(sizeof(T) == 0, "field type without a YAML encoder");
  }
}

// What the YAML form of a value reads back as, made from the writer's calls
// without the text: a plain scalar resolved as the reader resolves it, a
// quoted one a text, keys as written. Reading the text back built the
// parser's node tree of the whole record, many times the text's size.
class ValueBuilder {
 public:
  ValueBuilder& operator<<(YAML::EMITTER_MANIP manip) {
    switch (manip) {
      case YAML::DoubleQuoted: quoted_ = true; break;
      case YAML::Key: key_next_ = true; break;
      case YAML::Value: key_next_ = false; break;
      case YAML::BeginSeq: Open(Any(Any::Array{})); break;
      case YAML::BeginMap: Open(Any(Any::Object{})); break;
      case YAML::EndSeq:
      case YAML::EndMap: Close(); break;
      default: break;  // the layout of the text
    }
    return *this;
  }
  ValueBuilder& operator<<(const YAML::_Null&) { return Put(Any()); }
  ValueBuilder& operator<<(std::int64_t i) { return Put(Any(i)); }
  ValueBuilder& operator<<(const char* text) { return Scalar(text); }
  ValueBuilder& operator<<(const std::string& text) { return Scalar(text); }

  errs::Result<Any> Take() {
    if (err_) return errs::Fail(err_);
    if (!frames_.empty()) return errs::Fail(errs::New("yaml: a collection was not closed"));
    return std::move(root_);
  }

 private:
  struct Frame {
    Any value;
    std::string key;  // its key in the mapping that holds it
  };

  ValueBuilder& Scalar(std::string_view text) {
    if (key_next_) {
      key_.assign(text);
      key_next_ = false;
      quoted_ = false;
      return *this;
    }
    const bool quoted = std::exchange(quoted_, false);
    return Put(quoted ? Any(std::string(text)) : ResolvePlain(text));
  }
  ValueBuilder& Put(Any v) {
    Attach(std::move(v), std::move(key_));
    key_.clear();
    return *this;
  }
  void Open(Any container) {
    frames_.push_back(Frame{std::move(container), std::move(key_)});
    key_.clear();
  }
  void Close() {
    if (frames_.empty()) return;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Attach(std::move(f.value), std::move(f.key));
  }
  void Attach(Any v, std::string key) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Any& holder = frames_.back().value;
    if (Any::Array* list = holder.AsArray()) {
      list->push_back(std::move(v));
      return;
    }
    // The text would give the key twice, which the reader refuses.
    auto [it, fresh] = holder.AsObject()->emplace(std::move(key), std::move(v));
    if (!fresh && !err_) err_ = errs::New(gofmt::Sprintf("yaml: mapping key %q given twice", it->first));
  }

  std::vector<Frame> frames_;
  Any root_;
  std::string key_;
  bool key_next_ = false;
  bool quoted_ = false;
  errs::error err_;
};

// ---------------------------------------------------------------- merge

template <class T>
void Merge(T& dst, const T& src);

void MergeAny(Any& dst, const Any& src) {
  if (src.IsNull()) return;
  if (dst.IsObject() && src.IsObject()) {
    Any::Object& d = *dst.AsObject();
    for (const auto& [k, v] : *src.AsObject()) {
      auto it = d.find(k);
      if (it == d.end()) d.emplace(k, v);
      else MergeAny(it->second, v);
    }
    return;
  }
  dst = src;
}

template <class T>
void Merge(T& dst, const T& src) {
  if constexpr (IsOptional<T>::value) {
    if (!src) return;
    if constexpr (Record<typename T::value_type>) {
      if (dst) {
        Merge(*dst, *src);
        return;
      }
    }
    dst = src;
  } else if constexpr (std::is_same_v<T, ReferenceBool>) {
    if (!src.Value.IsNull()) dst.Value = src.Value;
    if (!src.Type.empty()) dst.Type = src.Type;
  } else if constexpr (std::is_same_v<T, Any>) {
    MergeAny(dst, src);
  } else if constexpr (IsStrMap<T>::value) {
    for (const auto& [k, v] : src) {
      auto it = dst.find(k);
      if (it == dst.end()) dst.emplace(k, v);
      else Merge(it->second, v);
    }
  } else if constexpr (Record<T>) {
    T::Fields([&](yaml::FieldKey, auto m) { Merge(dst.*m, src.*m); });
  } else {
    // Texts, numbers, booleans and lists: only a non-empty value replaces.
    if (!IsEmpty(src, false)) dst = src;
  }
}

// ---------------------------------------------------------------- memory held

// What a heap block of n bytes takes from the allocator: its header, rounded
// up to the allocator's 16-byte steps.
std::uint64_t Block(std::uint64_t n) { return n == 0 ? 0 : (n + 8 + 15) / 16 * 16; }

template <class T>
std::uint64_t HeapOf(const T& v);

std::uint64_t HeapOfAny(const Any& a) {
  if (const auto* s = a.AsString()) return HeapOf(*s);
  std::uint64_t n = 0;
  if (const auto* arr = a.AsArray()) {
    n += Block(arr->capacity() * sizeof(Any));
    for (const Any& e : *arr) n += HeapOfAny(e);
  } else if (const auto* obj = a.AsObject()) {
    for (const auto& [k, e] : *obj) n += Block(32 + sizeof(Any::Object::value_type)) + HeapOf(k) + HeapOfAny(e);
  }
  return n;
}

// What v holds on the heap beyond its own size (which its owner holds).
template <class T>
std::uint64_t HeapOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Up to 15 characters stay inside the string itself.
    return v.capacity() > 15 ? Block(v.capacity() + 1) : 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, SafeBool>) {
    return 0;
  } else if constexpr (std::is_same_v<T, Any>) {
    return HeapOfAny(v);
  } else if constexpr (std::is_same_v<T, ReferenceBool>) {
    return HeapOfAny(v.Value) + HeapOf(v.Type);
  } else if constexpr (IsOptional<T>::value) {
    return v ? HeapOf(*v) : 0;
  } else if constexpr (ListLike<T>) {
    std::uint64_t n = Block(v.capacity() * sizeof(typename T::value_type));
    for (const auto& e : v) n += HeapOf(e);
    return n;
  } else if constexpr (IsStrMap<T>::value) {
    // A tree node: its links and colour (32 bytes) and the pair.
    std::uint64_t n = 0;
    for (const auto& [k, e] : v) n += Block(32 + sizeof(typename T::value_type)) + HeapOf(k) + HeapOf(e);
    return n;
  } else if constexpr (Record<T>) {
    std::uint64_t n = 0;
    T::Fields([&](yaml::FieldKey, auto m) { n += HeapOf(v.*m); });
    return n;
  } else {
    static_assert(sizeof(T) == 0, "field type without a size");
  }
}

// ---------------------------------------------------------------- entry points

template <class T>
errs::error DecodeYamlText(std::string_view text, T& out) {
  try {
    if (auto e = CheckCharacters(text)) return e;
    SourceTree tree;
    {
      TextBuffer buffer(text);
      std::istream in(&buffer);
      YAML::Parser parser(in);
      parser.HandleNextDocument(tree);
    }
    if (tree.err) return tree.err;
    if (tree.root == nullptr || tree.root->IsNull()) return nullptr;
    YamlDecoder d(tree.nodes);
    return d.Decode(*tree.root, out, "");
  } catch (const NestedTooDeeply& e) {
    return NestedTooDeeplyError(e.path);
  } catch (const YAML::Exception& e) {
    return errs::New(gofmt::Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  } catch (const std::bad_alloc&) {
    return errs::OutOfMemory("yaml");
  } catch (const std::exception& e) {
    return errs::New(gofmt::Sprintf("yaml: %s", e.what()));
  }
}

template <class T>
errs::Result<std::string> EncodeYamlText(const T& v) {
  try {
    YAML::Emitter out;
    out.SetNullFormat(YAML::LowerNull);
    EmitYaml(out, v, false);
    if (!out.good()) return errs::Fail(errs::New("yaml: " + out.GetLastError()));
    return std::string(out.c_str()) + "\n";
  } catch (const std::bad_alloc&) {
    return errs::Fail(errs::OutOfMemory("yaml"));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(gofmt::Sprintf("yaml: %s", e.what())));
  }
}

// An allocation that fails is no fault of the text: its error has
// errs::ErrOutOfMemory for its cause.
template <class T>
errs::error DecodeJsonValue(JValue value, T& out) {
  try {
    JsonDecoder d;
    return d.Decode(value, out, "");
  } catch (const std::bad_alloc&) {
    return errs::OutOfMemory("json");
  }
}

template <class T>
errs::error DecodeJsonText(std::string_view text, T& out) {
  try {
    auto doc = utils::JsonDoc::Parse(text, kMaxDepth);
    if (!doc) return errs::New("json: " + doc.error().Text());
    return DecodeJsonValue(doc->Root(), out);
  } catch (const std::bad_alloc&) {
    return errs::OutOfMemory("json");
  }
}

// masked_key: the text to write for the record's "key" in its place.
template <class T>
errs::Result<std::string> EncodeJsonText(const T& v, const char* masked_key = nullptr) {
  try {
    std::string out;
    if constexpr (Record<T>) WriteRecordJson(out, v, masked_key == nullptr ? std::string_view() : masked_key);
    else WriteJson(out, v);
    return out;
  } catch (const std::bad_alloc&) {
    return errs::Fail(errs::OutOfMemory("json"));
  }
}

constexpr const char* kMaskedKey = "********";

BriselYamlConfig Masked(const BriselYamlConfig& cfg) {
  BriselYamlConfig copy = cfg;
  copy.Key = kMaskedKey;
  return copy;
}

// Required members when the local API binds a record: present and not empty.
template <class R>
errs::error CheckRequired(const R& r, const std::string& path) {
  errs::error err;
  R::Fields([&](yaml::FieldKey k, auto m) {
    if (err) return;
    const auto& field = r.*m;
    using F = std::remove_cvref_t<decltype(field)>;
    std::string p = Join(path, k.json);
    if (k.Is(FieldFlag::kRequiredJson) && IsEmpty(field, true)) {
      err = errs::New(gofmt::Sprintf("required key %q is missing or empty", p));
      return;
    }
    if constexpr (Record<F>) {
      err = CheckRequired(field, k.Is(FieldFlag::kInlineJson) ? path : p);
    } else if constexpr (IsOptional<F>::value) {
      if constexpr (Record<typename F::value_type>)
        if (field) err = CheckRequired(*field, p);
    }
  });
  return err;
}

}  // namespace

bool PlainTextReadsBack(const std::string& s) { return SafePlain(s); }

bool HasTopLevelYamlKey(std::string_view text, std::string_view key) {
  try {
    TopLevelKeyFinder finder(key);
    TextBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    parser.HandleNextDocument(finder);
    return finder.found;
  } catch (...) {
    return false;
  }
}

BriselYamlConfig NewBriselYamlConfig() {
  BriselYamlConfig cfg;
  cfg.Framework.Args = FrameworkArgs{};
  cfg.CollectLocalGitData = true;
  return cfg;
}

errs::Result<BriselYamlConfig> DecodeYaml(std::string_view text) {
  BriselYamlConfig cfg;
  if (auto e = DecodeYamlText(text, cfg)) return errs::Fail(e);
  return cfg;
}

errs::error DecodeYamlInto(std::string_view text, BriselYamlConfig& out) {
  BriselYamlConfig work = out;
  if (auto e = DecodeYamlText(text, work)) return e;
  out = std::move(work);
  return nullptr;
}

std::string EncodeYaml(const BriselYamlConfig& cfg) {
  auto r = EncodeYamlText(Masked(cfg));
  return r ? *r : std::string();
}

errs::Result<yaml::Any> EncodeYamlValue(const BriselYamlConfig& cfg) {
  ValueBuilder out;
  try {
    EmitYaml(out, cfg, false);
  } catch (const std::bad_alloc&) {
    return errs::Fail(errs::OutOfMemory("yaml"));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(gofmt::Sprintf("yaml: %s", e.what())));
  }
  auto value = out.Take();
  if (!value) return value;
  // The key as Masked writes it (a text that is always quoted), without a
  // copy of the whole record.
  if (Any::Object* m = value->AsObject()) m->insert_or_assign("key", Any(kMaskedKey));
  return value;
}

// Masked in the JSON value rather than in a copy of the whole record.
errs::Result<std::string> ToJson(const BriselYamlConfig& cfg) { return EncodeJsonText(cfg, kMaskedKey); }

errs::Result<BriselYamlConfig> FromJson(std::string_view text) {
  BriselYamlConfig cfg;
  if (auto e = DecodeJsonText(text, cfg)) return errs::Fail(e);
  return cfg;
}

errs::Result<BriselYamlConfig> FromJsonValue(utils::JsonDoc::Value value) {
  BriselYamlConfig cfg;
  if (auto e = DecodeJsonValue(value, cfg)) return errs::Fail(e);
  return cfg;
}

yaml::Any AnyFromJson(utils::JsonDoc::Value value) {
  Any out;
  DocToAny(value, out);
  return out;
}

errs::Result<BriselYamlConfig> BindJson(std::string_view text) {
  auto cfg = FromJson(text);
  if (!cfg) return cfg;
  if (auto e = CheckRequired(*cfg, "")) return errs::Fail(e);
  return cfg;
}

template <class T>
errs::Result<T> FromYamlText(std::string_view text) {
  T v{};
  if (auto e = DecodeYamlText(text, v)) return errs::Fail(e);
  return v;
}
template <class T>
errs::Result<std::string> ToYamlText(const T& value) {
  if constexpr (std::is_same_v<T, BriselYamlConfig>) return EncodeYamlText(Masked(value));
  else return EncodeYamlText(value);
}
template <class T>
errs::Result<T> FromJsonText(std::string_view text) {
  T v{};
  if (auto e = DecodeJsonText(text, v)) return errs::Fail(e);
  return v;
}
template <class T>
errs::Result<std::string> ToJsonText(const T& value) {
  if constexpr (std::is_same_v<T, BriselYamlConfig>) return EncodeJsonText(value, kMaskedKey);
  else return EncodeJsonText(value);
}

void MergeOverride(BriselYamlConfig& dst, const BriselYamlConfig& src) { Merge(dst, src); }

std::uint64_t MemoryHeld(const BriselYamlConfig& cfg) { return sizeof(cfg) + HeapOf(cfg); }

std::uint64_t MemoryHeld(const StringMap& map) { return sizeof(map) + HeapOf(map); }

#define CINDRAL_MODELS_CODECS(T)                                      \
  template errs::Result<T> FromYamlText<T>(std::string_view);         \
  template errs::Result<std::string> ToYamlText<T>(const T&);         \
  template errs::Result<T> FromJsonText<T>(std::string_view);         \
  template errs::Result<std::string> ToJsonText<T>(const T&);

CINDRAL_MODELS_CODECS(BriselYamlConfig)
CINDRAL_MODELS_CODECS(YamlPreProcessPayload)
CINDRAL_MODELS_CODECS(Framework)
CINDRAL_MODELS_CODECS(FrameworkArgs)
CINDRAL_MODELS_CODECS(CypressOps)
CINDRAL_MODELS_CODECS(GlimraFrameworkArgs)
CINDRAL_MODELS_CODECS(GlobalPre_)
CINDRAL_MODELS_CODECS(GlobalPost_)
CINDRAL_MODELS_CODECS(Runtimes)
CINDRAL_MODELS_CODECS(PartialReportsArray)
CINDRAL_MODELS_CODECS(ReportConfigArray)
CINDRAL_MODELS_CODECS(ProjectDetails)
CINDRAL_MODELS_CODECS(DefaultProjectConfig)
CINDRAL_MODELS_CODECS(UploadArtefactsStruct)
CINDRAL_MODELS_CODECS(regionmanager::Config)
CINDRAL_MODELS_CODECS(Any)

#undef CINDRAL_MODELS_CODECS

}  // namespace cindral::models
