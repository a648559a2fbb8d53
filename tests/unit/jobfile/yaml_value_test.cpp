// The record's YAML form as a value (EncodeYamlValue) is what its text reads
// back as, for every job file of the fixtures and for values whose text form
// is easy to get wrong (numbers, words and texts that look like them, keys
// that look like merge keys, empty collections).
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/core/models/codec.h"
#include "support/files.h"

namespace cindral::models {
namespace {

namespace fs = std::filesystem;

// The value both ways; empty when they agree.
std::string Disagreement(const BriselYamlConfig& record) {
  auto direct = EncodeYamlValue(record);
  if (!direct) return "EncodeYamlValue: " + direct.error().Text();
  auto read_back = FromYamlText<yaml::Any>(EncodeYaml(record));
  if (!read_back) return "read back: " + read_back.error().Text();
  if (*direct == *read_back) return "";
  return "direct: " + direct->String() + "\nread back: " + read_back->String();
}

TEST(YamlValue, EveryJobFileOfTheFixturesReadsTheSame) {
  int compared = 0;
  for (const char* dir : {"jobfiles", "corpus"}) {
    for (const auto& e : fs::directory_iterator(fs::path(CINDRAL_FIXTURES) / dir)) {
      if (e.path().extension() != ".yaml") continue;
      auto record = DecodeYaml(testsupport::ReadFile(e.path()));
      if (!record) continue;  // refusals are the decoder's tests
      EXPECT_EQ(Disagreement(*record), "") << e.path();
      ++compared;
    }
  }
  EXPECT_GT(compared, 20);
}

TEST(YamlValue, ValuesWhoseTextIsEasyToGetWrong) {
  auto record = DecodeYaml(R"(version: "0.3"
user: someone
key: kept-secret
tunnel: true
vars:
  ints: [0, -7, 9223372036854775807, 0x1F]
  floats: [1.5, 3.0, -2e-3, .inf, -.inf, 0.0]
  words: ["true", "False", "null", "~", "", "0x1F", "1e3", " padded ", "a: b", "#x", "<<"]
  plain: [yes, no, on, Null, ~, a b]
  nested: {"<<": {a: 1}, "": x, empty_list: [], empty_map: {}, list: [[1, [2]], {k: [v]}]}
  "key with: colon": 1
testDiscovery:
  args: {depth: 3, flag: false}
)");
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(Disagreement(*record), "");
  auto value = EncodeYamlValue(*record);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->AsObject()->at("key"), yaml::Any("********")) << "the key is masked";
}

}  // namespace
}  // namespace cindral::models
