// The nesting measure every reader applies to a received JSON value before
// writing it out, comparing or copying it.
#include "pkg/utils/json_depth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace cindral::utils {
namespace {

TEST(JsonDepthTest, CountsTheContainersAroundTheDeepestValue) {
  struct Case {
    std::string text;
    int depth;  // the least limit that holds it
  } cases[] = {
      {"1", 0},           {"[]", 0},          {"{}", 0},          {"[1]", 1},
      {R"({"a":{}})", 1}, {"[[1],2]", 2},     {"[1,[2,[3]]]", 3}, {R"({"a":[{"b":[]}],"c":1})", 3},
  };
  for (const auto& c : cases) {
    auto plain = nlohmann::json::parse(c.text);
    auto ordered = nlohmann::ordered_json::parse(c.text);
    EXPECT_FALSE(NestedDeeperThan(plain, c.depth)) << c.text;
    EXPECT_TRUE(c.depth == 0 || NestedDeeperThan(plain, c.depth - 1)) << c.text;
    EXPECT_FALSE(NestedDeeperThan(ordered, c.depth)) << c.text;
    EXPECT_TRUE(c.depth == 0 || NestedDeeperThan(ordered, c.depth - 1)) << c.text;
  }
  // A hundred thousand levels: measured without a call per level.
  const int deep = 100000;
  auto v = nlohmann::json::parse(std::string(deep, '[') + std::string(deep, ']'));
  EXPECT_TRUE(NestedDeeperThan(v, 256));
  EXPECT_FALSE(NestedDeeperThan(v, deep));
}

}  // namespace
}  // namespace cindral::utils
