// The compact JSON documents that request bodies are read into, and the JSON
// text pieces written without the library's tree: both must say and write
// what the JSON library would.
#include "pkg/utils/json_doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "pkg/utils/json_text.h"
#include "pkg/utils/json_write.h"

namespace cindral::utils {
namespace {

std::string LibraryDump(const std::string& text) {
  return nlohmann::ordered_json::parse(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(JsonDocTest, WritesEveryValueAsTheLibraryDoes) {
  const std::vector<std::string> texts = {
      "null", "true", "false", "0", "-1", "1.5", "1.0", "1e10", "1E-7", "-0.0", "0.1", "123456789012345678",
      "18446744073709551615", "-9223372036854775808", "1e308",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0001\u001f\u007f\u00e9\ud83d\ude00 é 😀")",
      "[]", "{}", R"([1,[2,[3,{}]],{"a":[]}])", R"({"b":1,"a":{"c":[true,null,"x"]},"":""})",
  };
  for (const auto& text : texts) {
    auto doc = JsonDoc::Parse(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error().Text();
    EXPECT_EQ(doc->Root().Dump(), LibraryDump(text)) << text;
  }
}

TEST(JsonDocTest, ReadsValuesMembersAndItems) {
  auto doc = JsonDoc::Parse(R"({"n":7,"u":18446744073709551615,"f":2.5,"s":"t","l":[1,"x",null],"o":{"k":false},)"
                            R"("twice":1,"twice":2})");
  ASSERT_TRUE(doc);
  const auto root = doc->Root();
  ASSERT_TRUE(root.IsObject());
  EXPECT_EQ(root.Size(), 8u);
  EXPECT_EQ(root.Find("n").Int(), 7);
  EXPECT_EQ(root.Find("u").Uint(), 18446744073709551615u);
  EXPECT_EQ(root.Find("f").Float(), 2.5);
  EXPECT_EQ(root.Find("s").String(), "t");
  EXPECT_FALSE(root.Find("o").Find("k").Bool());
  EXPECT_FALSE(root.Find("missing"));
  EXPECT_FALSE(root.Find("n").Find("n")) << "no member of a number";
  // A name given twice keeps its last value; the entries keep both.
  EXPECT_EQ(root.Find("twice").Int(), 2);
  std::vector<std::string> names;
  for (const auto& [name, value] : root.Entries()) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"n", "u", "f", "s", "l", "o", "twice", "twice"}));
  std::vector<std::string> kinds;
  for (auto item : root.Find("l").Elements()) kinds.emplace_back(item.TypeName());
  EXPECT_EQ(kinds, (std::vector<std::string>{"number", "string", "null"}));
  EXPECT_EQ(root.Find("l").Size(), 3u);
}

// The two views of an object the library's trees give: the ordered tree's
// members (first place, last value) and the plain tree's text (sorted, last
// value), each compared with the library's own.
TEST(JsonDocTest, MembersAndTextAsTheLibrarysTreesHoldThem) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 13) + "\":" + std::to_string(i) + ",";
  many += "\"\":0}";
  const std::vector<std::string> texts = {
      "{}",
      R"({"a":1})",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":{"x":1},"b":null,"a":[2],"c":"t","a":{"y":{"z":1,"z":2}}})",
      R"({"\u00e9":1,"e":2,"E":3,"":4,"ab":5,"a":6,"\u0000":7,"e":8})",
      many,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto doc = JsonDoc::Parse(text);
    ASSERT_TRUE(doc);
    const auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::pair<std::string, std::string>> want, got;
    for (const auto& [key, value] : ordered.items()) want.emplace_back(key, value.dump());
    // Values within values are the library's to compare.
    for (const auto& [key, value] : doc->Root().EntriesOnce()) {
      got.emplace_back(key, nlohmann::ordered_json::parse(value.Dump()).dump());
    }
    EXPECT_EQ(got, want);
  }
  for (const auto& text : texts) {
    for (const std::string& wrapped : {text, "[" + text + ",[" + text + "],1.5,\"s\",null]"}) {
      auto doc = JsonDoc::Parse(wrapped);
      ASSERT_TRUE(doc) << wrapped;
      std::string got;
      doc->Root().DumpAsPlainTreeTo(got);
      EXPECT_EQ(got, nlohmann::json::parse(wrapped).dump()) << wrapped;
    }
  }
}

// Members read as the library's getters read them, with their errors.
TEST(JsonDocTest, MembersAreReadAsTheLibrarysGettersReadThem) {
  auto doc = JsonDoc::Parse(R"({"s":"t","b":true,"n":null,"i":1,"f":1.5,"a":[],"o":{},"r":"x","r":false})");
  ASSERT_TRUE(doc);
  const auto root = doc->Root();
  const auto library = nlohmann::json::parse(R"({"s":"t","b":true,"n":null,"i":1,"f":1.5,"a":[],"o":{},"r":false})");
  for (const char* key : {"s", "b", "n", "i", "f", "a", "o", "r", "none"}) {
    SCOPED_TRACE(key);
    std::string text = "kept", want_text = "kept", want_error;
    bool flag = true, want_flag = true;
    auto err = ReadTextMember(root, key, text);
    if (library.contains(key) && !library[key].is_null()) {
      try {
        want_text = library[key].get<std::string>();
      } catch (const nlohmann::json::type_error& e) {
        want_error = e.what();
      }
    }
    EXPECT_EQ(err ? err.Text() : "", want_error);
    EXPECT_EQ(text, want_text);

    want_error.clear();
    err = ReadBoolMember(root, key, flag);
    if (library.contains(key) && !library[key].is_null()) {
      try {
        want_flag = library[key].get<bool>();
      } catch (const nlohmann::json::type_error& e) {
        want_error = e.what();
      }
    }
    EXPECT_EQ(err ? err.Text() : "", want_error);
    EXPECT_EQ(flag, want_flag);

    if (!library.contains(key) || library[key].is_array()) continue;
    try {
      (void)library[key].get_ref<const nlohmann::json::array_t&>();
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(JsonIncompatibleReferenceText(root.Find(key)), e.what());
    }
  }
}

// One refusal, naming the bound, at every depth past it; up to it, the
// document is read.
// Texts read one after the other in the blocks of the one before, larger and
// smaller, and after a refused one: each reads as it would alone.
TEST(JsonDocTest, ARecycledDocumentReadsAsAFreshOne) {
  const std::string texts[] = {
      R"({"a":[1,2,3,{"b":"long enough to need room of its own"}],"c":"d"})", "7", R"(["x"])", "[", "{}",
      R"({"a":[1,2,3,{"b":"long enough to need room of its own"}],"c":"d","e":[[[]]]})",
  };
  JsonDoc doc;
  for (const auto& text : texts) {
    auto read = JsonDoc::Parse(text, kMaxJsonDepth, std::move(doc));
    auto fresh = JsonDoc::Parse(text);
    ASSERT_EQ(bool(read), bool(fresh)) << text;
    if (!read) {
      EXPECT_EQ(read.error().Text(), fresh.error().Text());
      doc = JsonDoc();
      continue;
    }
    EXPECT_EQ(read->Root().Dump(), LibraryDump(text)) << text;
    doc = std::move(*read);
  }
}

// The nesting of a value within a document, measured as the library's values
// are measured.
TEST(JsonDocTest, NestingIsMeasuredAsForTheLibrarysValues) {
  for (const char* text : {"1", "[]", "[1]", "[[]]", "[[1]]", R"({"a":{}})", R"({"a":{"b":[1,{"c":[]}]},"d":2})",
                           R"([[[[]]],[[[[1]]]],{}])", R"({"a":"b","c":[{"d":[]},{"e":[2]}]})"}) {
    auto doc = JsonDoc::Parse(text);
    ASSERT_TRUE(doc) << text;
    const auto library = nlohmann::json::parse(text);
    for (int limit = -1; limit <= 6; ++limit) {
      EXPECT_EQ(doc->Root().NestedDeeperThan(limit), NestedDeeperThan(library, limit)) << text << ", " << limit;
    }
  }
}

TEST(JsonDocTest, NestingPastTheBoundIsRefusedWithOneMessage) {
  auto nested = [](int levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); };
  EXPECT_TRUE(JsonDoc::Parse(nested(256)));
  EXPECT_TRUE(JsonDoc::Parse(std::string(257, '[') + std::string(257, ']'))) << "the innermost list holds nothing";
  for (int levels : {257, 300, 100000}) {
    auto doc = JsonDoc::Parse(nested(levels));
    ASSERT_FALSE(doc) << levels;
    EXPECT_EQ(doc.error().Text(), "value nested too deeply (more than 256 levels)") << levels;
  }
  auto shallow = JsonDoc::Parse(R"({"a":{"b":[1]}})", 2);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().Text(), "value nested too deeply (more than 2 levels)");
}

// The library's own text for every document it refuses, a NUL and bytes
// after the document included.
TEST(JsonDocTest, RefusesWhatTheLibraryRefusesWithItsText) {
  const std::vector<std::string> texts = {
      "", "{", "[1,]", R"({"a" 1})", R"("\ud800")", "1e400", "{} x", "tru", "\"\xff\"", std::string("{}\0x", 4),
      std::string("[1]\0", 4),
  };
  for (const auto& text : texts) {
    std::string expected;
    try {
      (void)ParseJson(text);
      FAIL() << "the library took " << text;
    } catch (const nlohmann::json::exception& e) {
      expected = e.what();
    }
    auto doc = JsonDoc::Parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().Text(), expected) << text;
  }
}

// Texts as the library writes them, bytes that are not UTF-8 included.
TEST(JsonWriteTest, TextsAreWrittenAsTheLibraryWritesThem) {
  std::vector<std::string> texts = {
      "", "plain", "quote\" back\\ slash/", std::string("\0\x01\x1f\x7f", 4), "\xc3\xa9\xf0\x9f\x98\x80",
      "\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "ok\xe2\x82", "\xe2\x82\xac\x80x",
  };
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s(random() % 12, '\0');
    for (char& c : s) c = static_cast<char>(random() % 256);
    texts.push_back(s);
  }
  for (const auto& s : texts) {
    std::string mine;
    AppendJsonString(mine, s);
    EXPECT_EQ(mine, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  EXPECT_EQ(JsonTextObject({{"status", "failed"}, {"error", "a \"b\"\n"}}),
            R"({"status":"failed","error":"a \"b\"\n"})");
  std::string number;
  AppendJsonFloat(number, 1.0 / 0.0);
  EXPECT_EQ(number, "null");
}

}  // namespace
}  // namespace cindral::utils
