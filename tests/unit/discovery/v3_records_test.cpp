// The smaller version-3 records: filter requests, the engine's environment
// file, and the Maven extensions file as read and as written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/testdiscoverer/model/extensions.h"
#include "pkg/testdiscoverer/model/records.h"
#include "pkg/testdiscoverer/model/tree.h"

namespace cindral {
namespace {

// Unknown keys such as "other" are ignored when decoding a filter request, and an environment
// record must come back out of ToJson byte for byte as it went in. That covers key order ("values"
// before "name"), compact separators, and a null propertyVars staying null rather than becoming an
// empty list.
TEST(V3Records, FilterRequestAndEnvironmentDecode) {
  auto req = model::ParseTestFilterRequest(R"({"filter":"fileMethod.name ~ \"login\"","other":1})");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->Filter, "fileMethod.name ~ \"login\"");
  // An object without a "filter" key still parses, and Filter is then the empty string.
  EXPECT_EQ(model::ParseTestFilterRequest("{}")->Filter, "");

  const char* env = R"({"envVars":[{"values":[{"filename":"pom.xml","value":"qa"}],"name":"ENV"}],"propertyVars":null})";
  auto got = model::ParseEnv(env);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->EnvVars);
  EXPECT_EQ(got->EnvVars->at(0).Name, "ENV");
  EXPECT_EQ(got->EnvVars->at(0).Values->at(0), (model::VarValue{"pom.xml", "qa"}));
  // A JSON null list decodes to an absent optional, which is kept apart from an empty vector so
  // that it can be written back as null.
  EXPECT_FALSE(got->PropertyVars);
  // Called with the default indent, ToJson writes compact output, so equality with the input
  // checks both key order and spacing.
  EXPECT_EQ(model::ToJson(*got), env);

  // The rejected filter inputs are empty text, top-level values that are not objects, a filter
  // that is not a string, and a truncated object.
  for (const char* bad : {"", "[]", "\"x\"", R"({"filter":3})", "{"}) {
    EXPECT_FALSE(model::ParseTestFilterRequest(bad)) << bad;
  }
  // The rejected environments are an array at the top, envVars given as an object, a value entry
  // whose value is a number, and a propertyVars entry that is not an object.
  for (const char* bad : {"[]", R"({"envVars":{}})", R"({"envVars":[{"values":[{"value":1}]}]})", R"({"propertyVars":[3]})"}) {
    EXPECT_FALSE(model::ParseEnv(bad)) << bad;
  }
}

// The environment record as the JSON library's ordered tree dumps it.
std::string LibraryEnvJson(const model::Env& env, int indent) {
  using ordered = nlohmann::ordered_json;
  // Builds the reference tree for one optional list. An absent list becomes null, and an absent
  // Values becomes a null "values". Keys go in as "values" then "name", and ordered_json keeps
  // that insertion order when dumping.
  auto vars = [](const std::optional<std::vector<model::Vars>>& list) {
    if (!list) return ordered(nullptr);
    ordered arr = ordered::array();
    for (const auto& v : *list) {
      ordered values = nullptr;
      if (v.Values) {
        values = ordered::array();
        for (const auto& x : *v.Values) values.push_back(ordered{{"filename", x.Filename}, {"value", x.Value}});
      }
      arr.push_back(ordered{{"values", std::move(values)}, {"name", v.Name}});
    }
    return arr;
  };
  ordered o = ordered::object();
  o["envVars"] = vars(env.EnvVars);
  o["propertyVars"] = vars(env.PropertyVars);
  // ensure_ascii false writes valid non-ASCII bytes as they are. The replace handler puts U+FFFD
  // in place of invalid UTF-8 instead of throwing, so every byte string in the table has a defined
  // expected output.
  return o.dump(indent, ' ', false, ordered::error_handler_t::replace);
}

// ToJson must match the library's own dump for every record shape and every indent, so escaping,
// invalid bytes and layout all agree with the reference.
TEST(V3Records, EnvironmentIsWrittenAsTheLibraryDumpsIt) {
  // Escapes, control bytes, a NUL, and bytes that are not UTF-8 (stray,
  // truncated, overlong, surrogate, past U+10FFFF), each also at a text's end.
  const std::vector<std::string> texts = {
      "", "plain", "q\"b\\s/", "\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4),
      "\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac", "\xff", "a\x80" "b", "ok\xc3", "x\xe2\x82", "\xc0\xaf", "\xed\xa0\x80!",
      "\xf4\x90\x80\x80", "\xfe\xfe\xc3\xa9\xff",
  };
  std::vector<model::VarValue> values;
  // Each value pairs text i as filename with text 13-i as value, so with 14 texts the first text
  // meets the last and every odd byte appears in both fields.
  for (std::size_t i = 0; i < texts.size(); ++i) values.push_back({texts[i], texts[texts.size() - 1 - i]});
  std::vector<model::Vars> vars;
  // Every Vars entry carries the full values list and takes one text as its name, so each text is
  // also written in the "name" position.
  for (const auto& t : texts) vars.push_back({values, t});
  // The shapes are: both lists absent (both null), both empty ([]), an entry with null values
  // beside one with an empty list, a value of two empty strings, and the full table with a newline
  // name and an invalid-byte name.
  const model::Env records[] = {
      {},
      {std::vector<model::Vars>{}, std::vector<model::Vars>{}},
      {std::vector<model::Vars>{{std::nullopt, "N"}, {std::vector<model::VarValue>{}, ""}}, std::nullopt},
      {std::nullopt, std::vector<model::Vars>{{std::vector<model::VarValue>{{"", ""}}, "P"}}},
      {vars, std::vector<model::Vars>{{values, "\n"}, {std::nullopt, "\xff"}}},
  };
  for (const auto& env : records) {
    // An indent of -1 gives compact output. An indent of 0 still breaks lines but indents by
    // nothing, and positive widths indent each level by that many spaces.
    for (int indent : {-1, 0, 1, 2, 4}) {
      EXPECT_EQ(model::ToJson(env, indent), LibraryEnvJson(env, indent)) << "indent " << indent;
    }
  }
}

// Reading skips the XML declaration and comments, takes elements by local name under the default
// namespace, and ignores unknown children such as configuration. It decodes &amp; and leaves a
// missing version empty.
TEST(MavenExtensions, ReadByLocalNamesAndWrittenIndented) {
  const char* file = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- the project's own comment -->
<extensions xmlns="http://maven.apache.org/EXTENSIONS/1.0.0"
            xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
            xsi:schemaLocation="http://maven.apache.org/EXTENSIONS/1.0.0 https://maven.apache.org/xsd/core-extensions-1.0.0.xsd">
  <extension>
    <groupId>com.morvane</groupId>
    <artifactId>ext</artifactId>
    <version>1.2.0</version>
    <configuration><x>1</x></configuration>
  </extension>
  <extension><groupId>org.x</groupId><artifactId>a&amp;b</artifactId></extension>
</extensions>)";
  auto doc = model::UnmarshalExtensions(file);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Xmlns, "http://maven.apache.org/EXTENSIONS/1.0.0");
  EXPECT_EQ(doc->Xsi, "http://www.w3.org/2001/XMLSchema-instance");
  EXPECT_EQ(doc->SchemaLocation,
            "http://maven.apache.org/EXTENSIONS/1.0.0 https://maven.apache.org/xsd/core-extensions-1.0.0.xsd");
  ASSERT_EQ(doc->Extensions.size(), 2u);
  EXPECT_EQ(doc->Extensions[0], (model::Extension{"com.morvane", "ext", "1.2.0"}));
  EXPECT_EQ(doc->Extensions[1], (model::Extension{"org.x", "a&b", ""}));

  // The fields are given in order: namespace, xsi namespace, schema location, then the extension
  // list.
  model::ExtensionMarshal out{"ns", "xsi", "a b", {doc->Extensions[1]}};
  // The second argument starts every line and the third is added once per nesting level.
  // Extensions therefore sit at 2+4 spaces and their fields at 2+8. An empty version is still
  // written, and & is escaped again.
  EXPECT_EQ(model::MarshalExtensions(out, "  ", "    "),
            "  <extensions xmlns=\"ns\" xmlns:xsi=\"xsi\" xsi:schemaLocation=\"a b\">\n"
            "      <extension>\n"
            "          <groupId>org.x</groupId>\n"
            "          <artifactId>a&amp;b</artifactId>\n"
            "          <version></version>\n"
            "      </extension>\n"
            "  </extensions>");
  // With no extensions the root closes on the same line, and empty attributes are still written
  // out.
  EXPECT_EQ(model::MarshalExtensions({}, "  ", "    "),
            "  <extensions xmlns=\"\" xmlns:xsi=\"\" xsi:schemaLocation=\"\"></extensions>");
  // What is written reads back the same.
  auto back = model::UnmarshalExtensions(model::MarshalExtensions(out, "", "\t"));
  ASSERT_TRUE(back);
  // The tab-indented output parses back to equal extensions and an equal schema location, so
  // writing and reading agree.
  EXPECT_EQ(back->Extensions, out.Extensions);
  EXPECT_EQ(back->SchemaLocation, "a b");

  // Empty text, an unclosed root, a different root element, and non-XML text are all rejected.
  for (const char* bad : {"", "<extensions>", "<project/>", "not xml"}) {
    EXPECT_FALSE(model::UnmarshalExtensions(bad)) << bad;
  }
}

}  // namespace
}  // namespace cindral
