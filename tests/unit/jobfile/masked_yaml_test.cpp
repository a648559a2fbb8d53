// The masked copy of the job file and the processed job text.
#include "pkg/yamlconfigmanager/masked_yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/errs/errs.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;

// Splits text on newlines. A final newline adds no empty line, so two texts line up line by line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Reads the whole file as bytes.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MaskedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, named by process id and test name. The directory is
    // cleared first in case an earlier run left it, and the commented fixture is copied in as
    // cindral.yaml.
    dir_ = fs::temp_directory_path() / ("cdr-mask-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(fs::path(CINDRAL_FIXTURES) / "jobfiles/masked_commented.yaml", dir_ / "cindral.yaml");
    // globalTimeout 90 and testSuiteStep 7 are the values the expected changed lines carry.
    cfg_.GlobalTimeout = 90;
    cfg_.TestSuiteTimeout = 45;
    cfg_.TestSuiteStep = 7;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  models::BriselYamlConfig cfg_;
};

TEST_F(MaskedFile, OnlySecretAndTimeOutLinesChange) {
  // The copy is written beside the source as mask-<id>.yaml, with rw-r--r-- permissions.
  auto path = GetMaskedAndOverriddenYamlFile((dir_ / "cindral.yaml").string(), "job_1-A", cfg_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(fs::path(*path), dir_ / "mask-job_1-A.yaml");
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto before = Lines(Read(dir_ / "cindral.yaml"));
  auto after = Lines(Read(*path));
  // Line counts must match, and the map of changed lines, keyed by 1-based number, must equal want
  // exactly. Comments, the &step anchor and the flow mapping therefore survive on the changed
  // lines, and no other line moves.
  ASSERT_EQ(before.size(), after.size());
  std::map<size_t, std::string> changed;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) changed[i + 1] = after[i];
  const std::map<size_t, std::string> want = {
      {4, "key: \"********\"  # the access key"},
      {5, "globalTimeout: 90"},
      {9, "  key: \"********\""},
      {11, "sourcePayload: {platform: git, accessToken: \"********\", ref: main}"},
      {15, "      - key: \"********\"   # attribute name"},
      {18, "  testSuiteStep: &step 7"},
      {20, "  key: \"********\""},
  };
  EXPECT_EQ(changed, want);
  std::string masked = Read(*path);
  // None of the fixture's secret values may remain anywhere in the copy.
  for (const char* secret : {"real-key", "nested-secret", "ghp_abc"}) EXPECT_EQ(masked.find(secret), std::string::npos);

  // Still a valid document with the values the service expects.
  YAML::Node doc = YAML::Load(masked);
  EXPECT_EQ(doc["key"].as<std::string>(), "********");
  EXPECT_EQ(doc["globalTimeout"].as<int>(), 90);
  EXPECT_EQ(doc["stage"]["again"].as<int>(), 7);
}

TEST_F(MaskedFile, SimpleFileDiffersOnlyOnThoseLines) {
  const std::string text =
      "# header\nversion: \"0.1\"\nuser: u # who\nkey: abc\nglobalTimeout: 30\n\nsourcePayload:\n  accessToken: t\n"
      "  ref: main  # branch\ntestSuiteStep: 3\nconcurrency: 2\n";
  // Only the key, globalTimeout, accessToken and testSuiteStep lines differ (4, 5, 8 and 10).
  // concurrency and the trailing comment on ref are untouched.
  auto masked = MaskAndOverrideYamlText(text, cfg_);
  ASSERT_TRUE(masked);
  auto a = Lines(text), b = Lines(*masked);
  ASSERT_EQ(a.size(), b.size());
  std::vector<size_t> changed;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) changed.push_back(i + 1);
  EXPECT_EQ(changed, (std::vector<size_t>{4, 5, 8, 10}));
  EXPECT_EQ(b[3], "key: \"********\"");
  EXPECT_EQ(b[7], "  accessToken: \"********\"");
  EXPECT_EQ(b[9], "testSuiteStep: 7");
}

TEST_F(MaskedFile, KeysAreNeverAddedAndSecretCollectionsAreMaskedWhole) {
  // A document without any of these keys is returned unchanged, with nothing appended.
  auto none = MaskAndOverrideYamlText("version: \"0.1\"\n", cfg_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "version: \"0.1\"\n");
  // A block scalar under key collapses to one masked line, dropping its continuation lines. A
  // mapping under key is replaced whole, and the key after it survives.
  auto block = MaskAndOverrideYamlText("a:\n  key: |\n    multi\n    line\n  b: 1\n", cfg_);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "a:\n  key: \"********\"\n  b: 1\n");
  auto coll = MaskAndOverrideYamlText("key:\n  a: 1\n  b: [2]\nnext: x\n", cfg_);
  ASSERT_TRUE(coll);
  YAML::Node doc = YAML::Load(*coll);
  EXPECT_EQ(doc["key"].as<std::string>(), "********");
  EXPECT_EQ(doc["next"].as<std::string>(), "x");
}

TEST_F(MaskedFile, Refusals) {
  // Job ids with a path separator, a space, a dot or no text at all are refused, and no file named
  // for the empty id is created. A source that does not parse, or does not exist, is refused
  // without writing a copy.
  for (const char* bad : {"../x", "a/b", "", ".", "x y", "id.yaml"}) {
    EXPECT_FALSE(GetMaskedAndOverriddenYamlFile((dir_ / "cindral.yaml").string(), bad, cfg_)) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ / "mask-.yaml"));
  std::ofstream(dir_ / "broken.yaml") << "key: [unclosed\n";
  EXPECT_FALSE(GetMaskedAndOverriddenYamlFile((dir_ / "broken.yaml").string(), "j1", cfg_));
  EXPECT_FALSE(fs::exists(dir_ / "mask-j1.yaml"));
  EXPECT_FALSE(GetMaskedAndOverriddenYamlFile((dir_ / "missing.yaml").string(), "j1", cfg_));
}

TEST(YamlContent, MasksTheKey) {
  // GetYamlContent serialises the record with its key masked, so the real key text never appears.
  models::BriselYamlConfig cfg;
  cfg.Key = "secret";
  auto text = GetYamlContent(cfg);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("key: \"********\"\n"), std::string::npos);
  EXPECT_EQ(text->find("secret"), std::string::npos);
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
