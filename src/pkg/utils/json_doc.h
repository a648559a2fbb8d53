// A JSON text read into a compact, read-only document, for the bodies that
// the local servers receive. A value takes 16 bytes and each text its bytes
// once, in two blocks sized from the text before reading, so a list of short
// texts costs a few times its size, not the eighty or so bytes per byte of
// the JSON library's tree. Nothing in it is freed value by value: an
// allocation that fails while a document is read leaves as std::bad_alloc
// with nothing half-built behind it, and destroying a document never
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/utils/json_depth.h"

namespace cindral::utils {

class JsonDoc {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  class Value;
  struct Member;
  template <class Step>
  class Range;
  struct ItemStep;
  struct MemberStep;
  using Items = Range<ItemStep>;
  using Members = Range<MemberStep>;

  // The document of text: the JSON library's own error text for a text that
  // is no JSON document (bytes after the document, a NUL among them,
  // included), and NestedTooDeeplyText(max_depth) for a value that lies
  // inside more than max_depth arrays and objects.
  static errs::Result<JsonDoc> Parse(std::string_view text, int max_depth = kMaxJsonDepth);
  // The same, in the blocks of a document no longer needed: a reader of many
  // texts in a row maps and touches its memory once, not once a text.
  static errs::Result<JsonDoc> Parse(std::string_view text, int max_depth, JsonDoc recycled);

  // Documents made in code, value by value in document order: a container's
  // values follow its Open, then its Close; a member's key comes right
  // before its value.
  class Builder;

  Value Root() const;

 private:
  struct Node {
    Kind kind = Kind::kNull;
    std::uint32_t end = 0;  // the index after this value and all within it
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double d;
      struct {
        std::uint32_t off, len;
      } s;
      std::uint32_t count;  // values of an array, members of an object
    };
    Node() : i(0) {}
  };
  static_assert(sizeof(Node) == 16);

  std::vector<Node> nodes_;
  std::string texts_;
};

// One value of a document; it lives as long as its document.
class JsonDoc::Value {
 public:
  Value() = default;
  explicit operator bool() const { return doc_ != nullptr; }

  Kind kind() const { return node().kind; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsNumber() const { return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kFloat; }
  // "null", "boolean", "number", "string", "array", "object", as the JSON
  // library names them in its messages.
  const char* TypeName() const;

  bool Bool() const { return node().b; }
  std::int64_t Int() const { return node().i; }
  std::uint64_t Uint() const { return node().u; }
  double Float() const { return node().d; }
  std::string_view String() const;
  // Values of an array, members of an object.
  std::size_t Size() const { return IsArray() || IsObject() ? node().count : 0; }

  Items Elements() const;
  Members Entries() const;
  // The members as the library's ordered tree holds them: in document order,
  // a repeated name once, where it first came, with its last value.
  std::vector<Member> EntriesOnce() const;
  // An object's member of that name (the last one, as a repeated name keeps
  // its last value); an empty Value when there is none or this is no object.
  Value Find(std::string_view key) const;
  // True when some value within this one lies inside more than limit arrays
  // and objects (this one lies inside none, its members inside one), as
  // utils::NestedDeeperThan measures the library's values.
  bool NestedDeeperThan(int limit) const;

  // The value as compact JSON, written as the JSON library writes it.
  std::string Dump() const;
  void DumpTo(std::string& out) const;
  // The value as compact JSON as the library writes its plain tree of it:
  // members sorted bytewise by name, a repeated name once with its last
  // value. It recurses once per level: for values whose nesting was bounded
  // first.
  void DumpAsPlainTreeTo(std::string& out) const;

 private:
  friend class JsonDoc;
  template <class Step>
  friend class Range;
  friend struct ItemStep;
  friend struct MemberStep;
  Value(const JsonDoc* doc, std::uint32_t at) : doc_(doc), at_(at) {}
  const Node& node() const { return doc_->nodes_[at_]; }

  const JsonDoc* doc_ = nullptr;
  std::uint32_t at_ = 0;
};

// The values of an array (Items) or the members of an object (Members), in
// document order.
template <class Step>
class JsonDoc::Range {
 public:
  class iterator {
   public:
    auto operator*() const { return Step::At(doc_, at_); }
    iterator& operator++() {
      at_ = Step::Next(doc_, at_);
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    friend class Range;
    iterator(const JsonDoc* doc, std::uint32_t at) : doc_(doc), at_(at) {}
    const JsonDoc* doc_;
    std::uint32_t at_;
  };
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, end_}; }

 private:
  friend class Value;
  Range(const JsonDoc* doc, std::uint32_t first, std::uint32_t end) : doc_(doc), first_(first), end_(end) {}
  const JsonDoc* doc_;
  std::uint32_t first_, end_;
};

struct JsonDoc::Member {
  std::string_view key;
  Value value;
};

// An item is a value; a member is its name, a text, and the value after it.
struct JsonDoc::ItemStep {
  static Value At(const JsonDoc* doc, std::uint32_t at) { return Value(doc, at); }
  static std::uint32_t Next(const JsonDoc* doc, std::uint32_t at) { return doc->nodes_[at].end; }
};
struct JsonDoc::MemberStep {
  static Member At(const JsonDoc* doc, std::uint32_t at) { return {Value(doc, at).String(), Value(doc, at + 1)}; }
  static std::uint32_t Next(const JsonDoc* doc, std::uint32_t at) { return doc->nodes_[at + 1].end; }
};

class JsonDoc::Builder {
 public:
  // Room for what a text of that many bytes can hold, taken as it is used.
  explicit Builder(std::size_t text_bytes = 0) : Builder(text_bytes, JsonDoc()) {}
  // In the blocks of recycled, emptied first.
  Builder(std::size_t text_bytes, JsonDoc recycled);

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float(double v);
  void String(std::string_view v) { Text(v, true); }
  void OpenArray();
  void OpenObject();
  // A member's name: no value of its object.
  void Key(std::string_view key) { Text(key, false); }
  void Close();
  // Containers open now.
  std::size_t Open() const { return open_.size(); }

  JsonDoc Take();

 private:
  JsonDoc::Node& Add(Kind kind, bool counted = true);
  void Text(std::string_view v, bool counted);
  JsonDoc doc_;
  std::vector<std::uint32_t> open_;
};

// The member key of obj read as the JSON library's getters read it, for
// readers that decoded with them: a missing or null member leaves out alone,
// one of another kind fails with the library's type error ("[json.exception.
// type_error.302] type must be string, but is number").
errs::error ReadTextMember(JsonDoc::Value obj, std::string_view key, std::string& out);
errs::error ReadBoolMember(JsonDoc::Value obj, std::string_view key, bool& out);
// The library's error for v taken as an array by reference ("[json.exception.
// type_error.303] incompatible ReferenceType for get_ref, actual type is object").
std::string JsonIncompatibleReferenceText(JsonDoc::Value v);

}  // namespace cindral::utils
