// Deep merge of base files, the version-3 test tree, and robustness of the
// decoders against damaged input.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "pkg/core/models/codec.h"
#include "pkg/testdiscoverer/model/tree.h"

namespace cindral {
namespace {

using models::Any;
using models::BriselYamlConfig;

// Decodes the text and records a non-fatal failure with the decoder's error text, then returns a
// default-constructed record so the test can go on checking.
BriselYamlConfig Yaml(const char* text) {
  auto r = models::DecodeYaml(text);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : BriselYamlConfig{};
}

// The assertions show the merge rules: job scalars replace base ones unless they are zero, false
// or empty, lists replace whole, and maps merge key by key into nested levels. For example,
// testDiscovery.args keeps x: 1, takes y: 5 from the job and gains z.
TEST(MergeOverride, EmptyValuesNeverReplace) {
  BriselYamlConfig base = Yaml(
      "concurrency: 4\nautosplit: true\nrunson: linux\npre: [a, b]\nenv: {A: '1', B: '2'}\n"
      "testDiscovery: {mode: static, args: {x: 1, y: 2}}\nframework: {name: jest, args: {appPath: a.apk}}\n"
      "tunnel: true\nsourcePayload: {verifySSL: true}\n");
  BriselYamlConfig job = Yaml(
      "concurrency: 2\nautosplit: false\npre: [c]\nenv: {B: '3'}\ntestDiscovery: {args: {y: 5, z: [1]}}\n"
      "framework: {args: {devices: [d1]}}\nsourcePayload: {verifySSL: false}\n");
  models::MergeOverride(base, job);
  EXPECT_EQ(base.Concurrency, 2);
  EXPECT_TRUE(base.AutoSplit);  // false cannot switch a base's true off
  EXPECT_EQ(base.Runson, "linux");
  EXPECT_EQ(base.Pre, models::StringList{"c"});  // lists replace whole
  EXPECT_EQ(base.Env, (models::StringMap{{"A", "1"}, {"B", "3"}}));
  const Any::Object& args = *base.TestDiscovery.at("args").AsObject();
  EXPECT_EQ(args.at("x"), Any(1));
  EXPECT_EQ(args.at("y"), Any(5));
  EXPECT_TRUE(args.contains("z"));
  EXPECT_EQ(base.TestDiscovery.at("mode"), Any("static"));
  EXPECT_EQ(base.Framework.Name, "jest");
  EXPECT_EQ(base.Framework.Args->AppPath, "a.apk");
  EXPECT_EQ(base.Framework.Args->Devices, models::StringList{"d1"});
  EXPECT_TRUE(base.Tunnel.GetBoolValue());
  // A present optional replaces, also with false.
  EXPECT_EQ(base.SourcePayload.VerifySSL, std::optional<bool>(false));
}

// Walks the tree in pre-order and keeps only the first sighting of each os. The pass goes pkg
// linux, A win, then A's linux again (skipped), t1 mac, B "", other null (nothing), t win
// (skipped), ios. The empty string counts as a value, and a node with only an unknown key still
// parses.
TEST(TestTree, AllRunsOnOSInPreOrderWithoutRepeats) {
  const char* tree = R"([
    {"name":"pkg","type":"package","runson":[{"os":"linux"}],"children":[
      {"name":"A","type":"class","runson":[{"os":"win"},{"os":"linux"}],"children":[
        {"name":"t1","type":"test_function","runson":[{"os":"mac"}]}]},
      {"name":"B","type":"class","runson":[{"os":""}]}]},
    {"name":"other","type":"package","runson":null,"children":[{"name":"t","runson":[{"os":"win"},{"os":"ios"}]}]},
    {"name":"empty","unknown":{"x":1}}
  ])";
  auto r = model::ParseDiscoverResultV3(tree);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GetAllRunsOnOS(), (std::vector<std::string>{"linux", "win", "mac", "", "ios"}));
  // Called on class A, the walk starts at that subtree: A win, linux, then t1 mac.
  EXPECT_EQ((*r)[0].Children->at(0).GetAllRunsOnOS(), (std::vector<std::string>{"win", "linux", "mac"}));
  EXPECT_TRUE(model::DiscoverResultV3{}.GetAllRunsOnOS().empty());
}

// Without an indent, ToJson must reproduce the input byte for byte, so key order and explicit
// null, false and empty-list fields survive the round trip. The two-space indented form must parse
// back to an equal tree.
TEST(TestTree, JsonFormAndRefusals) {
  const char* text =
      R"([{"children":null,"name":"n","annotations":[{"annotation_name":"Test","annotation_args":null}],"type":"suite",)"
      R"("suites":[{"preserveOrder":true,"dependsOnGroups":{"g":["a"]},"enabled":false}],"enabled":true,"runson":[]}])";
  auto r = model::ParseDiscoverResultV3(text);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(model::ToJson(*r), text);
  auto again = model::ParseDiscoverResultV3(model::ToJson(*r, 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);

  // Rejected inputs are a top-level object, a string, an array holding a non-object, runson given
  // as a string, a child name given as a number, a truncated array and empty text.
  for (const char* bad : {"{}", "\"x\"", "[1]", R"([{"runson":"linux"}])", R"([{"children":[{"name":5}]}])", "[", ""}) {
    EXPECT_FALSE(model::ParseDiscoverResultV3(bad)) << bad;
  }
}

// Damaged job files: every mutation either decodes or fails with an error.
TEST(DecoderRobustness, MutatedFixturesNeverCrash) {
  std::ifstream in(std::string(CINDRAL_FIXTURES) + "/jobfiles/every_key.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string fixture = ss.str();
  // The decoded fixture converted to JSON gives a second well-formed input for mutating FromJson.
  auto json = models::ToJson(*models::DecodeYaml(fixture));
  ASSERT_TRUE(json);

  // A fixed seed makes the 150 mutation rounds identical on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20261214);
  const std::string noise = ":-[]{}&*!|>#'\"%@`,? \n\t\\$0\xff\xc3";
  auto mutate = [&](std::string s) {
    // Each mutant gets between 1 and 8 edits.
    int edits = 1 + static_cast<int>(rng() % 8);
    // The loop stops once the string is empty, because rng() % s.size() would otherwise divide by
    // zero.
    for (int i = 0; i < edits && !s.empty(); ++i) {
      size_t pos = rng() % s.size();
      // There are five kinds of damage: overwrite one character with noise, delete up to 20
      // characters, insert one noise character, duplicate a slice of up to 60 characters taken
      // from a random spot, or truncate at pos.
      switch (rng() % 5) {
        case 0: s[pos] = noise[rng() % noise.size()]; break;
        case 1: s.erase(pos, 1 + rng() % 20); break;
        case 2: s.insert(pos, 1, noise[rng() % noise.size()]); break;
        case 3: s.insert(pos, s.substr(rng() % s.size(), 1 + rng() % 60)); break;
        default: s.resize(pos); break;
      }
    }
    return s;
  };
  int decoded = 0;
  for (int i = 0; i < 150; ++i) {
    auto y = models::DecodeYaml(mutate(fixture));
    if (y) {
      ++decoded;
      // Whatever decodes also writes and reads back.
      EXPECT_TRUE(models::DecodeYaml(models::EncodeYaml(*y))) << models::EncodeYaml(*y);
    } else {
      EXPECT_FALSE(y.error().Text().empty());
    }
    // The JSON mutants are only checked for a non-empty error text on failure. A successful decode
    // is not round-tripped.
    auto j = models::FromJson(mutate(*json));
    if (!j) {
      EXPECT_FALSE(j.error().Text().empty());
    }
  }
  // At least one YAML mutant must decode, so the round-trip branch is exercised at all.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace cindral
