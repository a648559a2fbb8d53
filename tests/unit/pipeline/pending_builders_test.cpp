// The stand-in in front of the framework selector: the builders this build
// lacks are named as missing; other names reach the selector.
#include <gtest/gtest.h>

#include "cmd/unavailable.h"
#include "pkg/errs/errs.h"
#include "pkg/frameworks/frameworks.h"

namespace cindral::testing {
namespace {

TEST(PendingBuildersTest, NamesMissingBuildersOfTheVersionsTable) {
  auto selector = cmd::UnavailableBuilders(frameworks::NewFrameWork(nullptr, nullptr, nullptr));
  struct Case {
    std::string version;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0.3", "maven/junit5", "the maven/junit5 framework builder is not available in this build of the client"},
      // Known to the other table only, or to none: the selector refuses them.
      {"0.3", "raw", "framework raw currently not supported"},
      {"0.2", "cypress", "framework cypress currently not supported"},
      {"0.2", "Maven/junit5", "framework Maven/junit5 currently not supported"},
  };
  for (const auto& c : cases) {
    models::BriselYamlConfig cfg;
    cfg.Version = c.version;
    cfg.Framework.Name = c.name;
    auto got = selector->GetFrameworkBuilder(cfg, nullptr, "/code");
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
  // Names whose builders the client has.
  for (const char* name : {"tosca", "ttaforsap", "provar"}) {
    models::BriselYamlConfig cfg;
    cfg.Version = "0.2";
    cfg.Framework.Name = name;
    auto got = selector->GetFrameworkBuilder(cfg, nullptr, "/code");
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_FALSE((*got)->RequiresAPIServer());
  }
}

}  // namespace
}  // namespace cindral::testing
