// Artefacts of job files of versions 0.1 and 0.2 and real-device test logs,
// through the built binary against the stand-in service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakeservice/fakeservice.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "download_run_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

const fs::path kScenarios = kSubmissionScenarios;
constexpr const char* kJob = "5e0c1a7d-2b3f-4a6e-9d81-3c4b5a6f7e80";

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

std::map<std::string, std::string> Tree(const fs::path& root) { return testsupport::FilesBelow(root); }

class StaticArtifactsTest : public DownloadRunTest {
 protected:
  StaticArtifactsTest() : DownloadRunTest("cindral-static") {}
  fs::path Artefacts() const { return Project() / "artifacts"; }
  // No copy tool of the machine's may stand in for the work folder's.
  RunResult Run(std::vector<std::string> extra, const std::string& key = "e2e-key",
                std::map<std::string, std::string> env = {}) {
    env["PATH"] = "/usr/bin:/bin";
    return Cindral(std::move(extra), key, env);
  }
};

TEST_F(StaticArtifactsTest, BlobReaderLayouts) {
  struct Case {
    const char* name;
    std::string job;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"per task number", "",
       {{"report/2/a.html", "report of task-a\n"}, {"report/3/a.html", "report of task-b\n"}}},
      {"merged", "mergeArtifacts: true\n",
       {{"report/a.html", "report of task-a\n"}, {"report/a-task-b.html", "report of task-b\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use("static-project", "artifacts-static.json", c.job);
    auto r = Run({"--download-artifacts", "--exclude-external-binaries"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(Has(LogFile(), "Error in downloading the job artifacts.")) << LogFile();
    EXPECT_EQ(Tree(Artefacts()), c.want) << r.out;
    auto paths = svc_.RequestsTo("GET", "/logistics/v1.0/artefacts/task-a/path");
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
    EXPECT_FALSE(Has(LogFile(), "sig=s")) << "the signed link reached the log";
  }
}

TEST_F(StaticArtifactsTest, ManyLargeBlobsAreReadThirtyAtATimeAndComeIntact) {
  Use("static-project", "artifacts-static.json");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 100; ++i) {
    std::string body(2'500'000, '\0');
    for (size_t j = 0; j < body.size(); j += 4096) body[j] = static_cast<char>(i + j / 4096);
    svc_.PutBlob("artefacts/task-a/big/f" + std::to_string(i) + ".bin", body);
    want["big/2/f" + std::to_string(i) + ".bin"] = body;
  }
  want["report/2/a.html"] = "report of task-a\n";
  want["report/3/a.html"] = "report of task-b\n";
  // One range of one blob is cut once mid-body, another blob's ranges for good.
  svc_.CutBlobReads("artefacts/task-a/big/f7.bin", 1);
  svc_.PutBlob("artefacts/task-b/broken.bin", std::string(3000, 'x'));
  svc_.CutBlobReads("artefacts/task-b/broken.bin", 1000);
  svc_.SetBlobReadDelay(std::chrono::milliseconds(20));
  auto r = Run({"--download-artifacts", "--exclude-external-binaries"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_LE(svc_.MaxBlobsReadAtOnce(), 30);
  EXPECT_GE(svc_.MaxBlobsReadAtOnce(), 2);
  auto got = Tree(Artefacts());
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [path, body] : want) EXPECT_TRUE(got[path] == body) << path;
  EXPECT_FALSE(got.contains("broken.bin"));
  EXPECT_FALSE(fs::exists(Project() / ".cindral/artefacts/tmp/task-b/broken.bin"));
  EXPECT_GT(svc_.RequestsTo("GET", "/artefacts/task-a/big/f7.bin").size(), 3u);  // the cut range again
  EXPECT_TRUE(Has(LogFile(), "error occurred while downloading file task-b/broken.bin")) << LogFile();
}

TEST_F(StaticArtifactsTest, AnAmazonLinkEndsTheDownloadsWithSuccess) {
  Use("static-project", "artifacts-static.json");
  svc_.Set("GET", "/logistics/v1.0/artefacts/task-a/path",
           Reply(200, R"({"status":"success","data":"https://bucket.s3.amazonaws.com/task-a?sig=1"})"));
  auto r = Run({"--download-artifacts", "--exclude-external-binaries"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(LogFile(), "Downloading of artifacts via cli is not supported for AWS as of now!")) << LogFile();
  EXPECT_FALSE(Has(LogFile(), "Error in downloading the job artifacts.")) << LogFile();
  EXPECT_TRUE(svc_.RequestsTo("GET", "/logistics/v1.0/artefacts/task-b/path").empty());
  EXPECT_FALSE(fs::exists(Artefacts()));
}

TEST_F(StaticArtifactsTest, TheCopyToolGetsTheLinkUnchangedAndAFailedTaskDoesNotStopTheNext) {
  Use("static-project", "artifacts-static.json");
  const std::string odd = svc_.BaseURL() + "/artefacts/task-a?sv=1&sig=a'b\\\"$(touch${IFS}pwned)";
  svc_.Set("GET", "/logistics/v1.0/artefacts/task-a/path",
           Reply(200, nlohmann::json({{"status", "success"}, {"data", odd}}).dump()));
  const fs::path tool = Project() / ".cindral" / "azcopy";
  fs::create_directories(tool.parent_path());
  fs::copy_file(kScenarios / "fake-azcopy.sh", tool);
  const fs::path args = dir_.path() / "args";
  fs::create_directories(args);

  auto env_run = [&](const std::string& fail_on) {
    return Run({"--download-artifacts"}, "e2e-key",
               {{"FAKE_AZCOPY_ARGS_DIR", args.string()}, {"FAKE_AZCOPY_FAIL_ON", fail_on}});
  };
  auto r = env_run("");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string tmp = (Project() / ".cindral/artefacts/tmp").string();
  EXPECT_EQ(testsupport::ReadFile(args / "task-a"), "sync\n--recursive\n" + odd + "\n" + tmp + "/task-a\n");
  EXPECT_EQ(testsupport::ReadFile(args / "task-b"),
            "sync\n--recursive\n" + svc_.BaseURL() + "/artefacts/task-b?sv=1&sig=s\n" + tmp + "/task-b\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(Project() / "pwned"));
  EXPECT_EQ(Tree(Artefacts()), (std::map<std::string, std::string>{{"synced/2/out.txt", "synced task-a\n"},
                                                                    {"synced/3/out.txt", "synced task-b\n"}}));

  // The tool fails for the first task: logged, and the second is still synced.
  fs::remove_all(Artefacts());
  fs::remove_all(Project() / ".cindral/artefacts");
  r = env_run("task-a");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(LogFile(), "Download failed in ")) << LogFile();
  EXPECT_TRUE(Has(LogFile(), "error syncing artefacts error:")) << LogFile();
  EXPECT_EQ(Tree(Artefacts()), (std::map<std::string, std::string>{{"synced/3/out.txt", "synced task-b\n"}}));
}

TEST_F(StaticArtifactsTest, DeviceLogsOfEachTest) {
  const std::string key = "k@ey:/x";
  Use("device-project", "device-logs.json");
  svc_.Set("GET", "/mobile-automation/api/v1/sessions/t2/log/devicelog", Reply(404, "no such log"));
  auto r = Run({"--download-artifacts"}, key);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, svc_.BaseURL() + "/tovald/v1.0/tests/" + kJob + "\n")) << r.out;
  EXPECT_EQ(Tree(Artefacts()), (std::map<std::string, std::string>{
                                   {"t1/instrumentation.log", "instrumentation log of t1\n"},
                                   {"t1/device.log", "devicelog log of t1\n"},
                                   {"t1/network.log", "network log of t1\n"},
                                   {"t2/instrumentation.log", "instrumentation log of t2\n"},
                                   {"t2/network.log", "network log of t2\n"},
                               }));
  int logs = 0;
  for (const auto& req : svc_.Requests()) {
    if (!req.path.starts_with("/mobile-automation/")) continue;
    ++logs;
    EXPECT_EQ(req.BasicAuth(), std::make_pair(std::string("e2e-user"), key)) << req.path;
  }
  EXPECT_EQ(logs, 6);
  const std::string log = LogFile();
  EXPECT_FALSE(Has(log, key)) << log;
  EXPECT_FALSE(Has(log, "k%40ey")) << log;
  EXPECT_FALSE(Has(log, "@127.0.0.1")) << log;
}

TEST_F(StaticArtifactsTest, DeviceLogFailuresAndTestIdsOutsideTheFolder) {
  struct Case {
    const char* name;
    Reply tests;
    const char* shown;
  } cases[] = {
      {"no tests", Reply(200, R"({"status":"success","data":[]})"), "no tests found for artefacts"},
      {"refused", Reply(401, "{}"), "non-20x status code 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use("device-project", "device-logs.json");
    svc_.Set("GET", std::string("/tovald/v1.0/tests/") + kJob, c.tests);
    auto r = Run({"--download-artifacts"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(LogFile(), std::string(c.shown) + " - Error in downloading the job artifacts.")) << LogFile();
  }

  Use("device-project", "device-logs.json");
  svc_.Set("GET", std::string("/tovald/v1.0/tests/") + kJob, Reply(200, R"({"status":"success","data":["../x","t1"]})"));
  auto r = Run({"--download-artifacts"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(fs::exists(Project() / "x"));
  EXPECT_TRUE(fs::exists(Artefacts() / "t1" / "instrumentation.log"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Artefacts()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace cindral::testing
