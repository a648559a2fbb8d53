// The runs-on override: the "runson" flag, or the OSes of a discovery test
// tree, in place of the job file's runson or matrix OS list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/core/models/job_record.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;

class RunsOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from ResetOSAliases, so alias lookups do not depend on tests run earlier.
    capabilitiesmanager::ResetOSAliases();
    std::string tmpl = (fs::temp_directory_path() / "cindral-runson-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer, so tmpl then holds the created directory's
    // path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a discovery tree into the temp directory and returns its path for cfg.DiscoveryFile.
  std::string WriteTree(const std::string& name, const std::string& json) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << json;
    return p;
  }

  fs::path dir_;
};

struct Case {
  std::string name;
  std::string runsonFlag;
  std::string runson;  // the job file's
  models::StringListMap matrix;
  std::string err;     // "" when the override succeeds
  std::string wantRunson;
  std::vector<std::string> wantMatrixOS;  // checked when the matrix is not empty
};

TEST_F(RunsOnTest, Flag) {
  // Flag names are trimmed, lower-cased and mapped through aliases, so "  Windows 10 " becomes
  // "win". Several names need runson "${matrix.os}" plus a matrix, and they then replace the
  // matrix os list. With a matrix but no reference, runson takes the flag and the matrix keeps its
  // os. Unknown names are quoted with their blanks.
  const Case cases[] = {
      {"alias with blanks and capitals", "  Windows 10 ", "linux", {}, "", "win", {}},
      {"two names without a matrix", "windows 10,mac", "linux", {},
       "multiple OS is not allowed without `matrix.os`. Provided Value: windows 10,mac", "", {}},
      {"matrix os replaced", "mac, Win11", "${matrix.os}", {{"os", {"linux"}}, {"b", {"x"}}}, "", "${matrix.os}",
       {"mac", "win11"}},
      {"matrix reference without a matrix", "linux", "${matrix.os}", {}, "", "linux", {}},
      {"matrix without the reference keeps its os", "linux", "win", {{"os", {"win"}}}, "", "linux", {"win"}},
      {"unknown name as written", "linux, windows 99 ", "linux", {},
       "unsupported OS \" windows 99 \" passed in `--runson` flag", "", {}},
      {"no flag, no discovery file", "", "mac", {}, "", "mac", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.RunsOn = c.runsonFlag;
    // Only the settings matter for overrideRunsOn, so the other collaborators are null.
    YamlConfigManager m(cfg, nullptr, nullptr, nullptr, nullptr);
    models::BriselYamlConfig rec;
    rec.Runson = c.runson;
    rec.Matrix = c.matrix;
    errs::error err = m.overrideRunsOn(rec);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rec.Runson, c.wantRunson);
    // The matrix is checked only in cases that set one.
    if (!c.matrix.empty()) {
      EXPECT_EQ(rec.Matrix.at("os"), c.wantMatrixOS);
    }
  }
}

TEST_F(RunsOnTest, DiscoveryFile) {
  const std::string tree = WriteTree(
      "tree.json", R"([{"runson":[{"os":"mac"},{"os":"Windows 10"}],"children":[{"runson":[{"os":"mac"},)"
                   R"({"os":"linux"}],"children":null}]}])");
  const std::string bare = WriteTree("bare.json", R"([{"name":"a","children":[{"name":"b"}]}])");
  const std::string broken = WriteTree("broken.json", R"({"not":"a list"})");

  struct DCase {
    std::string name, file, runson;
    models::StringListMap matrix;
    std::string err, wantSetting, wantRunson;
    std::vector<std::string> wantMatrixOS;
  } cases[] = {
      {"oses of the tree into the matrix", tree, "${matrix.os}", {{"os", {}}}, "", "mac,Windows 10,linux",
       "${matrix.os}", {"mac", "win", "linux"}},
      {"several oses without a matrix", tree, "linux", {},
       "multiple OS is not allowed without `matrix.os`. Provided Value: mac,Windows 10,linux", "", "", {}},
      {"no runson entries: one empty name", bare, "linux", {}, "unsupported OS \"\" passed in `--runson` flag", "",
       "", {}},
      {"missing file ignored", (dir_ / "none.json").string(), "linux", {}, "", "", "linux", {}},
      {"undecodable file ignored", broken, "linux", {}, "", "", "linux", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.DiscoveryFile = c.file;
    YamlConfigManager m(cfg, nullptr, nullptr, nullptr, nullptr);
    models::BriselYamlConfig rec;
    rec.Runson = c.runson;
    rec.Matrix = c.matrix;
    errs::error err = m.overrideRunsOn(rec);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // The joined OSes stay in the settings for later readers.
    EXPECT_EQ(m.Cfg().RunsOn, c.wantSetting);
    EXPECT_EQ(rec.Runson, c.wantRunson);
    if (!c.matrix.empty()) {
      EXPECT_EQ(rec.Matrix.at("os"), c.wantMatrixOS);
    }
  }
}

TEST_F(RunsOnTest, FlagWinsOverDiscoveryFile) {
  config::Config cfg;
  cfg.RunsOn = "mac";
  cfg.DiscoveryFile = WriteTree("tree.json", R"([{"runson":[{"os":"linux"}]}])");
  YamlConfigManager m(cfg, nullptr, nullptr, nullptr, nullptr);
  models::BriselYamlConfig rec;
  rec.Runson = "win";
  // With both set, the flag's "mac" is used and the tree's "linux" is ignored.
  ASSERT_FALSE(m.overrideRunsOn(rec));
  EXPECT_EQ(rec.Runson, "mac");
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
