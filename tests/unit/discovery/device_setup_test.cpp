// Setup of the Appium and raw builders: the device modes they write into the
// job record, the app upload step and the patch wait of a real Android
// device, and the discovery command they hand on.
#include "pkg/errs/errs.h"
#include "pkg/frameworks/realdevice/appium/appium.h"
#include "pkg/frameworks/realdevice/raw/raw.h"
#include "unit/discovery/realdevice_fixture.h"

namespace cindral::testing {
namespace {

using fakeservice::Reply;
using lumber::Level;

// These helpers build a new builder over job_ on every call, so each one reflects the current
// record. A falsy errs::error means success. No test here checks the string given to Setup.
class DeviceSetupTest : public RealDeviceFixture {
 protected:
  errs::error RawSetup() { return raw::NewRawFrameworkBuilder(job_, &cfg_, &log_, nullptr)->Setup(core::Background(), "ignored"); }
  errs::error AppiumSetup() {
    return appium::NewAppiumFrameworkBuilder(job_, &cfg_, &log_, nullptr)->Setup(core::Background(), "ignored");
  }
};

// Returns <absent> for a missing key, so rows can tell a missing entry from an empty value.
std::string EnvOf(const models::BriselYamlConfig& job, const std::string& key) {
  auto it = job.Env.find(key);
  return it == job.Env.end() ? "<absent>" : it->second;
}

// Trace of the first row: ios with IsRealMobile false moves to mac14, sets CinSimulatorMode and
// sets MobileDC to false. A virtual android job stays on linux and sets both emulator keys
// instead. Real or absent devices, and names that differ in case such as Android, end on linux
// with no mode keys and MobileDC untouched. In every row Reservation is cleared, IsRealMobile
// becomes its value or false, and the given AppID is kept.
TEST_F(DeviceSetupTest, RawDeviceModes) {
  struct Row {
    std::string runson;
    std::optional<bool> real;
    std::string want_runson;
    std::string simulator, emulator;  // the job environment's entries
    std::optional<bool> want_mobile_dc;
  };
  const Row rows[] = {
      {"ios", false, "mac14", "true", "<absent>", false},
      {"android", false, "linux", "<absent>", "true", false},
      {"android", true, "linux", "<absent>", "<absent>", std::nullopt},
      {"android", std::nullopt, "linux", "<absent>", "<absent>", std::nullopt},
      {"ios", true, "linux", "<absent>", "<absent>", std::nullopt},
      // Names compare exactly.
      {"Android", false, "linux", "<absent>", "<absent>", std::nullopt},
      {"linux", false, "linux", "<absent>", "<absent>", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.runson + " " + (row.real ? (*row.real ? "real" : "virtual") : "absent"));
    // The record is reset each row, so Args() is filled again before Setup.
    job_ = {};
    job_.Framework.Name = "raw";
    job_.Runson = row.runson;
    Args().IsRealMobile = row.real;
    Args().AppID = "mv://given";
    Args().Reservation = true;
    ASSERT_FALSE(RawSetup());
    EXPECT_EQ(job_.Runson, row.want_runson);
    EXPECT_EQ(job_.TestType, "raw");
    EXPECT_EQ(EnvOf(job_, "CinSimulatorMode"), row.simulator);
    EXPECT_EQ(EnvOf(job_, "CinEmulatorMode"), row.emulator);
    EXPECT_EQ(EnvOf(job_, "IS_VIRTUAL_DEVICE"), row.emulator);
    EXPECT_EQ(Args().MobileDC, row.want_mobile_dc);
    EXPECT_EQ(Args().Reservation, false);
    EXPECT_EQ(Args().IsRealMobile, row.real.value_or(false)) << "written after the mode is chosen";
    EXPECT_EQ(Args().AppID, "mv://given");
  }
  // Every row gave an AppID, so no upload request was made.
  EXPECT_TRUE(svc_.Requests().empty());
}

// A job counts as Appium by the name appium or by an Appium flag that is the boolean true. Such a
// job always gets Runson linux. Its TestType comes from the lowercased device name: iOS gives
// ios/appium and linux gives none. The emulator keys are set only for an explicit IsRealMobile of
// false, and an absent IsRealMobile is written as false when args exist.
TEST_F(DeviceSetupTest, AppiumDeviceModes) {
  struct Row {
    std::string name;
    std::string appium;  // "" none, "true", "false" or a matrix reference
    std::string runson;
    bool has_args;
    std::optional<bool> real;
    std::string want_type, want_runson, emulator;
    std::optional<bool> want_real;
  };
  const Row rows[] = {
      {"appium", "", "android", true, std::nullopt, "android/appium", "linux", "<absent>", false},
      {"appium", "", "ios", true, false, "ios/appium", "linux", "true", false},
      {"appium", "", "iOS", true, true, "ios/appium", "linux", "<absent>", true},
      {"maven/testng", "true", "Android", true, std::nullopt, "android/appium", "linux", "<absent>", false},
      {"maven/testng", "true", "linux", true, false, "", "linux", "true", false},
      // Without args nothing is written there; the upload step makes them empty.
      {"appium", "", "android", false, std::nullopt, "android/appium", "linux", "<absent>", std::nullopt},
      // Not an Appium job: nothing changes.
      {"maven/testng", "false", "android", true, std::nullopt, "", "android", "<absent>", std::nullopt},
      {"maven/testng", "${matrix.appium}", "android", true, std::nullopt, "", "android", "<absent>", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " appium=" + row.appium + " " + row.runson);
    job_ = {};
    job_.Framework.Name = row.name;
    // Only the literal true or false is stored as a boolean. Any other text, such as a matrix
    // reference, is stored as a string, and the last row shows that a string is not taken as
    // Appium.
    if (row.appium == "true" || row.appium == "false") job_.Appium.SetValue(row.appium == "true");
    else if (!row.appium.empty()) job_.Appium.SetValue(row.appium);
    job_.Runson = row.runson;
    if (row.has_args) {
      Args().IsRealMobile = row.real;
      Args().AppID = "mv://given";
    }
    ASSERT_FALSE(AppiumSetup());
    EXPECT_EQ(job_.TestType, row.want_type);
    EXPECT_EQ(job_.Runson, row.want_runson);
    EXPECT_EQ(EnvOf(job_, "CinEmulatorMode"), row.emulator);
    EXPECT_EQ(EnvOf(job_, "IS_VIRTUAL_DEVICE"), row.emulator);
    EXPECT_EQ(job_.Framework.Args ? job_.Framework.Args->IsRealMobile : std::nullopt, row.want_real);
  }
}

TEST_F(DeviceSetupTest, AppUploadStep) {
  AnswerUploads();
  job_.Framework.Name = "raw";
  job_.Runson = "android";

  // A relative path is read below the target directory; the new id is stored.
  Args().AppPath = "apps/app.apk";
  ASSERT_FALSE(RawSetup());
  EXPECT_EQ(Args().AppID, "mv://id-app.apk");
  auto seen = svc_.RequestsTo("POST", kUploadRoute);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Part(seen[0], "type"), "appium");
  EXPECT_EQ(seen[0].MultipartParts()[0].size, std::string(kAppBytes).size());
  EXPECT_TRUE(log_.Has(Level::kInfo, "Unique Id for App - mv://id-app.apk"));

  // A path that already starts with the target directory is used as it is.
  job_.Framework.Name = "appium";
  Args().AppID.clear();
  Args().AppPath = (target_.path() / "apps" / "app.apk").string();
  ASSERT_FALSE(AppiumSetup());
  // The absolute path uploads once more, making two uploads.
  EXPECT_EQ(svc_.RequestsTo("POST", kUploadRoute).size(), 2u);

  // A given id (also beside a path) or no path at all: nothing is sent.
  job_.Framework.Name = "raw";
  // The empty id is logged too, with nothing after the dash.
  for (const std::string given : {"mv://given", ""}) {
    Args().AppID = given;
    Args().AppPath = given.empty() ? "" : "apps/app.apk";
    ASSERT_FALSE(RawSetup());
    EXPECT_EQ(Args().AppID, given) << "no prefix added to a given id";
    EXPECT_TRUE(log_.Has(Level::kInfo, "Using app with unique id - " + given));
  }
  // Still two: neither a given id nor a missing path causes an upload.
  EXPECT_EQ(svc_.RequestsTo("POST", kUploadRoute).size(), 2u);
}

// A 200 reply that carries only a message is still an upload failure. Setup returns its text and
// AppID stays empty.
TEST_F(DeviceSetupTest, UploadFailureEndsSetup) {
  svc_.Set("POST", kUploadRoute, Reply(200, R"({"message":"bad"})"));
  job_.Framework.Name = "raw";
  job_.Runson = "android";
  Args().AppPath = "apps/app.apk";
  errs::error err = RawSetup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "error uploading payload: Error - bad");
  EXPECT_TRUE(Args().AppID.empty());
}

// The patch request is sent only when Runson is exactly android, IsRealMobile is true, and
// NetworkLog or Network is set. ClearLog keeps the request counts separate for each row.
TEST_F(DeviceSetupTest, RawPatchWaitOnlyForARealAndroidDeviceThatAsks) {
  AnswerUploads();
  svc_.Set("POST", kPatchRoute, Reply(200, R"({"status":"success","data":{"patched_url":"https://x"}})"));
  struct Row {
    const char* name;
    std::string runson;
    std::optional<bool> real;
    bool network_log, network;
    bool want_check;
  };
  const Row rows[] = {
      {"real android with network logs", "android", true, true, false, true},
      {"the other key", "android", true, false, true, true},
      {"absent counts as not real", "android", std::nullopt, true, true, false},
      {"emulator", "android", false, true, false, false},
      {"no capture asked", "android", true, false, false, false},
      {"ios", "ios", true, true, false, false},
      {"capitalised", "Android", true, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.ClearLog();
    job_ = {};
    job_.Framework.Name = "raw";
    job_.Runson = row.runson;
    Args().AppPath = "apps/app.apk";
    Args().IsRealMobile = row.real;
    Args().NetworkLog = row.network_log;
    Args().Network = row.network;
    ASSERT_FALSE(RawSetup());
    auto checks = svc_.RequestsTo("POST", kPatchRoute);
    EXPECT_EQ(checks.size(), row.want_check ? 1u : 0u);
    if (!checks.empty()) {
      EXPECT_EQ(checks[0].body, R"({"appId":"id-app.apk","networkLogsEnabled":true})");
    }
  }
}

// Both builders return the command as it is. They return an empty command with no error when only
// a non-empty dependentScenariosJsonPaths is given. An empty array counts as nothing, and each
// builder then fails with its own text. job_ is not reset, but TestDiscovery is replaced whole
// each row.
TEST_F(DeviceSetupTest, DiscoveryCommandOfTheJobFile) {
  struct Row {
    const char* name;
    yaml::AnyMap discovery;
    std::string want_cmd;
    bool want_error;
  };
  const Row rows[] = {
      {"command", {{"command", "gradle -q listTests"}}, "gradle -q listTests", false},
      {"dependent scenarios", {{"dependentScenariosJsonPaths", yaml::Any::Array{"a.json"}}}, "", false},
      {"empty dependent scenarios", {{"dependentScenariosJsonPaths", yaml::Any::Array{}}}, "", true},
      {"nothing", {}, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    job_.TestDiscovery = row.discovery;
    auto raw_cmd = raw::NewRawFrameworkBuilder(job_, &cfg_, &log_, nullptr)->GetDiscoveryCommandAndArgs(core::Background());
    auto appium_cmd =
        appium::NewAppiumFrameworkBuilder(job_, &cfg_, &log_, nullptr)->GetDiscoveryCommandAndArgs(core::Background());
    if (row.want_error) {
      ASSERT_FALSE(raw_cmd);
      ASSERT_FALSE(appium_cmd);
      EXPECT_EQ(raw_cmd.error().Text(), "test Discovery Command is required for test cases discovery");
      EXPECT_EQ(appium_cmd.error().Text(), "test Discovery Command is required in appium framework");
      continue;
    }
    ASSERT_TRUE(raw_cmd && appium_cmd);
    EXPECT_EQ(raw_cmd->Cmd, row.want_cmd);
    EXPECT_EQ(appium_cmd->Cmd, row.want_cmd);
    EXPECT_TRUE(raw_cmd->Args.empty());
  }
}

// The raw builder leaves a job named appium alone: Runson is unchanged and no framework args are
// created, unlike in the Appium builder's upload step.
TEST_F(DeviceSetupTest, RawActsOnlyForItsName) {
  job_.Framework.Name = "appium";
  job_.Runson = "android";
  ASSERT_FALSE(RawSetup());
  EXPECT_EQ(job_.Runson, "android");
  EXPECT_FALSE(job_.Framework.Args);
}

}  // namespace
}  // namespace cindral::testing
