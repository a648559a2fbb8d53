// Artefact sync of job-file versions 0.1 and 0.2 against the stand-in: the
// per-task link requests, the copy tool run by argument vector, the blob
// reader's slots, and the layout of the copied files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/artifactsmanager/static_sync.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/model/job.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::artifactsmanager {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using fakeservice::Reply;
using lumber::Level;
using namespace std::chrono_literals;

// Every file below root, relative, sorted.
std::vector<std::string> Files(const fs::path& root) {
  // The error_code overloads make a missing root give an empty list instead of throwing, and the
  // loop stops at the first error.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  // Sorted so the comparisons do not depend on the order the directory is walked in.
  std::sort(out.begin(), out.end());
  return out;
}

// StaticDestination(rel, task id "T9", number 2, merge, task_identifier, taken). Without merge the
// number is inserted after the head folder, and the task id in the rest becomes the number:
// "logs/T9/run-T9.log" keeps "logs", and "T9/run-T9.log" becomes "2/run-2.log". With merge the
// path stays unless it is taken or task_identifier is set; in that case "-T9" goes before the last
// extension, and a head folder named T9 still becomes 2.
TEST(StaticDestinationTest, MergeAndTaskRules) {
  struct Case {
    const char* rel;
    bool merge, task_identifier, taken;
    const char* want;
  } cases[] = {
      {"report/a.html", false, false, false, "report/2/a.html"},
      {"logs/T9/run-T9.log", false, false, false, "logs/2/2/run-2.log"},  // only the rest gets the number
      {"T9/x.txt", false, false, false, "T9/2/x.txt"},
      {"top.txt", false, false, false, "2/top.txt"},  // no head folder: below the number
      {"report/a.html", true, false, false, "report/a.html"},
      {"report/a.html", true, false, true, "report/a-T9.html"},
      {"report/a.html", true, true, false, "report/a-T9.html"},
      {"T9/x.tar.gz", true, false, true, "2/x.tar-T9.gz"},  // only the last extension is cut
      {"noext", true, false, true, "noext-T9"},
      {"dir.v1/file", true, false, true, "dir.v1/file-T9"},  // a dot in a folder is no extension
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // Records each path the function asks about and answers with the case's taken flag.
    auto taken = [&](const std::string& p) {
      asked.push_back(p);
      return c.taken;
    };
    EXPECT_EQ(StaticDestination(c.rel, "T9", 2, c.merge, c.task_identifier, taken), c.want)
        << c.rel << " merge=" << c.merge << " id=" << c.task_identifier << " taken=" << c.taken;
    // The collision check runs exactly once, and only when merging without task_identifier. With
    // task_identifier the suffix is added regardless, and without merge each task has its own
    // number folder.
    EXPECT_EQ(asked.size(), c.merge && !c.task_identifier ? 1u : 0u) << c.rel;
  }
}

TEST(StaticDestinationTest, FrameworkNamesOfTheRealDevicePathInAnyCase) {
  // Only exact names match, in any letter case; near names such as "android/espresso2" or a bare
  // "ios" do not, and neither does the empty string.
  for (const char* name : {"android/espresso", "Android/Espresso", "IOS/XCUI", "ios/xcui"}) {
    EXPECT_TRUE(IsRealDeviceFramework(name)) << name;
  }
  for (const char* name : {"android/espresso2", "ios", "", "testng"}) EXPECT_FALSE(IsRealDeviceFramework(name)) << name;
}

TEST(CopyTest, ReplacesTheDestinationOnlyWhenComplete) {
  testsupport::TempDir dir;
  const fs::path src = dir.path() / "src.txt", dst = dir.path() / "out" / "dst.txt";
  fs::create_directories(dst.parent_path());
  std::ofstream(src) << "fresh";
  std::ofstream(dst) << "old";
  // Copy returns an empty error on success, and the destination then holds the new content.
  ASSERT_FALSE(Copy(src.string(), dst.string()));
  EXPECT_EQ(ReadFile(dst), "fresh");

  std::ofstream(dst) << "kept";
  // A missing source is an error and leaves the old content in place; listing the folder shows
  // nothing left beside dst.txt.
  EXPECT_TRUE(Copy((dir.path() / "missing").string(), dst.string()));
  EXPECT_EQ(ReadFile(dst), "kept");
  EXPECT_EQ(Files(dst.parent_path()), std::vector<std::string>{"dst.txt"});  // no temporary file left
}

class StaticSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // The seam is built only after Start, because it needs the running service's base URL.
    seam_.emplace(svc_.BaseURL());
    target_ = dir_.path() / "target";
    fs::create_directories(target_);
    cfg_.TargetDirectory = target_.string();
    cfg_.Env = "prod";
    cfg_.User = "user";
    cfg_.Key = "key";
    artefacts_ = target_ / "artifacts";
    env_.Cfg = &cfg_;
    env_.Logger = &logger_;
    env_.ArtefactsDir = artefacts_.string();
    // Records every id it is asked for and answers from numbers_, with 0 for an id it does not
    // know.
    env_.TaskNumber = [this](const core::Context&, httpclient::HTTPClient&, const std::string& id)
        -> errs::Result<std::int64_t> {
      numbers_asked_.push_back(id);
      auto it = numbers_.find(id);
      return it == numbers_.end() ? 0 : it->second;
    };
    // Counts calls and reports no error, so tests can check when flattening happens.
    env_.Flatten = [this](const models::BriselYamlConfig&) {
      ++flattened_;
      return errs::error();
    };
    // The prod base URLs are taken to begin with svc_.BaseURL(); the remainder is the route prefix
    // used for every Set and RequestsTo below.
    logistics_ = global::Lookup(global::LogisticsBaseURL(), "prod").substr(svc_.BaseURL().size());
    tovald_ = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size());
    // Saved so TearDown can restore it after SetUp narrows PATH.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // No copy tool of the machine's may stand in for the work folder's.
    setenv("PATH", "/usr/bin:/bin", 1);
  }
  void TearDown() override {
    // Tests that switch the blob reader on set this flag to true, so it is turned back off after
    // each test.
    global::UseAzureSDK = false;
    setenv("PATH", old_path_.c_str(), 1);
  }

  // The link is spliced into the JSON text as it is, so it must hold no quote or backslash; the
  // first test builds its odd link's reply with nlohmann instead.
  void LinkFor(const std::string& task, const std::string& link) {
    svc_.Set("GET", logistics_ + "/v1.0/artefacts/" + task + "/path",
             Reply(200, R"({"status":"success","data":")" + link + R"("})"));
  }
  // Every such link carries sig=s, which the blob test checks never reaches a log line.
  std::string BlobLink(const std::string& task) { return svc_.BaseURL() + "/artefacts/" + task + "?sv=1&sig=s"; }
  // Tasks are synced in the order given, as the argument record in the first test shows.
  jobmanager::model::Job Job(std::vector<std::string> tasks) {
    jobmanager::model::Job job;
    job.ID = "job-1";
    for (auto& id : tasks) {
      jobmanager::model::Task t;
      t.ID = id;
      job.Tasks.push_back(t);
    }
    return job;
  }
  // The work folder's copy tool: records its arguments (one per line, then
  // "--"), writes report/a.html and logs/<task>.log into its last argument and
  // fails for links holding "fail".
  void FakeTool() {
    // The script goes in target/.cindral and is made executable with owner_all. $3 is the link and
    // $4 the destination; t, the destination's last name, is the task id (tmp/TA gives TA), so it
    // writes logs/TA.log.
    const fs::path tool = target_ / ".cindral" / "azcopy";
    fs::create_directories(tool.parent_path());
    std::ofstream(tool) << "#!/bin/sh\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/args.txt\"\n"
                           "echo -- >> \"$(dirname \"$0\")/args.txt\"\n"
                           "case \"$3\" in *fail*) exit 1;; esac\n"
                           "t=$(basename \"$4\")\n"
                           "mkdir -p \"$4/report\" \"$4/logs\"\n"
                           "printf 'page of %s' \"$t\" > \"$4/report/a.html\"\n"
                           "printf 'log' > \"$4/logs/$t.log\"\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  std::string ToolArgs() { return ReadFile(target_ / ".cindral" / "args.txt"); }

  testsupport::TempDir dir_;
  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger logger_;
  config::Config cfg_;
  fs::path target_, artefacts_;
  StaticSyncEnv env_;
  // TA is number 2 and TB is number 3, which gives the "/2/" and "/3/" folders the tests expect.
  std::map<std::string, std::int64_t> numbers_{{"TA", 2}, {"TB", 3}};
  std::vector<std::string> numbers_asked_;
  int flattened_ = 0;
  std::string logistics_, tovald_, old_path_;
};

TEST_F(StaticSyncTest, TheCopyToolGetsTheLinkAsOneArgumentAndItsFilesAreLaidOutPerTask) {
  FakeTool();
  // The link holds a quote, a backslash, $(...) and $HOME, and is sent through nlohmann's dump so
  // the JSON stays valid.
  const std::string odd = svc_.BaseURL() + "/artefacts/TA?sv=1&sig=a'b\\\"$(touch pwned)$HOME";
  svc_.Set("GET", logistics_ + "/v1.0/artefacts/TA/path",
           Reply(200, nlohmann::json({{"status", "success"}, {"data", odd}}).dump()));
  LinkFor("TB", BlobLink("TB"));
  models::BriselYamlConfig yaml;
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), yaml));

  const std::string tmp = (target_ / ".cindral" / "artefacts" / "tmp").string();
  // Each link appears verbatim on a single line between the flags and the destination, so the tool
  // got it as one argument; the missing pwned file shows that no shell read it.
  EXPECT_EQ(ToolArgs(), "sync\n--recursive\n" + odd + "\n" + tmp + "/TA\n--\nsync\n--recursive\n" + BlobLink("TB") +
                            "\n" + tmp + "/TB\n--\n");
  EXPECT_FALSE(fs::exists(target_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // logs/TA.log keeps its head "logs", gets the number folder, and the task id in its name becomes
  // 2, so it lands at logs/2/2.log.
  EXPECT_EQ(Files(artefacts_), (std::vector<std::string>{"logs/2/2.log", "logs/3/3.log", "report/2/a.html",
                                                         "report/3/a.html"}));  // the task id in a name becomes its number
  EXPECT_EQ(ReadFile(artefacts_ / "report/3/a.html"), "page of TB");
  EXPECT_TRUE(logger_.Has(Level::kInfo, "Download completed in "));
  EXPECT_TRUE(logger_.Has(Level::kDebug, "\nArtifacts ready to be downloaded for task id: TA\n"));
  EXPECT_TRUE(logger_.Has(Level::kDebug, "\nDownloading artefacts completed successfully for task id: TB\n"));
  EXPECT_EQ(flattened_, 0);
  // Each link request carries basic auth built from cfg_.User and cfg_.Key.
  for (const auto& r : svc_.RequestsTo("GET", logistics_ + "/v1.0/artefacts/TA/path")) {
    EXPECT_EQ(r.BasicAuth(), std::make_pair(std::string("user"), std::string("key")));
  }
}

TEST_F(StaticSyncTest, MergingSuffixesTheSecondTasksFileWithItsIdAndFlattensWhenAlsoStripping) {
  FakeTool();
  LinkFor("TA", BlobLink("TA"));
  LinkFor("TB", BlobLink("TB"));
  models::BriselYamlConfig yaml;
  yaml.MergeArtifacts = true;
  yaml.StripParentDirectory = true;
  // With merge both tasks write into one tree. TB's report/a.html collides with TA's, so it
  // becomes a-TB.html; logs/2.log and logs/3.log differ, so both keep their names. Strip with
  // merge calls Flatten once.
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), yaml));
  EXPECT_EQ(Files(artefacts_),
            (std::vector<std::string>{"logs/2.log", "logs/3.log", "report/a-TB.html", "report/a.html"}));
  EXPECT_EQ(ReadFile(artefacts_ / "report/a.html"), "page of TA");
  EXPECT_EQ(flattened_, 1);

  yaml.TaskIdentifierInNonConflictingArtefacts = true;
  yaml.StripParentDirectory = false;
  fs::remove_all(artefacts_);
  // task_identifier suffixes every file even when nothing collides; without strip, Flatten is not
  // called again and the count stays 1.
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA"}), yaml));
  EXPECT_EQ(Files(artefacts_), (std::vector<std::string>{"logs/2-TA.log", "report/a-TA.html"}));
  EXPECT_EQ(flattened_, 1);
}

TEST_F(StaticSyncTest, AFailedToolRunIsLoggedAndTheNextTaskStillSyncs) {
  FakeTool();
  // The link holds "fail", so the script exits 1 for TA only.
  LinkFor("TA", svc_.BaseURL() + "/artefacts/TA?fail=1");
  LinkFor("TB", BlobLink("TB"));
  // A failed tool run is logged but the whole call still succeeds, and TB's files still arrive.
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), {}));
  EXPECT_TRUE(logger_.Has(Level::kError, "Download failed in "));
  EXPECT_TRUE(logger_.Has(Level::kError, "error syncing artefacts error: "));
  EXPECT_EQ(Files(artefacts_), (std::vector<std::string>{"logs/3/3.log", "report/3/a.html"}));
}

TEST_F(StaticSyncTest, TaskLinksDecideWhatIsFetched) {
  FakeTool();
  // No link: no number request; number -1: no sync.
  svc_.Set("GET", logistics_ + "/v1.0/artefacts/TA/path", Reply(200, R"({"status":"success","data":""})"));
  LinkFor("TB", BlobLink("TB"));
  numbers_["TB"] = -1;
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), {}));
  // TA's empty link skips its number request. TB's number is -1, so it is not synced and the
  // artefacts folder is never created.
  EXPECT_EQ(numbers_asked_, std::vector<std::string>{"TB"});
  EXPECT_FALSE(fs::exists(artefacts_));

  // A link into S3 ends everything with success: no later task, no flatten.
  numbers_asked_.clear();
  LinkFor("TA", "https://bucket.s3.amazonaws.com/x?sig=1");
  LinkFor("TB", BlobLink("TB"));
  models::BriselYamlConfig yaml;
  yaml.MergeArtifacts = yaml.StripParentDirectory = true;
  // The log is cleared so the TB request check below counts only this run.
  svc_.ClearLog();
  // The S3 link stops at TA with a warning and success: TB's link is never asked for, and Flatten
  // is skipped even with merge and strip set.
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), yaml));
  EXPECT_TRUE(logger_.Has(Level::kWarn, "Downloading of artifacts via cli is not supported for AWS as of now!"));
  EXPECT_TRUE(svc_.RequestsTo("GET", logistics_ + "/v1.0/artefacts/TB/path").empty());
  EXPECT_EQ(flattened_, 0);

  LinkFor("TA", "https://storage.googleapis.com/b/x?sig=1");
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), {}));
  EXPECT_TRUE(logger_.Has(Level::kWarn, "Downloading of artifacts via cli is not supported for GCP as of now!"));
  EXPECT_FALSE(fs::exists(artefacts_));
}

TEST_F(StaticSyncTest, FailuresOfTheLinkRequests) {
  // The first answer other than 200 ends it; once one task answered, it only skips.
  svc_.Set("GET", logistics_ + "/v1.0/artefacts/TA/path", Reply(404));
  // The first task answers 404, so the call fails with ERR::DWN::ART and the status in its text,
  // and TB is never asked.
  errs::error e = DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), {});
  ASSERT_TRUE(e);
  EXPECT_EQ(errs::CodeOf(e), "ERR::DWN::ART");
  EXPECT_NE(e.Text().find("Artifacts not downloaded"), std::string::npos);
  EXPECT_NE(e.Text().find("Status code for failed download artificats: 404"), std::string::npos);
  EXPECT_TRUE(svc_.RequestsTo("GET", logistics_ + "/v1.0/artefacts/TB/path").empty());

  // Once TA has answered 200, TB's 404 only skips TB, and the call succeeds.
  svc_.Set("GET", logistics_ + "/v1.0/artefacts/TA/path", Reply(200, R"({"data":""})"));
  svc_.Set("GET", logistics_ + "/v1.0/artefacts/TB/path", Reply(404));
  EXPECT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), {}));

  // Any other failure of a task's requests costs only that task: an error
  // line with the failure's own code and text and the task's id, the next
  // task still asked, and the end naming the task that is missing.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code, part;
  };
  // The last case replaces env_.TaskNumber for the rest of the test, so it must stay last; it
  // answers -1 for TB so that TB is not synced.
  const Case cases[] = {
      {"link reply not decodable",
       [&] { svc_.Set("GET", logistics_ + "/v1.0/artefacts/TA/path", Reply(200, R"({"Data":5})")); },
       "ERR::ART::POL", "Unable to parse download artifacts response"},
      {"logistics down", [&] { svc_.Set("GET", logistics_ + "/v1.0/artefacts/TA/path", Reply(503).Forever()); },
       "ERR:HTTP:HOST", "LOGISTICS_HOST"},
      {"number read fails",
       [&] {
         LinkFor("TA", BlobLink("TA"));
         env_.TaskNumber = [](const core::Context&, httpclient::HTTPClient&,
                              const std::string& id) -> errs::Result<std::int64_t> {
           if (id == "TA") return errs::Fail(errs::New("number failed"));
           return -1;
         };
       },
       "number failed", "number failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    // The logger keeps the lines of earlier runs, so only the lines after this mark are searched.
    const size_t before = logger_.Lines().size();
    // TB always gets an empty link, so its single request is the only one made, and TA is left as
    // the one missing task.
    svc_.Set("GET", logistics_ + "/v1.0/artefacts/TB/path", Reply(200, R"({"data":""})"));
    c.arrange();
    e = DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA", "TB"}), {});
    EXPECT_EQ(errs::CodeOf(e), "ERR::DWN::ART") << e.Text();
    EXPECT_NE(e.Text().find("Artifacts of 1 of 2 task(s) not downloaded: TA"), std::string::npos) << e.Text();
    bool told = false;
    const auto lines = logger_.Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      const auto& [level, line] = lines[i];
      told |= level == Level::kError && line.find(c.code) != std::string::npos &&
              line.find(c.part) != std::string::npos &&
              line.find("Error in downloading the artifacts of task TA.") != std::string::npos;
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(svc_.RequestsTo("GET", logistics_ + "/v1.0/artefacts/TB/path").size(), 1u);
  }
}

TEST_F(StaticSyncTest, BlobReaderFillsTheTemporaryFolderThirtyBlobsAtATime) {
  global::UseAzureSDK = true;
  // A page size of 7 spreads TA's 61 blobs over nine listing pages, and the 150ms read delay makes
  // the reads overlap, so the peak number read at once can be measured.
  svc_.SetBlobPageSize(7);
  svc_.SetBlobReadDelay(150ms);
  for (int i = 0; i < 60; ++i) svc_.PutBlob("artefacts/TA/report/f" + std::to_string(100 + i) + ".txt", "blob " + std::to_string(i));
  svc_.PutBlob("artefacts/TA/report/broken.txt", std::string(5000, 'x'));
  // The 5000-byte blob is cut at 1000 bytes on every read, so it fails however often it is tried.
  svc_.CutBlobReads("artefacts/TA/report/broken.txt", 1000);
  // A blob under TB's prefix must not be fetched for TA, which is why exactly 60 files are
  // expected.
  svc_.PutBlob("artefacts/TB/other.txt", "not this task's");
  LinkFor("TA", BlobLink("TA"));
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA"}), {}));

  EXPECT_LE(svc_.MaxBlobsReadAtOnce(), 30);
  EXPECT_GE(svc_.MaxBlobsReadAtOnce(), 10);
  auto files = Files(artefacts_);
  ASSERT_EQ(files.size(), 60u);
  // The three-digit names f100 to f159 keep the sorted order the same as the blob order.
  EXPECT_EQ(files.front(), "report/2/f100.txt");
  EXPECT_EQ(ReadFile(artefacts_ / "report/2/f159.txt"), "blob 59");
  // The blob that failed for good is neither copied nor left half in the temporary folder.
  EXPECT_FALSE(fs::exists(target_ / ".cindral/artefacts/tmp/TA/report/broken.txt"));
  EXPECT_TRUE(logger_.Has(Level::kError, "error occurred while downloading file TA/report/broken.txt "));
  EXPECT_TRUE(logger_.Has(Level::kDebug, "Downloading artefacts using azure-sdk"));
  EXPECT_TRUE(logger_.Has(Level::kDebug, "Artefact download complete"));
  EXPECT_TRUE(logger_.Has(Level::kInfo, "Download completed in "));
  // No log line may hold the link's signature.
  for (const auto& [level, line] : logger_.Lines()) EXPECT_EQ(line.find("sig=s"), std::string::npos) << line;
}

TEST_F(StaticSyncTest, BlobNamesLeavingTheFolderAndUnreadableListingsWriteNothing) {
  global::UseAzureSDK = true;
  svc_.PutBlob("artefacts/TA/../../../escaped.txt", "x");
  svc_.PutBlob("artefacts/TA/ok.txt", "ok");
  LinkFor("TA", BlobLink("TA"));
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA"}), {}));
  // The blob whose name climbs out with "../" is written nowhere; only ok.txt lands, in the
  // temporary folder and under number 2.
  EXPECT_EQ(Files(dir_.path()), (std::vector<std::string>{"target/.cindral/artefacts/tmp/TA/ok.txt",
                                                           "target/artifacts/2/ok.txt"}));

  // A listing that cannot be read: logged, nothing copied, the operation goes on.
  fs::remove_all(artefacts_);
  // A 403 listing is logged as an error, nothing is copied, and the call still succeeds.
  svc_.Set("GET", "/artefacts", Reply(403, "<Error><Code>AuthenticationFailed</Code></Error>"));
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA"}), {}));
  EXPECT_TRUE(logger_.Has(Level::kError, "Failed to list blobs: "));
  EXPECT_TRUE(logger_.Has(Level::kError, "error syncing artefacts error: "));
  EXPECT_FALSE(fs::exists(artefacts_));

  // A link that cannot be parsed is logged, and the call still succeeds.
  LinkFor("TA", "not a link");
  ASSERT_FALSE(DownloadStaticVersionArtefacts(core::Background(), env_, Job({"TA"}), {}));
  EXPECT_TRUE(logger_.Has(Level::kError, "error occurred while parsing artefact SAS "));
}

}  // namespace
}  // namespace cindral::artifactsmanager
