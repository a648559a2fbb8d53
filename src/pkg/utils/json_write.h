// Pieces of JSON text written as the JSON library writes them (no escapes
// beyond the required ones, U+FFFD for bytes that are not UTF-8), for
// writers that make texts without building the library's tree first.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cindral::utils {

// s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s);
// d as a JSON number (null when it is not finite, as the library writes it).
void AppendJsonFloat(std::string& out, double d);

// {"name":"text",...}: an object of text members, in their order. Small
// replies are written with it rather than with the library's tree, whose
// end allocates: where memory has run short, that ends the process.
std::string JsonTextObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// Writes a record's JSON text straight into out, in the form of the
// library's dump with that indent (< 0: one line): each member and element
// on a line of its own, indented by its depth, ": " after a name, "[]" for an
// empty list. The caller opens each object and names its members.
class JsonTextWriter {
 public:
  JsonTextWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

  void Open(char c) { out_ += c; }
  // The container's end, on a line of its own at depth.
  void Close(char c, int depth) {
    Break(depth);
    out_ += c;
  }
  // A member's name at depth, after a comma unless it is the first.
  void Key(std::string_view key, int depth, bool first = false);
  void String(std::string_view s) { AppendJsonString(out_, s); }
  void TextMember(std::string_view key, std::string_view value, int depth, bool first = false) {
    Key(key, depth, first);
    String(value);
  }
  void BoolMember(std::string_view key, bool value, int depth, bool first = false) {
    Key(key, depth, first);
    out_ += value ? "true" : "false";
  }
  void Null() { out_ += "null"; }

  // items at depth, each written by each(item, its depth).
  template <class T, class F>
  void List(const std::vector<T>& items, int depth, F each) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!std::exchange(first, false)) out_ += ',';
      Break(depth + 1);
      each(item, depth + 1);
    }
    Close(']', depth);
  }
  // null when there is no list.
  template <class T, class F>
  void List(const std::optional<std::vector<T>>& items, int depth, F each) {
    if (!items) return Null();
    List(*items, depth, each);
  }

 protected:
  void Break(int depth);

  std::string& out_;
  int indent_;
};

}  // namespace cindral::utils
