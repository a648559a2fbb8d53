// What the framework checks write into the record when they pass.
#include "pkg/yamlconfigmanager/validate_framework.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/models/codec.h"
#include "support/job_record.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;

// Fixture project directory, built from the CINDRAL_FIXTURES macro; it is passed to
// validateFramework together with the organisation's mobile data-centre switch.
const std::string kProject = std::string(CINDRAL_FIXTURES) + "/validate/project";


// The unnamed second shard is named by its 1-based position ("Shard_2") and gets the only-testing
// strategy. Three shards set both concurrency and parallelism to 3, replacing 9 and 1. Discovery
// mode and most args get defaults, but the written video: false is kept.
TEST(ValidateFramework, XcuiShardsAreNamedAndSetConcurrencyAndParallelism) {
  auto rec = testsupport::DecodeJobRecord(
      "concurrency: 9\nparallelism: 1\n"
      "framework: {name: ios/xcui, args: {appPath: app.ipa, testSuitePath: /suite.ipa, xcTestPlanPath: plan.xctestplan,"
      " devices: [iPhone 14], video: false, shards: {mappings: ["
      "{name: first, strategy: skip-testing, values: [LoginTests/testA]},"
      "{values: [CartTests]},"
      "{name: third, strategy: only-testing, values: [A/b, C]}]}}}");
  ASSERT_FALSE(validateFramework(rec, {kProject, false}));
  const auto& a = *rec.Framework.Args;
  ASSERT_EQ(a.Shards.Mappings.size(), 3u);
  EXPECT_EQ(a.Shards.Mappings[0].Name, "first");
  EXPECT_EQ(a.Shards.Mappings[0].Strategy, "skip-testing");
  EXPECT_EQ(a.Shards.Mappings[1].Name, "Shard_2");
  EXPECT_EQ(a.Shards.Mappings[1].Strategy, "only-testing");
  EXPECT_EQ(a.Shards.Mappings[2].Name, "third");
  EXPECT_EQ(rec.Concurrency, 3);
  EXPECT_EQ(rec.Parallelism, 3);
  EXPECT_EQ(rec.Framework.DiscoveryMode, "local");
  EXPECT_EQ(a.DeviceSelectionStrategy, "all");
  EXPECT_EQ(a.Video, false);  // an explicit false stays
  EXPECT_EQ(a.DeviceLog, true);
  EXPECT_EQ(a.ResignApp, true);
  EXPECT_EQ(a.GlobalHTTPProxy, true);
  EXPECT_EQ(a.MobileDC, false);
}

// Without shards, concurrency and parallelism stay as written. Because xcTestPlanId is given, the
// missing xcTestPlanPath is not treated as an error.
TEST(ValidateFramework, XcuiWithoutShardsKeepsConcurrencyAndPlanIdSkipsThePath) {
  auto rec = testsupport::DecodeJobRecord(
      "concurrency: 4\nparallelism: 2\nframework: {name: ios/xcui, discoveryMode: remote, args: {appId: a,"
      " testSuiteAppId: s, xcTestPlanId: p, xcTestPlanPath: missing.xctestplan, devices: [d], mobileDC: false}}");
  ASSERT_FALSE(validateFramework(rec, {kProject, true}));
  EXPECT_EQ(rec.Concurrency, 4);
  EXPECT_EQ(rec.Parallelism, 2);
  EXPECT_EQ(rec.Framework.DiscoveryMode, "remote");
  EXPECT_EQ(rec.Framework.Args->MobileDC, false);  // explicit value wins over the organisation switch
}

// Args are compared as a whole, so any default written into them would fail the test.
TEST(ValidateFramework, OtherFrameworksLeaveArgsAsWritten) {
  auto rec = testsupport::DecodeJobRecord("framework: {name: selenium, args: {appPath: nowhere.apk}}");
  auto before = rec.Framework.Args;
  ASSERT_FALSE(validateFramework(rec, {kProject, true}));
  EXPECT_EQ(rec.Framework.Args, before);
}

// With the organisation switch on and nothing written, every listed flag defaults to true and the
// device selection strategy to "all".
TEST(ValidateFramework, EspressoDefaults) {
  auto rec = testsupport::DecodeJobRecord("framework: {name: android/espresso, args: {appPath: app.ipa, testSuiteAppId: s, devices: [d]}}");
  ASSERT_FALSE(validateFramework(rec, {kProject, true}));
  const auto& a = *rec.Framework.Args;
  EXPECT_EQ(a.ResignApp, true);
  EXPECT_EQ(a.GlobalHTTPProxy, true);
  EXPECT_EQ(a.MobileDC, true);
  EXPECT_EQ(a.Video, true);
  EXPECT_EQ(a.DeviceLog, true);
  EXPECT_EQ(a.DeviceSelectionStrategy, "all");
}

// Unset reservation follows dynamicAllocation. Reservation without dynamicAllocation fails
// validation but keeps its value. Turning the organisation switch off, or writing mobileDC: false
// in the job file, turns both reservation and MobileDC off. An explicit reservation: false is
// kept.
TEST(ValidateFramework, AppiumReservationAndMobileDataCentre) {
  struct Row {
    const char* name;
    const char* yaml;
    bool orgMobileDC;
    bool ok;
    std::optional<bool> reservation;
    std::optional<bool> mobileDC;
  };
  const std::vector<Row> rows = {
      {"NoReservationNoDynamic", "framework: {name: appium}", true, true, false, true},
      {"NoReservationDynamic", "dynamicAllocation: true\nframework: {name: appium}", true, true, true, true},
      {"ReservationWithoutDynamic", "framework: {name: appium, args: {reservation: true}}", true, false, true, true},
      {"OrgSwitchOffTurnsReservationOff", "framework: {name: appium, args: {reservation: true}}", false, true, false,
       false},
      {"JobFileMobileDCOff", "framework: {name: appium, args: {reservation: true, mobileDC: false}}", true, true, false,
       false},
      {"DynamicButOrgSwitchOff", "dynamicAllocation: true\nframework: {name: appium}", false, true, false, false},
      {"ExplicitFalseKept", "dynamicAllocation: true\nframework: {name: appium, args: {reservation: false}}", true,
       true, false, true},
  };
  for (const auto& row : rows) {
    auto rec = testsupport::DecodeJobRecord(std::string("runson: android\n") + row.yaml);
    auto err = validateFramework(rec, {kProject, row.orgMobileDC});
    // ok means validateFramework returned no error; err.Text() is printed on mismatch.
    EXPECT_EQ(!err, row.ok) << row.name << ": " << err.Text();
    EXPECT_EQ(rec.Framework.Args->Reservation, row.reservation) << row.name;
    EXPECT_EQ(rec.Framework.Args->MobileDC, row.mobileDC) << row.name;
  }
}

// With appium: true and runson "ios", testType becomes ios/appium and runson becomes linux. The
// same holds for framework xyz, while "IOS" leaves testType empty. Without the appium key, runson
// decides the type. An explicit testType is kept, and video and device logs default to true.
TEST(ValidateFramework, AppiumTestTypeAndRunson) {
  struct Row {
    const char* yaml;
    const char* testType;
    const char* runson;
  };
  const std::vector<Row> rows = {
      {"runson: ios\nappium: true\nframework: {name: xyz}", "ios/appium", "linux"},
      {"runson: IOS\nappium: true\nframework: {name: appium}", "", "linux"},
      {"runson: linux\nframework: {name: appium}", "android/appium", "linux"},
      {"runson: ios\nframework: {name: appium}", "ios/appium", "ios"},
      {"runson: android\ntestType: custom\nframework: {name: appium, args: {region: eu}}", "custom", "android"},
  };
  for (const auto& row : rows) {
    auto rec = testsupport::DecodeJobRecord(row.yaml);
    ASSERT_FALSE(validateFramework(rec, {kProject, false})) << row.yaml;
    EXPECT_EQ(rec.TestType, row.testType) << row.yaml;
    EXPECT_EQ(rec.Runson, row.runson) << row.yaml;
    EXPECT_EQ(rec.Framework.Args->Video, true);
    EXPECT_EQ(rec.Framework.Args->DeviceLog, true);
  }
}

// For raw, reservation is forced off even when written true. queueTimeout defaults to 600.
// buildName defaults to "Cindral" followed by a number, which substr(7) reads after the
// seven-letter prefix.
TEST(ValidateFramework, RawDefaultsAndReservationAlwaysOff) {
  auto rec = testsupport::DecodeJobRecord("runson: Android\nframework: {name: raw, args: {platformName: android, reservation: true}}");
  ASSERT_FALSE(validateFramework(rec, {kProject, true}));
  const auto& a = *rec.Framework.Args;
  EXPECT_EQ(a.Reservation, false);
  EXPECT_EQ(a.QueueTimeout, 600);
  EXPECT_EQ(a.MobileDC, true);
  ASSERT_TRUE(a.BuildName.starts_with("Cindral"));
  EXPECT_GT(std::stoll(a.BuildName.substr(7)), 1600000000LL);

  // Written buildName and queueTimeout values are kept.
  rec = testsupport::DecodeJobRecord("runson: ios\nframework: {name: raw, args: {platformName: ios, buildName: b, queueTimeout: 30}}");
  ASSERT_FALSE(validateFramework(rec, {kProject, false}));
  EXPECT_EQ(rec.Framework.Args->BuildName, "b");
  EXPECT_EQ(rec.Framework.Args->QueueTimeout, 30);
}

// The tree has proj/sub/app.apk and secret.txt beside proj, with links inside proj to each. Paths
// are joined below proj, with dot segments resolved and a leading "/" still under proj. Reaching
// the parent through ".." or a link is accepted. Missing files and the empty path are not.
TEST(FrameworkPathExists, JoinedBelowTheTargetDirectory) {
  // The process id in the name keeps concurrent test runs from sharing a directory.
  fs::path tmp = fs::temp_directory_path() / ("cdr-fwpath-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "proj" / "sub");
  { std::ofstream(tmp / "proj" / "sub" / "app.apk") << "x"; }
  { std::ofstream(tmp / "secret.txt") << "x"; }
  fs::create_symlink(tmp / "secret.txt", tmp / "proj" / "link.txt");
  fs::create_symlink(tmp / "proj" / "sub" / "app.apk", tmp / "proj" / "inner.apk");
  const std::string dir = (tmp / "proj").string();

  EXPECT_TRUE(FrameworkPathExists(dir, "sub/app.apk"));
  EXPECT_TRUE(FrameworkPathExists(dir, "./sub/../sub/app.apk"));
  EXPECT_TRUE(FrameworkPathExists(dir, "/sub/app.apk"));  // joined below the directory
  EXPECT_TRUE(FrameworkPathExists(dir, "inner.apk"));
  // Apps built beside the project are found there, also through a link.
  EXPECT_TRUE(FrameworkPathExists(dir, "../secret.txt"));
  EXPECT_TRUE(FrameworkPathExists(dir, "sub/../../secret.txt"));
  EXPECT_TRUE(FrameworkPathExists(dir, "link.txt"));
  EXPECT_FALSE(FrameworkPathExists(dir, "/secret.txt"));  // a leading "/" stays below the directory
  EXPECT_FALSE(FrameworkPathExists(dir, "../missing.apk"));
  EXPECT_FALSE(FrameworkPathExists(dir, "missing.apk"));
  EXPECT_FALSE(FrameworkPathExists(dir, ""));
  // Removes the whole temporary tree, links included, so reruns start clean.
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
