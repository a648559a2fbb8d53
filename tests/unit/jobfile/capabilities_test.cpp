// The OS alias table with the service's aliases, and platformConfig turned into
// an OS matrix.
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/codec.h"
#include "pkg/global/global.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/job_record.h"

namespace cindral::capabilitiesmanager {
namespace {

using fakeservice::Reply;
using lumber::Level;


// SetUp starts the fake service and routes client calls to it through the seam. It builds the
// request path by removing the fake base URL from the prod lookup and appending kOSVersionsPath.
// ResetOSAliases runs in both SetUp and TearDown, so alias changes made by one test cannot reach
// the next. Styling is forced off so that notices compare as plain text.
class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "secret";
    path_ = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) + std::string(kOSVersionsPath);
    ResetOSAliases();
    terminal::OverrideStylingForTesting(false);
  }
  void TearDown() override {
    seam_.reset();
    ResetOSAliases();
    terminal::OverrideStylingForTesting(std::nullopt);
  }
  // Building the manager through the factory issues the alias GET, and the first test counts
  // exactly one such request.
  std::shared_ptr<CapabilitiesManager> Manager() { return NewCapabilitiesManager(cfg_, &log_, &th_); }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  terminal::TerminalHelper th_{&log_, true};
  config::Config cfg_;
  std::string path_;
};

TEST_F(CapabilitiesTest, ServiceAliasesAreAddedAndReplaceFixedEntries) {
  svc_.Set("GET", path_,
           Reply(200, R"({"status":"success","data":{"platformToOSCompatibility":{"linux":["ubuntu-22"]},)"
                      R"("platformToOSAliases":{"linux":["ubuntu"],"win10x":["windows"]}}})"));
  auto caps = Manager();
  ASSERT_EQ(svc_.RequestsTo("GET", path_).size(), 1u);
  // The request carries cfg_'s user and key as basic auth.
  EXPECT_EQ(svc_.RequestsTo("GET", path_)[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("secret")));
  // Each alias the service lists maps to the platform key it was listed under.
  EXPECT_EQ(OSAliases().at("ubuntu"), "linux");
  EXPECT_EQ(OSAliases().at("windows"), "win10x");

  // Matching ignores case, since Ubuntu finds the alias ubuntu. Validate then rewrites the OS and
  // fills matrix.os.
  auto rec = testsupport::DecodeJobRecord("platformConfig: {platform: [{os: Ubuntu}]}");
  ASSERT_FALSE(caps->Validate(rec));
  EXPECT_EQ(rec.PlatformConfig->Platform[0].OS, "linux");
  EXPECT_EQ(rec.Matrix.at("os"), std::vector<std::string>{"linux"});
}

TEST_F(CapabilitiesTest, UnreachableServiceLeavesTheFixedTableSilently) {
  // Forever makes the service answer 503 on every request. The manager then keeps the 21 fixed
  // aliases, logs nothing, and ubuntu is refused by Validate.
  svc_.Set("GET", path_, Reply(503).Forever());
  auto caps = Manager();
  EXPECT_EQ(OSAliases().size(), 21u);
  EXPECT_TRUE(log_.Lines().empty());
  auto rec = testsupport::DecodeJobRecord("platformConfig: {platform: [{os: ubuntu}]}");
  EXPECT_TRUE(caps->Validate(rec));
}

TEST_F(CapabilitiesTest, WindowsEntryIsCompletedWithNotices) {
  // The OS is given, so only the missing browser name and version are filled with defaults, and
  // each default is logged at info.
  svc_.Set("GET", path_, Reply(200, R"({"data":{"platformToOSAliases":{"linux":["ubuntu"]}}})"));
  auto caps = Manager();
  auto rec = testsupport::DecodeJobRecord("platformConfig: {platform: [{os: Windows 10}]}");
  ASSERT_FALSE(caps->Validate(rec));
  const auto& p = rec.PlatformConfig->Platform[0];
  EXPECT_EQ(p.OS, "win");
  EXPECT_EQ(p.PlatformOS, "win");
  EXPECT_EQ(p.BrowserName, "chrome");
  EXPECT_EQ(p.BrowserVersion, "latest");
  EXPECT_FALSE(p.IsRealDevice);
  // Runson is set to the matrix.os reference.
  EXPECT_EQ(rec.Runson, "${matrix.os}");
  EXPECT_EQ(rec.Matrix.at("os"), std::vector<std::string>{"win"});
  EXPECT_TRUE(log_.Has(Level::kInfo, "Browser name is not provided, defaulting to chrome"));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Browser version is not provided, defaulting to latest"));
  EXPECT_FALSE(log_.Has(Level::kInfo, "OS is not provided"));
}

TEST_F(CapabilitiesTest, EntriesAreCompletedAndBuildTheMatrix) {
  // Covers a mac name mapped to mac13, android and ios entries with a deviceName ending on linux
  // with the real-device flag, an extra key kept in the map, a given browserName such as Chrome
  // Beta kept as is, and an entry with no os defaulting to win with a notice.
  CapabilitiesManager caps(cfg_, &log_, &th_);
  auto rec = testsupport::DecodeJobRecord(
      "platformConfig: {platform: [{os: macOS Ventura, browserName: safari}, {os: android, deviceName: Pixel 7},"
      " {browserName: firefox, browserVersion: '120', custom: 1}, {os: ios, deviceName: iPhone, browserName: Chrome Beta},"
      " {os: WIN}]}");
  ASSERT_FALSE(caps.Validate(rec));
  const auto& ps = rec.PlatformConfig->Platform;
  EXPECT_EQ(FormatPlatform(ps[0]), "{mac13 safari latest  mac13  false false map[]}");
  EXPECT_EQ(FormatPlatform(ps[1]), "{linux chrome latest Pixel 7 android  true false map[]}");
  EXPECT_EQ(FormatPlatform(ps[2]), "{win firefox 120  win  false false map[custom:1]}");
  EXPECT_EQ(FormatPlatform(ps[3]), "{linux Chrome Beta latest iPhone ios  true false map[]}");
  // matrix.os holds one OS per entry, in order, with repeats kept.
  EXPECT_EQ(rec.Matrix.at("os"), (std::vector<std::string>{"mac13", "linux", "win", "linux", "win"}));
  EXPECT_TRUE(log_.Has(Level::kInfo, "OS is not provided, defaulting to win"));
}

TEST_F(CapabilitiesTest, NoticesAreCyanWhenStylingIsOn) {
  terminal::OverrideStylingForTesting(true);
  terminal::TerminalHelper styled(&log_, false);
  CapabilitiesManager caps(cfg_, &log_, &styled);
  auto rec = testsupport::DecodeJobRecord("platformConfig: {platform: [{os: win, browserName: edge, browserVersion: '1'}, {browserName: x,"
                    " browserVersion: '2'}]}");
  ASSERT_FALSE(caps.Validate(rec));
  // With styling on, the notice starts with the ANSI cyan escape. Only the second entry lacks an
  // os, so this is the only OS notice.
  EXPECT_TRUE(log_.Has(Level::kInfo, "\x1b[36mOS is not provided, defaulting to win"));
}

TEST_F(CapabilitiesTest, RunsonIsRewrittenEvenWhenMatrixOSRefuses) {
  CapabilitiesManager caps(cfg_, &log_, &th_);
  // An explicit matrix.os conflicts with platformConfig. The error is returned, but Runson has
  // already been rewritten by then.
  auto rec = testsupport::DecodeJobRecord("runson: linux\nmatrix: {os: []}\nplatformConfig: {platform: [{os: win}]}");
  auto err = caps.Validate(rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "matrix.os is not supported with platformConfig");
  EXPECT_EQ(rec.Runson, "${matrix.os}");

  // Other matrix keys are kept beside the generated os list, and repeated OS values stay.
  rec = testsupport::DecodeJobRecord("matrix: {browser: [a]}\nplatformConfig: {platform: [{os: win}, {os: mac}, {os: win}]}");
  ASSERT_FALSE(caps.Validate(rec));
  EXPECT_EQ(rec.Matrix.at("os"), (std::vector<std::string>{"win", "mac", "win"}));
  EXPECT_EQ(rec.Matrix.at("browser"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace cindral::capabilitiesmanager
