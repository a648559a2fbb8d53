/*
 * Parses JSON text into a JsonDoc, a flat array of nodes in document order with string bytes
 * pooled in one buffer. The library's SAX parser drives DocReader, which refuses values nested
 * past the bound and feeds the Builder. Each node keeps end, the index just past its subtree, so a
 * Value walks its children as an index range and measures depth without recursion. Two writers
 * give the tree back as text: one in document order, one with names sorted and repeats collapsed.
 */
#include "pkg/utils/json_doc.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_text.h"
#include "pkg/utils/json_write.h"

namespace cindral::utils {

namespace {

using json = nlohmann::json;

// Hands the library's reading events to a builder. A value past the nesting
// bound stops the reading with that error; so does a syntax error, with the
// library's text.
class DocReader {
 public:
  DocReader(JsonDoc::Builder& out, int max_depth) : out_(out), max_depth_(max_depth) {}

  // Every value, a container included, is checked by Place against the containers already open
  // before it is added; a false return stops the library's parse.
  bool null() { return Place() && (out_.Null(), true); }
  bool boolean(bool v) { return Place() && (out_.Bool(v), true); }
  bool number_integer(json::number_integer_t v) { return Place() && (out_.Int(v), true); }
  bool number_unsigned(json::number_unsigned_t v) { return Place() && (out_.Uint(v), true); }
  bool number_float(json::number_float_t v, const std::string&) { return Place() && (out_.Float(v), true); }
  bool string(std::string& v) { return Place() && (out_.String(v), true); }
  bool binary(json::binary_t&) { return Place() && (out_.Null(), true); }
  bool start_object(std::size_t) { return Place() && (out_.OpenObject(), true); }
  bool start_array(std::size_t) { return Place() && (out_.OpenArray(), true); }
  // A name needs no depth check: the value that follows it is checked by Place.
  bool key(std::string& k) {
    out_.Key(k);
    return true;
  }
  bool end_object() { return out_.Close(), true; }
  bool end_array() { return out_.Close(), true; }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // Keeps the library's message and stops parsing; Parse reports it.
    error = ex.what();
    return false;
  }

  std::optional<std::string> error;

 private:
  // A value lies inside the containers open now.
  bool Place() {
    // Example: with max_depth 0, "[]" passes because the array opens with none open, but "[1]"
    // fails because 1 arrives with one open.
    if (out_.Open() <= static_cast<std::size_t>(max_depth_)) return true;
    error = NestedTooDeeplyText(max_depth_);
    return false;
  }

  JsonDoc::Builder& out_;
  int max_depth_;
};

}  // namespace

std::string NestedTooDeeplyText(int bound) {
  return gofmt::Sprintf("value nested too deeply (more than %d levels)", bound);
}

namespace {

// The library's error for v taken as a value of that kind.
errs::error TypeMustBe(std::string_view kind, JsonDoc::Value v) {
  return errs::New(
      json::type_error::create(302, "type must be " + std::string(kind) + ", but is " + v.TypeName(), nullptr).what());
}

}  // namespace

errs::error ReadTextMember(JsonDoc::Value obj, std::string_view key, std::string& out) {
  const JsonDoc::Value v = obj.Find(key);
  if (!v || v.IsNull()) return nullptr;
  if (!v.IsString()) return TypeMustBe("string", v);
  out = v.String();
  return nullptr;
}

errs::error ReadBoolMember(JsonDoc::Value obj, std::string_view key, bool& out) {
  const JsonDoc::Value v = obj.Find(key);
  if (!v || v.IsNull()) return nullptr;
  if (!v.IsBool()) return TypeMustBe("boolean", v);
  out = v.Bool();
  return nullptr;
}

std::string JsonIncompatibleReferenceText(JsonDoc::Value v) {
  const std::string what = std::string("incompatible ReferenceType for get_ref, actual type is ") + v.TypeName();
  return json::type_error::create(303, what, nullptr).what();
}

errs::Result<JsonDoc> JsonDoc::Parse(std::string_view text, int max_depth) {
  return Parse(text, max_depth, JsonDoc());
}

errs::Result<JsonDoc> JsonDoc::Parse(std::string_view text, int max_depth, JsonDoc recycled) {
  // Node indexes and string offsets are 32-bit, so the text must stay below that bound before
  // anything is built.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return errs::Fail(errs::New("the JSON text is larger than 4 GiB"));
  }
  Builder builder(text.size(), std::move(recycled));
  DocReader reader(builder, max_depth);
  json::sax_parse(text.begin(), text.end(), &reader);
  if (reader.error) return errs::Fail(errs::New(*reader.error));
  try {
    // Runs only on text that parsed; a library exception it throws becomes the returned error.
    RefuseJsonNul(text);
  } catch (const json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
  return builder.Take();
}

// A doc with no nodes, as a default-constructed one, gives an empty Value.
JsonDoc::Value JsonDoc::Root() const { return nodes_.empty() ? Value() : Value(this, 0); }

// ---- Value ------------------------------------------------------------------------

const char* JsonDoc::Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

std::string_view JsonDoc::Value::String() const {
  const Node& n = node();
  // A non-string gives an empty view; a string's view points into the doc's pooled buffer, so it
  // lives no longer than the doc.
  if (n.kind != Kind::kString) return {};
  return std::string_view(doc_->texts_).substr(n.s.off, n.s.len);
}

JsonDoc::Items JsonDoc::Value::Elements() const {
  // A non-array gives the empty range at_..at_; an array's children are the nodes after it up to
  // its end.
  if (!IsArray()) return Items(doc_, at_, at_);
  return Items(doc_, at_ + 1, node().end);
}

JsonDoc::Members JsonDoc::Value::Entries() const {
  if (!IsObject()) return Members(doc_, at_, at_);
  return Members(doc_, at_ + 1, node().end);
}

std::vector<JsonDoc::Member> JsonDoc::Value::EntriesOnce() const {
  std::vector<Member> out;
  out.reserve(Size());
  std::unordered_map<std::string_view, std::size_t> at;  // a name's place in out
  at.reserve(Size());
  for (const Member& m : Entries()) {
    // A repeated name keeps its first place but takes the later value: {"a":1,"b":2,"a":3} gives
    // a:3, b:2.
    const auto [place, added] = at.try_emplace(m.key, out.size());
    if (added) out.push_back(m);
    else out[place->second].value = m.value;
  }
  return out;
}

JsonDoc::Value JsonDoc::Value::Find(std::string_view key) const {
  Value found;
  for (const auto& [k, v] : Entries()) {
    // Keeps scanning past a hit so the last member of that name wins, as in EntriesOnce; each
    // lookup is linear in the object's size.
    if (k == key) found = v;
  }
  return found;
}

bool JsonDoc::Value::NestedDeeperThan(int limit) const {
  if (limit < 0) return true;
  if (!IsArray() && !IsObject()) return false;
  // The ends of the containers around the value at hand, without recursion;
  // a member's name lies where its value does.
  std::vector<std::uint32_t> around{node().end};
  for (std::uint32_t i = at_ + 1; i < node().end; ++i) {
    while (around.back() <= i) around.pop_back();
    // Checked before i's own end is pushed: a container counts those around it, not itself.
    if (around.size() > static_cast<std::size_t>(limit)) return true;
    const Node& n = doc_->nodes_[i];
    if (n.kind == Kind::kArray || n.kind == Kind::kObject) around.push_back(n.end);
  }
  return false;
}

std::string JsonDoc::Value::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

void JsonDoc::Value::DumpTo(std::string& out) const {
  switch (kind()) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += Bool() ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(Int()); return;
    case Kind::kUint: out += std::to_string(Uint()); return;
    case Kind::kFloat: AppendJsonFloat(out, Float()); return;
    case Kind::kString: AppendJsonString(out, String()); return;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      // Recurses once per level, so the stack it takes grows with the depth that Parse allowed.
      for (Value item : Elements()) {
        if (!first) out += ',';
        first = false;
        item.DumpTo(out);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      out += '{';
      bool first = true;
      // Names are written in document order, repeats included.
      for (const auto& [k, v] : Entries()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, k);
        out += ':';
        v.DumpTo(out);
      }
      out += '}';
      return;
    }
  }
}

void JsonDoc::Value::DumpAsPlainTreeTo(std::string& out) const {
  if (IsArray()) {
    out += '[';
    bool first = true;
    for (Value item : Elements()) {
      if (!std::exchange(first, false)) out += ',';
      item.DumpAsPlainTreeTo(out);
    }
    out += ']';
  } else if (IsObject()) {
    std::vector<Member> members;
    members.reserve(Size());
    for (const auto& m : Entries()) members.push_back(m);
    // Stable: of the members of one name, the last stays last.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Only the last of a run of equal names is written, so {"b":1,"a":2,"b":3} comes out as
      // {"a":2,"b":3}.
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (!std::exchange(first, false)) out += ',';
      AppendJsonString(out, members[i].key);
      out += ':';
      members[i].value.DumpAsPlainTreeTo(out);
    }
    out += '}';
  } else {
    DumpTo(out);
  }
}

// ---- Builder ----------------------------------------------------------------------

JsonDoc::Builder::Builder(std::size_t text_bytes, JsonDoc recycled) : doc_(std::move(recycled)) {
  // clear keeps the recycled doc's storage, so a reused doc may need no new allocation.
  doc_.nodes_.clear();
  doc_.texts_.clear();
  // A value takes at least one byte of the text and mostly two, a text's
  // bytes at most its own: reserved whole, such blocks are mapped on their
  // own and take memory only as they fill, and nothing is copied as they grow.
  if (text_bytes > 0) {
    doc_.nodes_.reserve(text_bytes / 2 + 1);
    doc_.texts_.reserve(text_bytes);
  }
}

JsonDoc::Node& JsonDoc::Builder::Add(Kind kind, bool counted) {
  // Keeps every index, and end, which is one past an index, within 32 bits; the bad_alloc is
  // thrown out through the parse.
  if (doc_.nodes_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::bad_alloc();
  // A counted node adds one to the innermost open container's count.
  if (counted && !open_.empty()) ++doc_.nodes_[open_.back()].count;
  Node& n = doc_.nodes_.emplace_back();
  n.kind = kind;
  // end starts one past the node itself, the whole subtree of a scalar; Close moves a container's
  // end past its last descendant.
  n.end = static_cast<std::uint32_t>(doc_.nodes_.size());
  return n;
}

void JsonDoc::Builder::Null() { Add(Kind::kNull); }
void JsonDoc::Builder::Bool(bool v) { Add(Kind::kBool).b = v; }
void JsonDoc::Builder::Int(std::int64_t v) { Add(Kind::kInt).i = v; }
void JsonDoc::Builder::Uint(std::uint64_t v) { Add(Kind::kUint).u = v; }
void JsonDoc::Builder::Float(double v) { Add(Kind::kFloat).d = v; }

void JsonDoc::Builder::Text(std::string_view v, bool counted) {
  if (doc_.texts_.size() + v.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  const auto off = static_cast<std::uint32_t>(doc_.texts_.size());
  doc_.texts_.append(v);
  Node& n = Add(Kind::kString, counted);
  n.s.off = off;
  n.s.len = static_cast<std::uint32_t>(v.size());
}

void JsonDoc::Builder::OpenArray() {
  Add(Kind::kArray).count = 0;
  // Its index goes on the stack of open containers that Add and Close work on.
  open_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size() - 1));
}

void JsonDoc::Builder::OpenObject() {
  Add(Kind::kObject).count = 0;
  open_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size() - 1));
}

void JsonDoc::Builder::Close() {
  Node& n = doc_.nodes_[open_.back()];
  // Example: [1,[2]] is the outer array at 0, 1 at 1, the inner array at 2 and 2 at 3; the inner
  // closes with end 4, then the outer, also with end 4.
  n.end = static_cast<std::uint32_t>(doc_.nodes_.size());
  open_.pop_back();
}

JsonDoc JsonDoc::Builder::Take() { return std::move(doc_); }

}  // namespace cindral::utils
