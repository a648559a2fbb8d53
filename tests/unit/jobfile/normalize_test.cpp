// The load's normalisation operations: credentials, test profile, artefact
// names, joined list values, trigger source, differential upload, tunnel
// options and the global pre/post mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/context.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "pkg/yamlconfigmanager/normalize.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;
using lumber::Level;
// This is the target directory for the manager, so relative profile paths resolve here.
const std::string kPerf = std::string(CINDRAL_FIXTURES) + "/performance";

// Returns "" for no error, "code message" for an errs::Err, and the plain text for any other
// error. This lets tables compare against a single string.
std::string Message(const errs::error& err) {
  if (!err) return "";
  const errs::Err* e = errs::AsErr(err);
  return e ? e->Code + " " + e->Message : err.Text();
}

// Each test gets a fresh manager built over cfg_ with the performance fixtures as its target
// directory and log_ capturing its output.
class Normalize : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.TargetDirectory = kPerf;
    m_ = NewYamlConfigManager(cfg_, &log_);
  }
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
  std::unique_ptr<YamlConfigManager> m_;
};

// $MV_USER in the user field is replaced with the setting's user. A non-empty setting replaces a
// literal field outright, and an empty setting keeps the field as written.
TEST_F(Normalize, Credentials) {
  struct Case {
    std::string setting, field, want;
  };
  const Case users[] = {{"alice", "team-$MV_USER", "team-alice"},
                        {"alice", "$MV_USER/$MV_USER", "alice/alice"},
                        {"alice", "bob", "alice"},
                        {"", "bob", "bob"}};
  for (const auto& c : users) {
    m_->Cfg().User = c.setting;
    m_->Cfg().Key = c.setting;
    models::BriselYamlConfig rec;
    rec.User = c.field;
    rec.Key = c.field;
    // The key's placeholder is its own; the user's placeholder in the key is text.
    std::string wantKey = c.field.find("$MV_USER") != std::string::npos && !c.setting.empty() ? c.setting : c.want;
    ASSERT_FALSE(Interpolate(*m_, core::Context::Background(), rec));
    EXPECT_EQ(rec.User, c.want);
    EXPECT_EQ(rec.Key, wantKey);
  }
  m_->Cfg().Key = "s3cret";
  models::BriselYamlConfig rec;
  // $MV_KEY inside the key is substituted in place, giving pre-s3cret.
  rec.Key = "pre-$MV_KEY";
  Interpolate(*m_, core::Context::Background(), rec);
  EXPECT_EQ(rec.Key, "pre-s3cret");
}

// A relative profile path is rewritten against the target directory, and the profile's browser is
// put into Env.
TEST_F(Normalize, TestProfile) {
  models::BriselYamlConfig rec;
  rec.SprofilePath = "profile_two_targets.xml";
  ASSERT_FALSE(handleSprofilePath(*m_, rec));
  EXPECT_EQ(rec.SprofilePath, kPerf + "/profile_two_targets.xml");
  EXPECT_EQ(rec.Env["browser"], "chrome");

  models::BriselYamlConfig none;
  EXPECT_FALSE(handleSprofilePath(*m_, none));  // no path: nothing happens
  EXPECT_TRUE(none.Env.empty());

  // When the chosen profile has no browser, Env gets no entry and a warning is logged instead.
  m_->Cfg().SProfilePath = "profile_no_browser.xml";  // the flag wins
  models::BriselYamlConfig nb;
  nb.SprofilePath = "profile_two_targets.xml";
  ASSERT_FALSE(handleSprofilePath(*m_, nb));
  EXPECT_FALSE(nb.Env.contains("browser"));
  EXPECT_TRUE(log_.Has(Level::kWarn, "Browser not found in sprofile path"));

  const std::string v = "ERR::YML::VAL Invalid yaml content: ";
  struct Case {
    const char* path;
    std::string want;
    const char* log;
  };
  // The failures are a missing file, a directory, malformed XML, and a valid XML file with the
  // wrong root element. Each returns a validation error and logs the detail at error level.
  const Case failures[] = {
      {"missing.xml", v + "Sprofile path does not exist", "Sprofile path "},
      {".", v + "Error reading sprofile path", "Error reading sprofile path read "},
      {"profile_broken.xml", v + "Error parsing sprofile XML", "Error parsing sprofile XML: XML syntax error"},
      {"property_users.jmx", v + "Error parsing sprofile XML", "expected element type <TestProfile>"},
  };
  for (const auto& c : failures) {
    m_->Cfg().SProfilePath = c.path;
    models::BriselYamlConfig r;
    EXPECT_EQ(Message(handleSprofilePath(*m_, r)), c.want) << c.path;
    EXPECT_TRUE(log_.Has(Level::kError, c.log)) << c.path;
  }
}

// Default names count only unnamed entries: the third artefact becomes Cindral-Artefact-2, not 3,
// and a named artefact keeps its name.
TEST_F(Normalize, DefaultArtefactNames) {
  models::BriselYamlConfig rec;
  rec.UploadArtefacts = {{}, {"report", {"r/"}, {}}, {}};
  ValidateArtefactName(rec, *m_);
  EXPECT_EQ(rec.UploadArtefacts[0].Name, "Cindral-Artefact-1");
  EXPECT_EQ(rec.UploadArtefacts[1].Name, "report");
  EXPECT_EQ(rec.UploadArtefacts[2].Name, "Cindral-Artefact-2");
  EXPECT_TRUE(log_.Has(Level::kWarn, "WARN: No Artefact name provided, Assigning a default value of Cindral-Artefact-2"));
}

// Joined values are split on commas. Runson and WorkingDirectory keep only the first piece, matrix
// values are split and flattened in order, and an empty value stays a single empty string. A lone
// job label is split without trimming, so " y" keeps its space.
TEST(JoinedLists, SplitBack) {
  models::BriselYamlConfig rec;
  rec.Runson = "linux,win";
  rec.WorkingDirectory = "a,b,c";
  rec.Matrix = {{"os", {"linux,win"}}, {"browser", {"chrome", "edge,firefox"}}, {"empty", {""}}};
  rec.JobLabel = {"x, y"};
  checkCustomVarsReplacementForYamlKeys(rec);
  EXPECT_EQ(rec.Runson, "linux");
  EXPECT_EQ(rec.WorkingDirectory, "a");
  EXPECT_EQ(rec.Matrix["os"], (models::StringList{"linux", "win"}));
  EXPECT_EQ(rec.Matrix["browser"], (models::StringList{"chrome", "edge", "firefox"}));
  EXPECT_EQ(rec.Matrix["empty"], (models::StringList{""}));
  EXPECT_EQ(rec.JobLabel, (models::StringList{"x", " y"}));

  models::BriselYamlConfig two;
  two.JobLabel = {"a,b", "c"};  // more than one label: untouched
  checkCustomVarsReplacementForYamlKeys(two);
  EXPECT_EQ(two.JobLabel, (models::StringList{"a,b", "c"}));
}

// TriggerSource is always overwritten. It is CLI unless every variable of a CI's set is non-empty
// with its flag set to true in any case. In the third row GITHUB_STEP_SUMMARY is empty, so GitHub
// fails and Azure matches. In the fourth, "yes" is not true.
TEST(TriggerSource, FromEnvironment) {
  const char* names[] = {"GITHUB_ACTIONS", "GITHUB_RUN_ID", "GITHUB_STEP_SUMMARY", "GITHUB_PATH", "TF_BUILD",
                         "SYSTEM_JOBID",   "AGENT_ID",      "PIPELINE_WORKSPACE"};
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;
  };
  const Case cases[] = {
      {{}, "CLI"},
      {{{"GITHUB_ACTIONS", "TRUE"}, {"GITHUB_RUN_ID", "1"}, {"GITHUB_STEP_SUMMARY", "s"}, {"GITHUB_PATH", "p"}},
       "github_actions"},
      {{{"GITHUB_ACTIONS", "true"}, {"GITHUB_RUN_ID", "1"}, {"GITHUB_STEP_SUMMARY", ""}, {"GITHUB_PATH", "p"},
        {"TF_BUILD", "True"}, {"SYSTEM_JOBID", "j"}, {"AGENT_ID", "a"}, {"PIPELINE_WORKSPACE", "w"}},
       "azure_pipeline"},
      {{{"TF_BUILD", "yes"}, {"SYSTEM_JOBID", "j"}, {"AGENT_ID", "a"}, {"PIPELINE_WORKSPACE", "w"}}, "CLI"},
  };
  for (const auto& c : cases) {
    // Clearing every name before each case stops values from earlier cases or from the process
    // environment leaking in. The final loop cleans up after the test.
    for (const char* n : names) unsetenv(n);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    models::BriselYamlConfig rec;
    rec.TriggerSource = "old";
    addTriggerSource(rec);
    EXPECT_EQ(rec.TriggerSource, c.want);
  }
  for (const char* n : names) unsetenv(n);
}

TEST(DifferentialUpload, Settle) {
  struct Case {
    const char* name;
    std::optional<models::DifferentialUpload> job;
    std::optional<configmanager::DifferentialUploadPreference> pref;
    std::string wantErr;
    std::optional<models::DifferentialUpload> want;
  };
  const std::string bad = "ERR::YML::VAL Invalid yaml content: valid range for ttl for differential upload is [1, 360]";
  // A job's setting replaces the preference entirely. TTL defaults to 60 when absent. The range
  // [1, 360] is inclusive and checked only when enabled, which is why JobWins keeps 999. The 2^40
  // preference is rejected rather than narrowed.
  const Case cases[] = {
      {"NothingAnywhere", std::nullopt, std::nullopt, "", models::DifferentialUpload{}},
      {"FromPreference", std::nullopt, configmanager::DifferentialUploadPreference{true, 24, false}, "",
       models::DifferentialUpload{true, 24, false}},
      {"PreferenceWithoutTTL", std::nullopt, configmanager::DifferentialUploadPreference{true, std::nullopt, true}, "",
       models::DifferentialUpload{true, 60, true}},
      {"JobWins", models::DifferentialUpload{false, 999, false},
       configmanager::DifferentialUploadPreference{true, 24, false}, "", models::DifferentialUpload{false, 999, false}},
      {"EnabledNoTTL", models::DifferentialUpload{true, std::nullopt, false}, std::nullopt, "",
       models::DifferentialUpload{true, 60, false}},
      {"TTL360", models::DifferentialUpload{true, 360, false}, std::nullopt, "", models::DifferentialUpload{true, 360, false}},
      {"TTL361", models::DifferentialUpload{true, 361, false}, std::nullopt, bad, std::nullopt},
      {"TTL0", models::DifferentialUpload{true, 0, false}, std::nullopt, bad, std::nullopt},
      {"HugePreference", std::nullopt, configmanager::DifferentialUploadPreference{true, 1LL << 40, false}, bad,
       std::nullopt},
  };
  for (const auto& c : cases) {
    models::BriselYamlConfig rec;
    rec.DifferentialUpload = c.job;
    configmanager::OrgPreferences prefs;
    prefs.DifferentialUpload = c.pref;
    EXPECT_EQ(Message(overrideDiffUploadConfig(rec, prefs)), c.wantErr) << c.name;
    // Cases that fail have no expected record, so the record is only checked when want is set.
    if (c.want) {
      EXPECT_EQ(rec.DifferentialUpload, c.want) << c.name;
    }
  }
}

TEST_F(Normalize, TunnelOptions) {
  struct Case {
    const char* name;
    const char* yaml;
    int64_t flag, prefTests, prefSSH;
    std::string wantErr;
    yaml::AnyMap want;
  };
  const std::string v = "ERR::YML::VAL Invalid yaml content: ";
  // testsPerTunnel is chosen by flag, then entry, then preference, then 10, and the flag even
  // hides an invalid entry. Quoted and fractional values give the integer error, and 0 gives the
  // positive error. The SSH preference is always appended as an extra argument, even beside an
  // existing one. A non-list args is refused only when that preference is set, and that error has
  // no ERR prefix.
  const Case cases[] = {
      {"Default", "{}", 0, 0, 0, "", {{"testsPerTunnel", 10}}},
      {"Preference", "{}", 0, 4, 0, "", {{"testsPerTunnel", 4}}},
      {"EntryKept", "{tunnelOpts: {testsPerTunnel: 3}}", 0, 4, 0, "", {{"testsPerTunnel", 3}}},
      {"FlagWins", "{tunnelOpts: {testsPerTunnel: 3}}", 7, 4, 0, "", {{"testsPerTunnel", 7}}},
      {"FlagOverBadEntry", "{tunnelOpts: {testsPerTunnel: x}}", 7, 0, 0, "", {{"testsPerTunnel", 7}}},
      {"QuotedNumber", "{tunnelOpts: {testsPerTunnel: '5'}}", 0, 0, 0,
       v + "Invalid value for testsPerTunnel, Please pass an integer value.", {}},
      {"Fraction", "{tunnelOpts: {testsPerTunnel: 2.5}}", 0, 0, 0,
       v + "Invalid value for testsPerTunnel, Please pass an integer value.", {}},
      {"Zero", "{tunnelOpts: {testsPerTunnel: 0}}", 0, 0, 0,
       v + "Invalid value for testsPerTunnel, Please pass a positive integer value.", {}},
      {"SSHAppended", "{tunnelOpts: {args: ['--verbose', '--maxSSHConnections=9']}}", 0, 0, 3, "",
       {{"testsPerTunnel", 10}, {"args", yaml::Any::Array{"--verbose", "--maxSSHConnections=9", "--maxSSHConnections=3"}}}},
      {"SSHNoArgs", "{}", 0, 0, 2, "", {{"testsPerTunnel", 10}, {"args", yaml::Any::Array{"--maxSSHConnections=2"}}}},
      {"SSHArgsNotList", "{tunnelOpts: {args: '--x'}}", 0, 0, 2, "invalid type for tunnel args, please pass an array",
       {}},
      {"NoSSHPreference", "{tunnelOpts: {args: '--x'}}", 0, 0, 0, "", {{"testsPerTunnel", 10}, {"args", "--x"}}},
  };
  for (const auto& c : cases) {
    auto rec = models::DecodeYaml(c.yaml);
    ASSERT_TRUE(rec) << c.name;
    m_->Cfg().TestsPerTunnel = c.flag;
    configmanager::OrgPreferences prefs;
    prefs.TestsPerTunnel = c.prefTests;
    prefs.TunnelMaxSSHConnections = c.prefSSH;
    EXPECT_EQ(Message(SetTunnelOpts(*m_, *rec, prefs)), c.wantErr) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_EQ(rec->TunnelOpts, c.want) << c.name;
    }
  }
}

TEST(GlobalPrePostMode, Table) {
  struct Case {
    const char* framework;
    const char* mode;
    const char* wantMode;
    std::string wantErr;
  };
  const std::string v = "ERR::YML::VAL Invalid yaml content: ";
  // An empty mode defaults to local for ios/xcui and android/espresso and to remote otherwise.
  // Remote is refused for ios/xcui. Both the mode and the framework name are compared
  // case-sensitively, so "Local" is invalid and "iOS/XCUI" may run remote.
  const Case cases[] = {
      {"ios/xcui", "", "local", ""},
      {"android/espresso", "", "local", ""},
      {"selenium", "", "remote", ""},
      {"", "", "remote", ""},
      {"ios/xcui", "local", "local", ""},
      {"selenium", "local", "local", ""},
      {"ios/xcui", "remote", "", v + "global-pre/post in remote mode is not supported for ios/xcui framework"},
      {"selenium", "Local", "", v + "Invalid mode for global-pre/post, allowed: remote, local"},
      {"iOS/XCUI", "remote", "remote", ""},
  };
  for (const auto& c : cases) {
    models::BriselYamlConfig rec;
    rec.Framework.Name = c.framework;
    std::string mode = c.mode;
    // mode is passed by reference and filled with the default when empty. It is only checked when
    // no error is expected.
    EXPECT_EQ(Message(validateGlobalPrePostMode(rec, mode)), c.wantErr) << c.framework << "/" << c.mode;
    if (c.wantErr.empty()) {
      EXPECT_EQ(mode, c.wantMode) << c.framework << "/" << c.mode;
    }
  }
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
