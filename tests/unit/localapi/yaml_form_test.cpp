// The YAML form in which the web server saves a job file from the dashboard.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pkg/core/models/codec.h"
#include "pkg/web/yaml_form.h"

namespace cindral::web {
namespace {

using ::cindral::yaml::Any;

Any FromJson(std::string_view text) {
  auto v = models::FromJsonText<Any>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Any());
}

TEST(YamlForm, WritesTheDocumentedForm) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"a job file", R"({"version":"0.3","concurrency":2})", "concurrency: 2\nversion: \"0.3\"\n"},
      {"key order", R"({"a10":1,"a9":2,"a":3,"B":4,"_x":5,"b10a":6,"b2c":7,"b2":8})",
       "_x: 5\nB: 4\na: 3\na9: 2\na10: 1\nb2: 8\nb2c: 7\nb10a: 6\n"},
      {"texts a reader would take for something else",
       R"({"a":"yes","b":"off","c":"null","d":"12","e":"1.5","f":"true","g":"~","h":"","i":"plain text"})",
       "a: \"yes\"\nb: \"off\"\nc: \"null\"\nd: \"12\"\ne: \"1.5\"\nf: \"true\"\ng: \"~\"\nh: \"\"\ni: plain text\n"},
      {"numbers", R"({"a":1000000,"b":0.00001,"c":1.5,"d":123456,"e":0.0001,"f":-2,"g":2.0,"h":1234567.5})",
       "a: 1e+06\nb: 1e-05\nc: 1.5\nd: 123456\ne: 0.0001\nf: -2\ng: 2\nh: 1.2345675e+06\n"},
      {"list items at their key's column", R"({"l":["a",{"k":"v","z":1},["x","y"],[]]})",
       "l:\n- a\n- k: v\n  z: 1\n- - x\n  - \"y\"\n- []\n"},
      {"literal blocks", R"({"a":"one\ntwo\n","b":"one\ntwo","c":"one\n\ntwo\n\n"})",
       "a: |\n  one\n  two\nb: |-\n  one\n  two\nc: |+\n  one\n\n  two\n\n"},
      {"several lines that a block would change", R"({"a":" lead\nx","b":"trail \nx"})",
       "a: \" lead\\nx\"\nb: \"trail \\nx\"\n"},
      {"nested maps", R"({"a":{"b":{"c":1},"d":[{"e":["f"]}]}})", "a:\n  b:\n    c: 1\n  d:\n  - e:\n    - f\n"},
      {"empty, null and booleans", R"({"e":{},"l":[],"n":null,"t":true,"f":false})",
       "e: {}\nf: false\nl: []\n\"n\": null\nt: true\n"},
      {"a list at the top", R"(["a",1])", "- a\n- 1\n"},
  };
  for (const auto& c : cases) {
    auto got = YamlForm(FromJson(c.json));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(YamlForm, TextsReadBackAsWritten) {
  const Any texts = FromJson(
      R"({"dash":"- x","colon":"a: b","hash":"#c","inner":"a #b","lead":"  lead","trail":"trail ","quote":"say \"hi\"",)"
      R"("tab":"a\tb","ctl":"bell\u0007","uni":"\u00e9t\u00e9","lines":"a\nb\n","yes":"Yes","on":"ON","n":"n",)"
      R"("star":"*ref","amp":"&anchor","bang":"!tag","brace":"{x}","pct":"%x","at":"@x","back":"`x`","q":"'x'",)"
      R"("num":"0x1F","under":"1_000","exp":"1e3","inf":".inf","empty":"","key with: colon":"v","":"empty key"})");
  auto text = YamlForm(texts);
  ASSERT_TRUE(text.has_value());
  auto back = models::FromYamlText<Any>(*text);
  ASSERT_TRUE(back.has_value()) << *text;
  EXPECT_EQ(*back, texts) << *text;
}

// The UTF-8 form of a code point.
std::string Utf8(std::uint32_t cp) {
  std::string out;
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
  return out;
}

// Every character a text may hold, as values on one line, as values of
// several lines (a literal block where it fits) and as keys: the job-file
// reader reads the form back to the same value.
TEST(YamlForm, EveryCharacterReadsBack) {
  Any::Object doc;
  for (std::uint32_t from = 1; from <= 0x10FFFF; from += 512) {
    std::string text, key;
    for (std::uint32_t cp = from; cp < from + 512 && cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      text += Utf8(cp);
      if (cp < from + 128) key += Utf8(cp);
    }
    const std::string name = std::to_string(from);
    doc["k" + name] = Any(text);
    doc["l" + name] = Any("line\n" + text + "\n");
    doc[key] = Any(name);
  }
  // The characters around the controls, alone, where a literal block would fit.
  for (std::uint32_t cp : {0x7Fu, 0x80u, 0x85u, 0x9Fu, 0xA0u, 0x2028u, 0x2029u, 0xFEFFu, 0xFFFEu, 0xFFFFu}) {
    doc["c" + std::to_string(cp)] = Any("a" + Utf8(cp) + "\nb\n");
    doc["v" + std::to_string(cp)] = Any(Utf8(cp));
  }
  const Any value(std::move(doc));
  auto text = YamlForm(value);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  auto back = models::FromYamlText<Any>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(*back == value);
  // A job file of such texts is a job file the loader reads.
  auto job = YamlForm(FromJson(R"({"version":"0.3","runson":"a\u0080b\u009f\uffff","env":{"X":"\u0085"}})"));
  ASSERT_TRUE(job.has_value());
  auto record = models::DecodeYaml(*job);
  ASSERT_TRUE(record.has_value()) << record.error().Text() << "\n" << *job;
  EXPECT_EQ(record->Runson, "a\u0080b\u009f\uffff");
}

// Keys longer than a reader takes as implicit keys, whatever their value.
TEST(YamlForm, LongKeysReadBack) {
  for (std::size_t length : {1000u, 1022u, 1023u, 1024u, 1025u, 1026u, 5000u}) {
    for (const std::string unit : {"a", "\u00e9", "\u0080"}) {
      std::string key;
      while (key.size() < length) key += unit;
      Any::Object doc;
      doc[key] = Any(1);
      doc[key + "m"] = Any(Any::Object{{"x", Any(Any::Array{Any("y")})}, {key, Any("z")}});
      doc[key + "l"] = Any(Any::Array{Any(1), Any(Any::Object{{"a", Any(1)}, {key, Any(2)}}), Any(Any::Array{Any(3)})});
      doc[key + "t"] = Any("one\ntwo\n");
      doc[key + "e"] = Any(Any::Array{});
      const Any value(std::move(doc));
      auto text = YamlForm(value);
      ASSERT_TRUE(text.has_value()) << length;
      auto back = models::FromYamlText<Any>(*text);
      ASSERT_TRUE(back.has_value()) << length << " " << unit << ": " << back.error().Text();
      EXPECT_TRUE(*back == value) << length << " " << unit;
    }
  }
}

TEST(YamlForm, RefusesWhatNoReaderTakesBack) {
  // Bytes that are no UTF-8 text, as a value and as a key.
  EXPECT_FALSE(YamlForm(Any(Any::Object{{"a", Any(std::string("\xff\xfe"))}})).has_value());
  EXPECT_FALSE(YamlForm(Any(Any::Object{{std::string("\xc0\x80"), Any(1)}})).has_value());
  // A form longer than the reader reads.
  Any::Array many;
  for (int i = 0; i < 1000; ++i) many.push_back(Any("item"));
  EXPECT_TRUE(YamlForm(Any(many), 10000).has_value());
  auto big = YamlForm(Any(many), 5000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "the YAML form is larger than 5000 bytes");
}

TEST(YamlForm, NestingBeyondTheLimitIsRefused) {
  Any deep = Any(1);
  for (int i = 0; i < kMaxYamlFormDepth; ++i) deep = Any(Any::Array{deep});
  EXPECT_TRUE(YamlForm(deep).has_value());
  deep = Any(Any::Array{deep});
  EXPECT_FALSE(YamlForm(deep).has_value());
}

}  // namespace
}  // namespace cindral::web
