// The YAML form in which the web server saves a job file from the dashboard.
#include <gtest/gtest.h>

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

TEST(YamlForm, NestingBeyondTheLimitIsRefused) {
  Any deep = Any(1);
  for (int i = 0; i < kMaxYamlFormDepth; ++i) deep = Any(Any::Array{deep});
  EXPECT_TRUE(YamlForm(deep).has_value());
  deep = Any(Any::Array{deep});
  EXPECT_FALSE(YamlForm(deep).has_value());
}

}  // namespace
}  // namespace cindral::web
