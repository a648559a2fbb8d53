/*
 * Checks the package.json reader through Parser::Parse on a string stream. The tests cover which
 * library fields it keeps, how dependency tables and workspaces decode, and which malformed
 * documents fail with a message that starts with "JSON decode error: ". ParseText wraps each text
 * in an istringstream, so every test drives the same entry point.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "depparser/nodejs/packagejson/packagejson.h"

namespace cindral::depparser::nodejs::packagejson {
namespace {

// Builds a fresh Parser for each call and returns either a Package or an error whose Text() the
// tests inspect.
errs::Result<Package> ParseText(const std::string& text) {
  std::istringstream in(text);
  return Parser().Parse(in);
}

TEST(PackageJSONTest, LibraryFields) {
  struct Case {
    const char* text;
    std::string id, name, version, license;
  };
  // Each row gives the input and then the expected ID, Name, Version and License. A license that
  // is a number, an array, or an object without a string type leaves License empty. The ID is
  // name@version only when both are present. An exact-case key wins over a case-insensitive match.
  // The bare document null parses to an empty package.
  const Case cases[] = {
      {R"({"name":"app","version":"1.2.3","license":"MIT"})", "app@1.2.3", "app", "1.2.3", "MIT"},
      {R"({"name":"app","license":{"type":"MIT","url":"x"}})", "", "app", "", "MIT"},  // no version: no ID
      {R"({"version":"1.0.0","license":{"type":5}})", "", "", "1.0.0", ""},
      {R"({"name":"a","version":"1","license":5})", "a@1", "a", "1", ""},
      {R"({"name":"a","version":"1","license":["MIT"]})", "a@1", "a", "1", ""},
      {R"({"NAME":"upper","Version":"2"})", "upper@2", "upper", "2", ""},         // case ignored as a fallback
      {R"({"Name":"first","name":"exact","version":"3"})", "exact@3", "exact", "3", ""},
      {R"({"name":"a","version":"1"} trailing text {"name":"b"})", "a@1", "a", "1", ""},  // only the first value
      {"null", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseText(c.text);
    // ASSERT ends this case on a parse failure, so the p-> reads below never touch an error
    // result.
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->Library.ID, c.id);
    EXPECT_EQ(p->Library.Name, c.name);
    EXPECT_EQ(p->Library.Version, c.version);
    EXPECT_EQ(p->Library.License, c.license);
  }
}

TEST(PackageJSONTest, Tables) {
  auto p = ParseText(R"({"dependencies":{"react":"^18"},"devDependencies":null,
    "engines":{"node":">=18"},"workspaces":["packages/*"],"private":true,"scripts":{"t":1}})");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // A table that is null and a table that is missing both come out as an empty optional. Present
  // tables are kept as string maps. Keys such as private and scripts, whose values are not
  // strings, are passed over and do not cause a failure.
  ASSERT_TRUE(p->Dependencies.has_value());
  EXPECT_EQ(p->Dependencies->at("react"), "^18");
  EXPECT_FALSE(p->DevDependencies.has_value());       // null
  EXPECT_FALSE(p->OptionalDependencies.has_value());  // missing
  EXPECT_EQ(p->Engines->at("node"), ">=18");
  EXPECT_EQ(p->Workspaces, (std::vector<std::string>{"packages/*"}));
}

TEST(PackageJSONTest, DecodeErrors) {
  // These inputs fail: wrong value types (a workspaces object, a numeric version, an array where a
  // map is expected, a numeric name, a string engines), truncated or empty text, and a top-level
  // array. The message must begin with the prefix and carry more text after it.
  const char* cases[] = {
      R"({"name":"a","workspaces":{"packages":["a"]}})",
      R"({"dependencies":{"jest":29}})",
      R"({"dependencies":[]})",
      R"({"name":7})",
      R"({"engines":"node"})",
      R"({"name":)",
      "",
      "[1,2]",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto p = ParseText(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text().rfind("JSON decode error: ", 0), 0u) << p.error().Text();
    EXPECT_GT(p.error().Text().size(), std::string("JSON decode error: ").size());
  }
}

}  // namespace
}  // namespace cindral::depparser::nodejs::packagejson
