// What the binary checks of the downloads after a job share: a healthy
// stand-in with a scenario's routes, a fresh copy of a sample project, and
// runs of the binary against them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "support/files.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/temp_dir.h"
#include "demo_support.h"
#include "validate_support.h"

namespace cindral::testing {

inline const std::filesystem::path kSubmissionScenarios = std::filesystem::path(CINDRAL_FIXTURES) / "submission";

class DownloadRunTest : public ::testing::Test {
 protected:
  explicit DownloadRunTest(const std::string& prefix) : dir_(prefix) {}
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    std::filesystem::create_directories(dir_.path() / "home");
  }
  // A fresh copy of the project and the scenario's routes over a healthy service.
  void Use(const std::string& project, const std::string& scenario, const std::string& job_extra = "") {
    namespace fs = std::filesystem;
    svc_.ClearRoutes();
    svc_.ClearLog();
    SetValidateRoutes(svc_);
    ASSERT_EQ(svc_.LoadScenario(testsupport::ReadFile(kSubmissionScenarios / scenario), kSubmissionScenarios.string()),
              "");
    fs::remove_all(Project());
    fs::copy(kSubmissionScenarios / project, Project(), fs::copy_options::recursive);
    if (!job_extra.empty()) std::ofstream(Project() / "cindral.yaml", std::ios::app) << job_extra;
  }
  // The README's demonstration instead: its scenario over a healthy service
  // and a fresh copy of its sample project.
  void UseDemo() {
    namespace fs = std::filesystem;
    svc_.ClearRoutes();
    svc_.ClearLog();
    SetValidateRoutes(svc_);
    ASSERT_EQ(svc_.LoadScenario(testsupport::ReadFile(kDemo / "scenario.json"), kDemo.string()), "");
    fs::remove_all(Project());
    fs::copy(kDemo / "project", Project(), fs::copy_options::recursive);
  }
  std::filesystem::path Project() const { return dir_.path() / "project"; }
  // Runs the binary on the project; env entries are added to (or replace) the
  // run's environment.
  RunResult Cindral(std::vector<std::string> extra, const std::string& key = "e2e-key",
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", key, "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto all = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.001");
    for (const auto& [k, v] : env) all[k] = v;
    return RunProgram(args, dir_.path().string(), all);
  }
  // The log file of the runs so far, where every level is written.
  std::string LogFile() { return testsupport::ReadFile(dir_.path() / "cindral-cli.log"); }

  testsupport::TempDir dir_;
  fakeservice::FakeService svc_;
};

}  // namespace cindral::testing
