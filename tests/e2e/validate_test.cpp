// "cindral --validate" end to end: the built binary against the in-process
// stand-in service, with a temporary project holding the job file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "pkg/global/version.h"
#include "support/prerun_replies.h"
#include "support/process.h"
#include "support/text_files.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

const fs::path kFixtures = kValidateFixtures;
constexpr const char* kSuccess = kValidatedLine;

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    SetValidateRoutes(svc_);
    std::string tmpl = (fs::temp_directory_path() / "cindral-validate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "project");
  }
  void TearDown() override {
    svc_.Stop();
    fs::remove_all(dir_);
  }

  void UseJob(const std::string& fixture) {
    fs::copy_file(kFixtures / fixture, dir_ / "project" / "cindral.yaml", fs::copy_options::overwrite_existing);
  }

  RunResult Validate(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CINDRAL_BINARY, "--validate", "-u", "e2e-user", "-k", "e2e-key", "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, dir_.string(),
                      {{"CI", "true"},
                       {"HOME", (dir_ / "home").string()},
                       {"CINDRAL_TEST_SERVICE_URL", svc_.BaseURL()},
                       {"CINDRAL_WAIT_SCALE", "0.001"},
                       {"BRS_ENV!", ""},
                       {"BRISEL_CONCURRENCY!", ""}});
  }

  fakeservice::FakeService svc_;
  fs::path dir_;
};

TEST_F(ValidateTest, ValidJobFileStopsAfterTheSuccessLine) {
  UseJob("valid.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
  EXPECT_FALSE(Has(r.out, "Error")) << r.out;

  // The pre-run step's two calls, then the host configuration before the OS
  // aliases; nothing past the load is asked.
  std::vector<std::string> paths;
  for (const auto& req : svc_.Requests()) paths.push_back(req.path);
  ASSERT_GE(paths.size(), 5u);
  EXPECT_EQ(paths[0], "/tovald/v1.0/featureflags");
  EXPECT_EQ(paths[1], "/tovald/v1.0/asset-version/cli");
  EXPECT_EQ(paths[2], "/api/user/auth");
  paths.erase(paths.begin(), paths.begin() + 2);
  auto os = std::find(paths.begin(), paths.end(), "/tovald/v1.0/os-versions-and-platform-config");
  ASSERT_NE(os, paths.end());
  for (const auto& p : paths) {
    EXPECT_TRUE(p.starts_with("/api/") || p.starts_with("/tovald/v1.0/os-versions") || p.starts_with("/logistics/"))
        << p;
  }
  // The job file is left as written.
  EXPECT_EQ(ReadAll(dir_ / "project" / "cindral.yaml"), ReadAll(kFixtures / "valid.yaml"));
}

TEST_F(ValidateTest, RefusalEndsWithExitOne) {
  UseJob("no_runson.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "Invalid yaml content: Unable to infer runson, runson is required for version 0.1")) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::YML::VAL")) << r.out;
  EXPECT_FALSE(Has(r.out, kSuccess));
}

TEST_F(ValidateTest, RunsOnFlag) {
  UseJob("no_runson.yaml");
  auto r = Validate({"--runson", "windows 10"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;

  r = Validate({"--runson", "Windows 10,mac"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "multiple OS is not allowed without `matrix.os`. Provided Value: Windows 10,mac")) << r.out;

  r = Validate({"--runson", "windows 99"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "unsupported OS \"windows 99\" passed in `--runson` flag")) << r.out;

  // An appium job runs on device OSes only: "windows 10" arrives as a Windows
  // name and is refused, "Linux" as "linux" and passes.
  UseJob("appium.yaml");
  r = Validate({"--runson", "windows 10"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "Invalid yaml content: Invalid OS provided. Valid values - ios, android, linux")) << r.out;
  r = Validate({"--runson", " Linux "});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(ValidateTest, ReadyArchiveRefusesVariables) {
  auto zipWith = [&](const std::string& name, const std::string& job) {
    std::string file = (dir_ / name).string();
    int code = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    zip_source_t* src = zip_source_buffer(za, job.data(), job.size(), 0);
    zip_file_add(za, "cindral.yaml", src, ZIP_FL_ENC_UTF_8);
    zip_close(za);
    return file;
  };
  auto r = Validate({"--use-zip", zipWith("vars.zip", ReadAll(kFixtures / "with_variable.yaml"))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "ERR::ZIP::WRITE")) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to write in zip file. Can't overwrite env variables in already created zip folder"))
      << r.out;

  r = Validate({"--use-zip", zipWith("plain.zip", ReadAll(kFixtures / "valid.yaml"))});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
}

TEST_F(ValidateTest, SecretReferences) {
  UseJob("with_secret.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "Invalid yaml content: Secret Key API_TOKEN not found in vault")) << r.out;

  // A name known only to the job secrets file passes.
  std::ofstream(dir_ / "secrets.env") << "API_TOKEN=abc\n";
  r = Validate({"--job-secret-file", (dir_ / "secrets.env").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
  EXPECT_FALSE(Has(r.out, "abc"));
}

TEST_F(ValidateTest, FailedAuthenticationEndsBeforeTheLoad) {
  svc_.Set("GET", "/api/user/auth", Reply(401, R"({"message":"Invalid user/key credentials"})"));
  UseJob("valid.yaml");
  auto r = Validate();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(Has(r.out, kSuccess));
  EXPECT_TRUE(Has(r.out, "Error while updating host configuration")) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("GET", "/tovald/v1.0/os-versions-and-platform-config").empty());
}

// The job-file corpus of the validation tests goes through the binary with the
// same outcomes: refused files with their code and message, the others pass.
TEST_F(ValidateTest, CorpusThroughTheBinary) {
  const fs::path corpus = fs::path(CINDRAL_FIXTURES) / "corpus";
  // Performance jobs read their plans from the working directory.
  fs::copy_file(fs::path(CINDRAL_FIXTURES) / "performance/two_groups.jmx", dir_ / "two_groups.jmx");
  fs::copy(fs::path(CINDRAL_FIXTURES) / "validate/project", dir_ / "project", fs::copy_options::recursive);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(corpus)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".yaml") && !n.ends_with(".out.yaml")) names.push_back(n.substr(0, n.size() - 5));
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 30u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    fs::copy_file(corpus / (name + ".yaml"), dir_ / "project" / "cindral.yaml", fs::copy_options::overwrite_existing);
    auto r = Validate();
    const fs::path errFile = corpus / (name + ".err");
    if (!fs::exists(errFile)) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(Has(r.out, kSuccess)) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    std::string want = ReadAll(errFile);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    std::size_t nl = want.find('\n');
    if (want.starts_with("ERR") && nl != std::string::npos) {
      EXPECT_TRUE(Has(r.out, want.substr(0, nl))) << r.out;
      EXPECT_TRUE(Has(r.out, want.substr(nl + 1))) << r.out;
    } else {
      EXPECT_TRUE(Has(r.out, "Error: " + want)) << r.out;
    }
  }
}

}  // namespace
}  // namespace cindral::testing
