/*
 * Checks how ConfigManager::Update authenticates the user against a fake HTTP service and then
 * applies the organisation's preferences. The fixture starts the service, installs a seam that
 * sends the clients to its base URL, and gives the Config an environment, user and key. Update
 * first calls /api/user/auth with basic authentication and copies the organisation id and role
 * into the Config. It then fetches that organisation's preferences, and updateGlobalVars uses them
 * to rewrite the shared host tables and switches. An authentication failure ends Update with an
 * error, while a preference failure only logs a warning.
 */
#include "pkg/configmanager/configmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"

namespace cindral::configmanager {
namespace {

using fakeservice::Reply;
using lumber::Level;

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service must be running before the seam is built, because the seam takes its base URL.
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "k3y";
  }
  // Enabled feature flags live in a shared list, so they are cleared here to keep them from
  // reaching the next test.
  void TearDown() override {
    seam_.reset();
    featureflags::EnabledFeatures().clear();
  }
  size_t Count(const std::string& path) { return svc_.RequestsTo("GET", path).size(); }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  // Declared after cfg_ and log_, so both exist when their addresses are handed to cm_.
  ConfigManager cm_{&cfg_, &log_};
};

TEST_F(ConfigManagerTest, EUUserReadsPreferencesFromTheEUTableAndTheirHostMovesLaterCalls) {
  // Points the EU table's "prod" entry at a path on the fake service, so an EU request can be told
  // apart from a regular one by its path.
  global::QarnEUBaseURL()["prod"] = svc_.BaseURL() + "/eu";
  std::string org_tovald = svc_.BaseURL() + "/org-tovald";
  svc_.Set("GET", "/api/user/auth",
           Reply(200, R"({"userID":5,"name":"A","email":"a@x","orgID":42,"role":"admin","is_eu_region_enabled":true})"));
  svc_.Set("GET", "/eu/api/org_preferences/42",
           Reply(200, R"({"TOVALD_HOST":")" + org_tovald + R"(","mobileDC":false,"access_blocked":true,"GLOBAL_TIMEOUT":90,
                     "differentialUpload":{"enabled":true,"ttlHours":12}})"));
  svc_.Set("GET", "/org-tovald/v1.0/featureflags", Reply(200, R"({"status":"success","data":["job-secret-file"]})"));

  // Update returns an empty error on success. The numeric orgID 42 is stored as the text "42".
  ASSERT_FALSE(cm_.Update());
  EXPECT_EQ(cfg_.OrgID, "42");
  EXPECT_EQ(cfg_.OrgRole, "admin");
  EXPECT_EQ(Count("/eu/api/org_preferences/42"), 1u);
  EXPECT_EQ(Count("/api/org_preferences/42"), 0u);
  auto auth = svc_.RequestsTo("GET", "/api/user/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("k3y")));
  EXPECT_EQ(auth[0].Header("Content-Type"), "application/json");

  EXPECT_TRUE(cm_.Preference.AccessBlocked);
  EXPECT_EQ(cm_.Preference.GlobalTimeout, 90);
  ASSERT_TRUE(cm_.Preference.DifferentialUpload.has_value());
  EXPECT_EQ(cm_.Preference.DifferentialUpload->TTLHours, 12);
  EXPECT_FALSE(global::IsMobileDC);
  // TOVALD_HOST replaces the entry of every environment in the table, not only the one for "prod".
  for (const auto& [env, url] : global::TovaldBaseURL()) EXPECT_EQ(url, org_tovald) << env;

  // Whatever the environment, the job API now lives at the organisation's host.
  cfg_.Env = "stage";
  ASSERT_FALSE(featureflags::GetFeatureFlags(core::Background(), cfg_));
  EXPECT_TRUE(featureflags::IsEnabled("job-secret-file"));
  EXPECT_EQ(Count("/org-tovald/v1.0/featureflags"), 1u);
}

// A reply without orgID gives organisation 0. Empty preferences leave IsMobileDC set, as the
// check's message explains.
TEST_F(ConfigManagerTest, UserWithoutOrganisationAsksForOrganisationZero) {
  svc_.Set("GET", "/api/user/auth", Reply(200, R"({"userID":5})"));
  svc_.Set("GET", "/api/org_preferences/0", Reply(200, "{}"));
  ASSERT_FALSE(cm_.Update());
  EXPECT_EQ(cfg_.OrgID, "0");
  EXPECT_EQ(Count("/api/org_preferences/0"), 1u);
  EXPECT_TRUE(global::IsMobileDC) << "without mobileDC the devices come from the mobile data centre";
}

TEST_F(ConfigManagerTest, AuthenticationFailuresEndTheUpdate) {
  struct Case {
    Reply reply;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Reply(401, R"({"message":"bad"})"), "ERR::HTTP::RESP", "non-20x status code 401"},
      {Reply(200, "<html>"), "ERR::JSON::UN_MAR", "Unable to unmarshal. "},
      {Reply(200, R"({"orgID":"seven"})"), "ERR::JSON::UN_MAR", "Unable to unmarshal. "},
      // Integer fields take whole numbers in range only, never a converted value.
      {Reply(200, R"({"orgID":1e300})"), "ERR::JSON::UN_MAR", "orgID: cannot unmarshal number 1e+300"},
      {Reply(200, R"({"orgID":5.5})"), "ERR::JSON::UN_MAR", "orgID: cannot unmarshal number 5.5"},
      {Reply(200, R"({"orgID":)" + std::string(100000, '[') + std::string(100000, ']') + "}"), "ERR::JSON::UN_MAR",
       "orgID: cannot unmarshal array [...] into an integer field"},
      {Reply(200, R"({"orgID":18446744073709551615})"), "ERR::JSON::UN_MAR", "Unable to unmarshal. "},
      {Reply(200, R"({"userID":-9223372036854775809})"), "ERR::JSON::UN_MAR", "Unable to unmarshal. "},
      // A reply that never ends is cut at the client's limit.
      {Reply(200, "{\"orgID\":").Endless(), "ERR::IO::READ", "reply body larger than 8388608 bytes"},
      {Reply(503).Forever(), "ERR:HTTP:HOST", "Facing problem in connecting with QARN_HOST :: " + svc_.BaseURL() + " - prod "},
  };
  // A fresh manager and logger are made for each case, so the logged error checked below comes
  // from that case alone.
  for (const auto& c : cases) {
    svc_.Set("GET", "/api/user/auth", c.reply);
    fakeservice::CaptureLogger log;
    ConfigManager cm(&cfg_, &log);
    auto err = cm.Update();
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(errs::CodeOf(err), c.code);
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    EXPECT_TRUE(log.Has(Level::kError, " - error in authenticating user."));
  }
  // No authentication case ever reaches the preference request.
  EXPECT_TRUE(svc_.RequestsTo("GET", "/api/org_preferences/0").empty());
}

// Update still succeeds here, and the organisation id is stored, but both the 404 and the
// undecodable reply only warn.
TEST_F(ConfigManagerTest, FailedPreferencesOnlyWarnAndLeaveTheTables) {
  auto before = global::TovaldBaseURL();
  svc_.Set("GET", "/api/user/auth", Reply(200, R"({"orgID":3})"));
  struct Case {
    Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Reply(404), "non-20x status code 404"},
      {Reply(200, R"({"TOVALD_HOST":"https://partial.example","GLOBAL_TIMEOUT":"soon"})"), "Unable to unmarshal. "},
  };
  for (const auto& c : cases) {
    svc_.Set("GET", "/api/org_preferences/3", c.reply);
    fakeservice::CaptureLogger log;
    ConfigManager cm(&cfg_, &log);
    ASSERT_FALSE(cm.Update());
    EXPECT_EQ(cfg_.OrgID, "3");
    EXPECT_TRUE(log.Has(Level::kWarn, " - Error finding the configuration/preferences for the user.")) << c.text;
    EXPECT_TRUE(log.Has(Level::kWarn, c.text));
    // The tables stay unchanged even when a TOVALD_HOST was read before the field that failed to
    // decode.
    EXPECT_EQ(global::TovaldBaseURL(), before);
    EXPECT_FALSE(global::IsMobileDC);
  }
}

// A host is taken only as an https address with a host part, and the scheme is matched whatever
// its case. An http address is taken only while the service override variable is set.
TEST_F(ConfigManagerTest, HostSettingsAreTakenOnlyAsHttpsAddresses) {
  struct Case {
    std::string host;
    bool seam_on;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"https://tovald.org.example", false, true},
      {"HTTPS://tovald.org.example/base", false, true},
      {"http://tovald.org.example", false, false},
      {"http://127.0.0.1:9", true, true},
      {"ftp://tovald.org.example", true, false},
      {"https://", false, false},
      {"tovald.org.example", false, false},
  };
  for (const auto& c : cases) {
    // Rebuilds the tables so each case starts from the same entries.
    global::RebuildTables();
    if (!c.seam_on) unsetenv(global::kServiceOverrideVariable);
    fakeservice::CaptureLogger log;
    ConfigManager cm(&cfg_, &log);
    cm.Preference.TovaldHost = c.host;
    cm.Preference.LogisticsHost = c.host;
    cm.updateGlobalVars();
    SCOPED_TRACE(c.host);
    EXPECT_EQ(global::Lookup(global::TovaldBaseURL(), "prod") == c.host, c.taken);
    EXPECT_EQ(global::Lookup(global::LogisticsBaseURL(), "dev") == c.host, c.taken);
    EXPECT_EQ(log.Has(Level::kWarn, "not an https address"), !c.taken);
    // Sets the override variable again so the next case and the fixture's seam still reach the
    // fake service.
    setenv(global::kServiceOverrideVariable, svc_.BaseURL().c_str(), 1);
  }
}

// A false OnPremEnabled never clears an IsOnPrem that is already on. The storage host replaces
// every existing entry without adding a new one.
TEST_F(ConfigManagerTest, SwitchesAndStorageFromPreferences) {
  global::IsOnPrem = true;
  auto storage_envs = global::StorageBaseURL();
  cm_.Preference.OnPremEnabled = false;
  cm_.Preference.StorageHost = "https://store.org.example";
  cm_.Preference.MobileDC = true;
  cm_.updateGlobalVars();
  EXPECT_TRUE(global::IsOnPrem) << "a false preference never clears the switch";
  EXPECT_TRUE(global::IsMobileDC);
  ASSERT_EQ(global::StorageBaseURL().size(), storage_envs.size()) << "no entry is added";
  for (const auto& [env, url] : global::StorageBaseURL()) EXPECT_EQ(url, "https://store.org.example") << env;
}

// DecodeOrgPreferences decodes into an existing struct. Keys that are absent or null keep their
// values, and a reply that is not an object, or is cut short, returns an error.
TEST(OrgPreferencesTest, AbsentKeysKeepTheirValues) {
  OrgPreferences p;
  p.TovaldHost = "https://kept.example";
  p.TestsPerTunnel = 4;
  ASSERT_FALSE(DecodeOrgPreferences(R"({"TESTS_PER_TUNNEL":null,"KELVO_HOST":"https://k.example","mobileDC":true})", p));
  EXPECT_EQ(p.TovaldHost, "https://kept.example");
  EXPECT_EQ(p.TestsPerTunnel, 4);
  EXPECT_EQ(p.KELVOHost, "https://k.example");
  EXPECT_EQ(p.MobileDC, true);
  EXPECT_TRUE(DecodeOrgPreferences("[1]", p));
  EXPECT_TRUE(DecodeOrgPreferences("{", p));
}

}  // namespace
}  // namespace cindral::configmanager
