/*
 * Tests feature flag collection. Names given as a comma-separated flag and names fetched from the
 * feature-flag service both land in the EnabledFeatures table, and a failed fetch leaves the flag
 * names in place. The fixture clears that table around each test, starts a fake service and
 * installs a client seam built from the fake's base URL.
 */
#include "pkg/featureflags/featureflags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"

namespace cindral::featureflags {
namespace {

using fakeservice::Reply;

// Lists the enabled names in the table's order, which the expected lists show is sorted by name.
std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& [name, on] : EnabledFeatures()) {
    if (on) out.push_back(name);
  }
  return out;
}

class FeatureFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is process-wide, so it is cleared before and after each test.
    EnabledFeatures().clear();
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "k3y";
  }
  void TearDown() override {
    seam_.reset();
    EnabledFeatures().clear();
  }
  // The feature list's path on the stand-in: the job API table keeps its own path.
  std::string Path() {
    // While the seam is in place the looked-up prod URL begins with the fake's base URL; cutting
    // that off leaves the path the fake must answer.
    return global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) + "/v1.0/featureflags";
  }
  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  config::Config cfg_;
};

TEST_F(FeatureFlagsTest, FlagNamesAreSplitAndTrimmed) {
  AddFlagFeatures(" a, b ,c");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
  // Names build up across calls, and the gap between the two commas adds the empty name.
  AddFlagFeatures("d,,e");
  EXPECT_EQ(Names(), (std::vector<std::string>{"", "a", "b", "c", "d", "e"})) << "an empty item adds the empty name";
  EXPECT_TRUE(IsEnabled("b"));
  EXPECT_FALSE(IsEnabled("z"));
}

TEST_F(FeatureFlagsTest, ServiceListIsAddedToTheFlagNames) {
  AddFlagFeatures("mine");
  svc_.Set("GET", Path(), Reply(200, R"({"status":"success","data":["is_matrix_enabled","enable_vorn"]})"));
  ASSERT_FALSE(GetFeatureFlags(core::Background(), cfg_));
  EXPECT_EQ(Names(), (std::vector<std::string>{"enable_vorn", "is_matrix_enabled", "mine"}));
  auto seen = svc_.RequestsTo("GET", Path());
  ASSERT_EQ(seen.size(), 1u);
  // The config's user and key go as basic authentication.
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("k3y")));
  EXPECT_EQ(seen[0].Header("User-Agent"), "cind-cli");
}

TEST_F(FeatureFlagsTest, FailuresKeepTheFlagNames) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // Every kind of failure returns an error and the table keeps just a, b and c: not found, a 500
  // retried until five attempts, another status, non-JSON, and data that is not a list.
  const std::vector<Case> cases = {
      {Reply(404), "not found"},
      {Reply(500).Forever(), "giving up after 5 attempt(s)"},
      {Reply(403, "{}"), "non-20x status code 403"},
      {Reply(200, "<html>"), "parse error"},
      {Reply(200, R"({"data":"all"})"), "type must be array"},
  };
  for (const auto& c : cases) {
    EnabledFeatures().clear();
    AddFlagFeatures(" a, b ,c");
    svc_.Set("GET", Path(), c.reply);
    auto err = GetFeatureFlags(core::Background(), cfg_);
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
  }
  svc_.Set("GET", Path(), Reply(404));
  // A 404 is reported as errs::ErrNotFound.
  EXPECT_TRUE(errs::Is(GetFeatureFlags(core::Background(), cfg_), errs::ErrNotFound));
}

}  // namespace
}  // namespace cindral::featureflags
