// The job-file corpus: every file under tests/fixtures/corpus goes through the
// decode, the load's normalisation steps and the full validation; the outcome
// must match the file beside it: "<name>.out.yaml" (the processed record) or
// "<name>.err" (the exact refusal, code and message).
// CINDRAL_UPDATE_CORPUS=1 rewrites the expected files from the current outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/context.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/yamlconfigmanager/detect.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "pkg/yamlconfigmanager/normalize.h"
#include "pkg/yamlconfigmanager/validate_job.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;
// CINDRAL_FIXTURES is a macro naming the fixtures folder.
const fs::path kCorpus = fs::path(CINDRAL_FIXTURES) / "corpus";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects the base names of input files: x.yaml gives x by dropping its last 5 characters, while
// x.out.yaml files are expected outputs and are skipped. Sorting fixes the order, so traces and
// rewrites come out the same from run to run.
std::vector<std::string> CorpusNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kCorpus)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".yaml") && !n.ends_with(".out.yaml")) names.push_back(n.substr(0, n.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Corpus : public ::testing::Test {
 protected:
  // The fake service answers the OS-versions request with an empty alias map, so only the fixed
  // aliases apply. Resetting the table keeps earlier tests from leaking into this one.
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    capabilitiesmanager::ResetOSAliases();
    std::string tovald = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size());
    svc_.Set("GET", tovald + "/v1.0/os-versions-and-platform-config",
             fakeservice::Reply(200, R"({"status":"success","data":{"platformToOSCompatibility":)"
                                     R"({"linux":["ubuntu-22"]},"platformToOSAliases":{}}})"));
    // Performance jobs write their test list and read plans in the working directory.
    old_ = fs::current_path();
    // The process id keeps concurrent runs apart. The plan file is copied under the name the
    // corpus jobs read.
    work_ = fs::temp_directory_path() / ("corpus-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    fs::copy_file(fs::path(CINDRAL_FIXTURES) / "performance/two_groups.jmx", work_ / "two_groups.jmx",
                  fs::copy_options::overwrite_existing);
    fs::current_path(work_);
  }
  void TearDown() override {
    // The old directory is restored before the work folder is deleted, so the process is never
    // left inside a removed directory.
    fs::current_path(old_);
    fs::remove_all(work_);
    seam_.reset();
    capabilitiesmanager::ResetOSAliases();
  }

  // The load's steps that shape and check the record, in the load's order.
  errs::error Process(const std::string& text, models::BriselYamlConfig& rec) {
    config::Config cfg;
    cfg.Env = "prod";
    cfg.User = "corpus-user";
    cfg.Key = "corpus-key";
    cfg.TargetDirectory = (fs::path(CINDRAL_FIXTURES) / "validate/project").string();
    auto m = NewYamlConfigManager(cfg, &log_);
    auto ctx = core::Context::Background();
    // rec is reset on each call so that fields from one corpus file cannot carry into the next.
    rec = models::NewBriselYamlConfig();
    if (auto err = models::DecodeYamlInto(text, rec)) return err;
    // A file without a version gets 0.1 before any later step reads it.
    if (rec.Version.empty()) rec.Version = "0.1";
    Interpolate(*m, ctx, rec);
    // The top-level pre and post lists fill the directive commands only when no commands were
    // given, so explicit directive commands win.
    if (!rec.Pre.empty() && rec.PreDirectives.Commands.empty()) rec.PreDirectives.Commands = rec.Pre;
    assignBackgroundToBackgroundDirectives(rec);
    if (!rec.Post.empty() && rec.PostDirectives.Commands.empty()) rec.PostDirectives.Commands = rec.Post;
    assignAfterEachScenarioToDirectives(rec);
    ValidateArtefactName(rec, *m);
    checkCustomVarsReplacementForYamlKeys(rec);
    if (NeedsWindowsEscaping(rec)) EscapeSpecialChar(ctx, rec);
    rec.TriggerSource = "CLI";
    ApplyTestTypeDetection(*m, rec);
    // The org preferences are fixed at a tunnel limit of 3, so tunnel results depend only on the
    // corpus file.
    configmanager::OrgPreferences prefs;
    prefs.TunnelMaxSSHConnections = 3;
    // The first error from decoding, diff upload, validation or tunnel options ends processing and
    // becomes the file's expected refusal.
    if (auto err = overrideDiffUploadConfig(rec, prefs)) return err;
    if (auto err = Validate(*m, ctx, rec, prefs)) return err;
    return SetTunnelOpts(*m, rec, prefs);
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  fs::path old_, work_;
};

TEST_F(Corpus, EveryFileHasItsOutcome) {
  // Any value of the variable, even an empty one, turns on update mode.
  const bool update = std::getenv("CINDRAL_UPDATE_CORPUS") != nullptr;
  auto names = CorpusNames();
  // The minimum of 30 stops an empty or misplaced corpus from passing without checking anything.
  ASSERT_GE(names.size(), 30u);
  int refused = 0, passed = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    models::BriselYamlConfig rec;
    errs::error err = Process(ReadAll(kCorpus / (name + ".yaml")), rec);
    fs::path out = kCorpus / (name + ".out.yaml"), errFile = kCorpus / (name + ".err");
    std::string got;
    if (err) {
      const errs::Err* e = errs::AsErr(err);
      // An errs::Err is written as its code and message on two lines, and any other error as its
      // text; both end with a newline.
      got = (e ? e->Code + "\n" + e->Message : err.Text()) + "\n";
      ++refused;
    } else {
      got = models::EncodeYaml(rec);
      ++passed;
    }
    if (update) {
      // Both expected files are removed first, so a file whose outcome flipped between pass and
      // refusal does not keep a stale partner.
      fs::remove(out);
      fs::remove(errFile);
      std::ofstream(err ? errFile : out, std::ios::binary) << got;
      continue;
    }
    // When the expected file is missing, the failure prints the actual outcome so it can be copied
    // in.
    ASSERT_TRUE(fs::exists(err ? errFile : out)) << (err ? "refused: " + err.Text() : "passed") << "\n" << got;
    EXPECT_EQ(got, ReadAll(err ? errFile : out));
  }
  // The corpus keeps both kinds of outcome.
  EXPECT_GE(refused, 10);
  EXPECT_GE(passed, 10);
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
