// The framework selector: which table a job file's version uses, exact name
// matching, the refusal, and what a builder is made from.
#include "pkg/frameworks/frameworks.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"

namespace cindral::testing {
namespace {

// A builder that says which row made it and keeps what it was made from.
class MadeBuilder : public core::FrameworkBuilder {
 public:
  // The builder keeps the address of in.cfg and copies the other inputs, so the test can check
  // that the selector passed the caller's own objects.
  MadeBuilder(std::string row, const frameworks::BuilderInputs& in)
      : row(std::move(row)), cfg(&in.cfg), settings(in.settings), th(in.th), assets(in.assets), codeDir(in.codeDir) {}
  // Every interface method is a no-op that reports success, because only how the builder was built
  // is under test.
  errs::error DownloadAssets(const core::Context&, const std::map<std::string, std::string>&) override {
    return nullptr;
  }
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context&) override {
    return execute::CmdWithArgs{};
  }
  std::string GetExecutionCommand(const std::string& command, bool) override { return command; }
  bool RequiresAPIServer() override { return false; }
  errs::error Setup(const core::Context&, const std::string&) override { return nullptr; }
  errs::error Validate(const core::Context&) override { return nullptr; }

  std::string row;
  models::BriselYamlConfig* cfg;
  config::Config* settings;
  terminal::TerminalHelper* th;
  std::shared_ptr<core::AssetVersionManager> assets;
  std::string codeDir;
};

// The row label is captured by value, so every builder a table entry makes reports that entry's
// label.
frameworks::BuilderMaker Row(std::string row) {
  return [row](const frameworks::BuilderInputs& in) { return std::make_shared<MadeBuilder>(row, in); };
}

// Version lookups succeed with an empty version and every version is valid. Only the manager's
// identity is compared.
class NoAssets : public core::AssetVersionManager {
 public:
  errs::Result<core::Version> GetAssetVersion(const core::Context&, const std::string&) override {
    return core::Version{};
  }
  errs::Result<bool> IsVersionValid(const core::Version&, const std::string&, bool) override { return true; }
};

TEST(SelectorTest, ChoosesByVersionAndExactName) {
  const frameworks::BuilderTable two = {{"maven/testng", Row("maven")},
                                        {"tosca", Row("tosca")},
                                        {"ttaforsap", Row("tosca")},
                                        {"raw", Row("raw")}};
  // Only the exact version "0.3" reads this table. Every other version, including "0.31", reads
  // the first one.
  const frameworks::BuilderTable three = {{"maven/testng", Row("maven v3")}, {"nuget", Row("nuget")}};
  config::Config settings;
  testsupport::CaptureLogger log;
  auto assets = std::make_shared<NoAssets>();
  // The selector takes the settings, the logger and the asset manager, then the two tables in that
  // order.
  frameworks::framework selector(&settings, &log, assets, two, three);

  struct Case {
    std::string version;
    std::string name;
    std::string row;  // empty: refused
  };
  // Names must match exactly: case and spaces around them count. A name found only in the other
  // table is refused, such as "raw" under 0.3 and "nuget" under 0.2.
  const std::vector<Case> cases = {
      {"0.2", "maven/testng", "maven"},
      {"0.3", "maven/testng", "maven v3"},
      {"0.1", "maven/testng", "maven"},
      {"0.31", "maven/testng", "maven"},  // only "0.3" itself picks the version-3 table
      {"0.2", "tosca", "tosca"},
      {"0.2", "ttaforsap", "tosca"},
      {"0.3", "nuget", "nuget"},
      {"0.3", "raw", ""},
      {"0.2", "nuget", ""},
      {"0.1", "nuget", ""},
      {"0.31", "nuget", ""},
      {"0.2", "Maven/testng", ""},
      {"0.2", " maven/testng", ""},
      {"0.2", "maven/testng ", ""},
      {"0.2", "", ""},
      {"0.2", "cits", ""},
  };
  terminal::TerminalHelper helper(&log, /*is_ci=*/true);
  terminal::TerminalHelper* th = &helper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.name);
    models::BriselYamlConfig cfg;
    cfg.Version = c.version;
    cfg.Framework.Name = c.name;
    auto got = selector.GetFrameworkBuilder(cfg, th, "/code");
    // The job's framework name must come back untouched, even when it is refused.
    EXPECT_EQ(cfg.Framework.Name, c.name);
    if (c.row.empty()) {
      ASSERT_FALSE(got);
      const auto* coded = errs::AsErr(got.error());
      // A refusal is a coded error whose message repeats the name as given. For the empty name
      // that leaves two spaces after "framework".
      ASSERT_NE(coded, nullptr);
      EXPECT_EQ(coded->Code, "ERR::YML::VAL");
      EXPECT_EQ(coded->Message, "Invalid yaml content: framework " + c.name + " currently not supported");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    auto* made = dynamic_cast<MadeBuilder*>(got->get());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->row, c.row);
    // The builder works on the caller's own record and gets its helpers.
    EXPECT_EQ(made->cfg, &cfg);
    EXPECT_EQ(made->settings, &settings);
    EXPECT_EQ(made->th, th);
    // The shared pointers are compared, so the builder must hold the same asset manager object.
    EXPECT_EQ(made->assets, assets);
    EXPECT_EQ(made->codeDir, "/code");
  }
}

}  // namespace
}  // namespace cindral::testing
