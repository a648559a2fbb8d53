/*
 * Tests how job files pull in base files. LoadWithBases runs the manager's steps in the order a
 * load uses them: read the job text, decode its header, collect variables along the base chain,
 * substitute them, decode the record, then merge the bases under it. Fixture files check which
 * base wins, which supplies variables, version checks, and the errors from both the variable walk
 * and the merge walk. Files built in a temporary directory add a symlink back to an ancestor and a
 * wide shared tree that must hit a file-count limit.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;

// A logger that drops every message, so the manager can be built without output. ErrorPrefix
// returns a reference, so the empty prefix is held as a member.
class NullLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string&, const std::source_location&) override {}
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::string prefix_;
};

// Every fixture lives under the loader/inherit folder of the CINDRAL_FIXTURES path.
std::string Fixture(const std::string& rel) { return std::string(CINDRAL_FIXTURES) + "/loader/inherit/" + rel; }

// The outcome of LoadWithBases. Whenever err is set, cfg and header are left default.
struct Loaded {
  models::BriselYamlConfig cfg;
  models::YamlPreProcessPayload header;
  errs::error err;
};

// The part of a load that base files take part in: header, inherited
// variables, substitution, decode, then the record merge.
Loaded LoadWithBases(YamlConfigManager& m, const std::string& path) {
  Loaded out;
  auto text = m.readJobText(path);
  // Each step returns early with its own error and an empty cfg and header, so a test can tell
  // which step failed only from the error code and text.
  if (!text) return {{}, {}, text.error()};
  auto header = m.decodeHeader(*text, path);
  if (!header) return {{}, {}, header.error()};
  // Variables are collected along the base chain before substitution, so ${...} in the job can use
  // values defined only in a base file.
  auto inherited = m.getInheritedVars(path, *header);
  if (!inherited) return {{}, {}, inherited.error()};
  out.header = *inherited;
  SubstituteResult sub = m.replaceEnvVariables(*text, out.header);
  if (sub.err) return {{}, {}, sub.err};
  auto cfg = models::DecodeYaml(sub.text);
  if (!cfg) return {{}, {}, cfg.error()};
  // Bases are looked up relative to the job file's directory, and the merge is given the header
  // that already holds the inherited variables.
  models::YamlConfigWithErr merged = m.InheritBaseYamls(DirPath(path), *cfg, out.header);
  if (merged.Err) return {{}, {}, merged.Err};
  // A merge with no error must still supply a record; this EXPECT records a missing one before the
  // dereference on the next line.
  EXPECT_TRUE(merged.YamlConfig);
  out.cfg = *merged.YamlConfig;
  return out;
}

class InheritTest : public ::testing::Test {
 protected:
  config::Config cfg_;
  NullLogger log_;
  // Members are built in declaration order, so cfg_ and log_ exist before the manager is made from
  // them.
  std::unique_ptr<YamlConfigManager> m_ = NewYamlConfigManager(cfg_, &log_);
};

TEST_F(InheritTest, LaterBaseWinsEarlierBaseSuppliesVariables) {
  Loaded l = LoadWithBases(*m_, Fixture("later/job.yaml"));
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.cfg.Concurrency, 5);          // second.yaml over first.yaml
  EXPECT_EQ(l.cfg.Runson, "from-first");    // first file defining X supplies it
  EXPECT_TRUE(l.cfg.RetryOnFailure);        // the job's false never clears a base's true
  EXPECT_EQ(l.cfg.Pre, (std::vector<std::string>{"echo first"}));
  EXPECT_EQ(l.cfg.TestSuits, (std::vector<std::string>{"echo job"}));
}

TEST_F(InheritTest, BaseOfBaseFoundBesideItAndWinsOverIt) {
  Loaded l = LoadWithBases(*m_, Fixture("nested/job.yaml"));
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.cfg.Concurrency, 9);
  EXPECT_EQ(l.cfg.Runson, "linux");
  // Variables: nearer files first.
  ASSERT_TRUE(l.header.Vars.contains("M"));
  // AsArray must be non-null before front() is read. R must also arrive alongside M.
  ASSERT_TRUE(l.header.Vars.at("M").AsArray());
  EXPECT_EQ(*l.header.Vars.at("M").AsArray()->front().AsString(), "from-mid");
  EXPECT_TRUE(l.header.Vars.contains("R"));
}

TEST_F(InheritTest, Versions) {
  Loaded l = LoadWithBases(*m_, Fixture("mismatch/job.yaml"));
  ASSERT_TRUE(l.err);
  // A job and base with different versions give the inherit error code. The same Loaded is then
  // reused for a pair with matching versions, which must merge.
  EXPECT_EQ(errs::CodeOf(l.err), "ERR::INH::BR_YAML");
  EXPECT_NE(l.err.Text().find("Unable to inherit yaml because of yaml version mismatch."), std::string::npos);

  l = LoadWithBases(*m_, Fixture("sameversion/job.yaml"));
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.cfg.Concurrency, 3);
}

TEST_F(InheritTest, FailuresOfBothWalks) {
  struct Case {
    const char* file;
    const char* code;
    const char* text;
  };
  // A self reference and a cycle are caught while walking the bases, and a missing base has its
  // own code. The strict fixture fails during substitution because the variable it needs is unset.
  const std::vector<Case> cases = {
      {"self/job.yaml", "ERR::INH::BR_YAML", "Unable to inherit yaml because of same yaml path"},
      {"cycle/a.yaml", "ERR::INH::BR_YAML", "is part of a cycle"},
      {"missing/job.yaml", "ERR::BASE::BRY", "No file found at location "},
      {"strict/job.yaml", "ERR::YML::VAL", "Environment variable not set against the variable given in .cindral.yaml"},
  };
  ::unsetenv("CDR_LOADER_TEST_UNSET");
  // The variable is cleared before the loop, so the strict case fails whatever the caller's
  // environment holds.
  for (const auto& c : cases) {
    Loaded l = LoadWithBases(*m_, Fixture(c.file));
    ASSERT_TRUE(l.err) << c.file;
    EXPECT_EQ(errs::CodeOf(l.err), c.code) << c.file;
    EXPECT_NE(l.err.Text().find(c.text), std::string::npos) << c.file << ": " << l.err.Text();
  }
}

// The local API merges without collecting variables first: the merge walk must
// refuse the same trees on its own.
TEST_F(InheritTest, MergeAloneRefusesCycles) {
  // InheritBaseYamls runs here on a plainly decoded record with an empty header, skipping
  // getInheritedVars, so the merge itself must catch the loop. Both cycle files are used as start
  // points, so either end of the loop is refused.
  for (const char* file : {"self/job.yaml", "cycle/a.yaml", "cycle/b.yaml"}) {
    auto text = m_->readJobText(Fixture(file));
    ASSERT_TRUE(text);
    auto rec = models::DecodeYaml(*text);
    ASSERT_TRUE(rec);
    models::YamlConfigWithErr merged = m_->InheritBaseYamls(DirPath(Fixture(file)), *rec, {});
    ASSERT_TRUE(merged.Err) << file;
    EXPECT_FALSE(merged.YamlConfig);
    EXPECT_EQ(errs::CodeOf(merged.Err), "ERR::INH::BR_YAML") << file;
  }
  // An inline record naming a base that does not exist in the missing folder must give the
  // missing-base code from the merge alone.
  auto rec = models::DecodeYaml("base:\n  yamls: [nowhere.yaml]\n");
  ASSERT_TRUE(rec);
  models::YamlConfigWithErr merged = m_->InheritBaseYamls(Fixture("missing"), *rec, {});
  EXPECT_EQ(errs::CodeOf(merged.Err), "ERR::BASE::BRY");
}

// Makes a unique directory under the system temp path and removes it, with everything inside, on
// destruction. The error_code overload keeps a failed removal from throwing.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cdr-inherit-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's buffer and returns that buffer, so path names the
    // created directory.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Writes text to a file relative to the directory, replacing any earlier content.
  void Write(const std::string& rel, const std::string& text) const { std::ofstream(path / rel) << text; }
  fs::path path;
};

TEST_F(InheritTest, LinkBackToAncestorIsACycle) {
  TempDir dir;
  dir.Write("a.yaml", "base:\n  yamls: [link.yaml]\n");
  // link.yaml points back at a.yaml, and a.yaml names link.yaml as its base. The walk therefore
  // meets one file under two names and must report a cycle.
  fs::create_symlink(dir.path / "a.yaml", dir.path / "link.yaml");
  Loaded l = LoadWithBases(*m_, (dir.path / "a.yaml").string());
  ASSERT_TRUE(l.err);
  EXPECT_EQ(errs::CodeOf(l.err), "ERR::INH::BR_YAML");
}

TEST_F(InheritTest, SharedBasesAtEveryLevelAreBounded) {
  // Each level names both files of the next: 2^14 paths through the tree.
  TempDir dir;
  // Both files of each level name both files of the next, so 14 pairs of files form far more than
  // 1000 paths from the top. The load must stop with the file-count error instead of reading every
  // path.
  const int levels = 14;
  for (int i = 0; i < levels; ++i) {
    // The last level gets an empty prefix, so its two files set only concurrency.
    std::string next = i + 1 < levels ? "base:\n  yamls: [l" + std::to_string(i + 1) + "a.yaml, l" +
                                            std::to_string(i + 1) + "b.yaml]\n"
                                      : "";
    dir.Write("l" + std::to_string(i) + "a.yaml", next + "concurrency: 1\n");
    dir.Write("l" + std::to_string(i) + "b.yaml", next + "concurrency: 2\n");
  }
  dir.Write("job.yaml", "base:\n  yamls: [l0a.yaml]\n");
  Loaded l = LoadWithBases(*m_, (dir.path / "job.yaml").string());
  ASSERT_TRUE(l.err);
  EXPECT_EQ(errs::CodeOf(l.err), "ERR::INH::BR_YAML");
  EXPECT_NE(l.err.Text().find("more than 1000 files"), std::string::npos) << l.err.Text();
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
