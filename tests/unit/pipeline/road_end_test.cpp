// The job road from job creation to the run's result, walked with fakes of
// every component: step order, tracking and the result rules, downloads,
// archives and their limit, tunnels and the end of the road.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/root.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "unit/pipeline/road_fakes.h"

namespace cindral::core {
namespace {

using roadfakes::Road;
using lumber::Level;

// A road whose dispatch succeeds and whose stage tracker has already answered.
struct RoadEnd : Road {
  RoadEnd() { dispatcher_->err = nullptr; }
  errs::error Walk() {
    done_->TrySend(true);
    return Run(records_, summaries_, done_);
  }
  std::shared_ptr<JobRecordChannel> records_ = MakeChannel<models::BriselYamlConfig*>(1);
  std::shared_ptr<SummaryChannel> summaries_ = MakeChannel<std::shared_ptr<const jobmanager::model::JobDetailedSummary>>(1);
  std::shared_ptr<DoneChannel> done_ = MakeChannel<bool>(1);
};

// Sets a feature flag for the life of the object.
class FeatureOn {
 public:
  explicit FeatureOn(std::string name) : name_(std::move(name)) { featureflags::EnabledFeatures()[name_] = true; }
  ~FeatureOn() { featureflags::EnabledFeatures().erase(name_); }

 private:
  std::string name_;
};

TEST(RoadEndTest, CompletedRunWalksEveryStepInOrder) {
  RoadEnd t;
  t.reception_->response.RawYamlSASLink = "https://raw";
  t.reception_->rawErr = errs::New("raw upload refused");  // ignored by the road
  auto err = t.Walk();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(cmd::ExitCode(err), 0);
  EXPECT_TRUE(t.calls_.InOrder({"GetJobUploadLink", "GetYamlContent", "Archive", "UploadJobPayloadAndYaml",
                                "DeleteArchive", "UploadRawYamlFile", "DispatchJob", "Track", "GetFailedTasks",
                                "GetOrvikErrorTasks", "PrintJobLink"}));
  EXPECT_EQ(t.calls_.Count("PrintJobLink"), 1);
  EXPECT_EQ(t.jobs_->links, std::vector<std::string>{"J1"});
  EXPECT_EQ(t.dispatcher_->blob, "blob-1");
  // The archive is named after the job, and removed once uploaded.
  EXPECT_TRUE(t.reception_->archiveExistedAtUpload);
  EXPECT_EQ(std::filesystem::path(t.reception_->uploadedArchive).filename(), "cindral-J1.zip");
  EXPECT_FALSE(std::filesystem::exists(t.reception_->uploadedArchive));
  EXPECT_EQ(t.archives_->kinds, std::vector<models::DifferentialUploadType>{models::DifferentialUploadType::kNone});
  // The event stream saw the job's id; the job-created event went once.
  EXPECT_EQ(t.events_->jobIDAtStart, "J1");
  EXPECT_EQ(t.calls_.Count("StopEventManager"), 1);
  ASSERT_EQ(t.kelvo_->sent.size(), 1u);
  EXPECT_EQ(t.kelvo_->sent[0], (kelvomanager::Event{{"event_type", "JOB_CREATED"}, {"username", "u"}, {"jobId", "J1"}}));
  // The stage tracker got the record; the done answer was taken.
  auto sent = t.records_->TryRecv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, t.p_->BriselConfig.get());
  EXPECT_EQ(t.done_->Len(), 0u);
  EXPECT_EQ(t.p_->UpdatedJob.Status, "completed");
  EXPECT_TRUE(t.log_.Has(Level::kDebug, "Job ID: J1"));
  EXPECT_TRUE(t.log_.Has(Level::kInfo, "Stopping pipeline gracefully"));
  EXPECT_FALSE(t.log_.Has(Level::kError, "Exiting with error"));
  EXPECT_TRUE(t.p_->Ctx.Done());
}

TEST(RoadEndTest, NoTrackSkipsTrackingDownloadsAfterAllAndTheDoneWait) {
  RoadEnd t;
  t.cfg_.NoTrackJob = true;
  t.cfg_.DownloadArtifacts = true;
  t.cfg_.DownloadArtifactsZip = true;
  t.loader_->record.Upload = {"out/*"};
  t.loader_->record.GlobalPost.Mode = "Local";
  t.loader_->record.GlobalPost.Post.Commands = {"true"};
  auto err = t.Walk();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(t.calls_.Has("DispatchJob"));
  EXPECT_FALSE(t.calls_.Has("Track"));
  EXPECT_FALSE(t.calls_.Has("DownloadArtifacts"));
  EXPECT_FALSE(t.calls_.Has("DownloadArtifactsStaticVersion"));
  EXPECT_FALSE(t.calls_.Has("DownloadArtifactsZip"));
  EXPECT_FALSE(t.log_.Has(Level::kInfo, "Running afterAll Commands"));
  EXPECT_TRUE(t.log_.Has(Level::kDebug, "Job progress won't be tracked as no-track flag is set true"));
  EXPECT_EQ(t.records_->Len(), 0u);
  EXPECT_EQ(t.done_->Len(), 1u);  // never waited for
  EXPECT_EQ(t.calls_.Count("PrintJobLink"), 1);
}

TEST(RoadEndTest, UseZipUploadsTheGivenArchiveAndKeepsIt) {
  RoadEnd t;
  FeatureOn flag("job-secret-file");
  auto zip = t.dir_.path() / "given.zip";
  { std::ofstream(zip) << "PK"; }
  t.cfg_.UseZip = zip.string();
  t.cfg_.SecretsFile = (t.dir_.path() / "secrets.env").string();
  auto err = t.Walk();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(t.calls_.Has("GetYamlContent"));
  EXPECT_FALSE(t.calls_.Has("Archive"));
  EXPECT_FALSE(t.calls_.Has("DeleteArchive"));
  EXPECT_FALSE(t.calls_.Has("PrepareEncryptedSecretsFile"));
  EXPECT_EQ(t.reception_->uploadedArchive, zip.string());
  EXPECT_TRUE(std::filesystem::exists(zip));
  EXPECT_TRUE(t.log_.Has(Level::kInfo, "Preserving the code archive: " + zip.string()));
  // The secrets still go to the service as the job's secret.
  EXPECT_TRUE(t.calls_.InOrder({"SetSecretsFromFile", "DispatchJob"}));
}

TEST(RoadEndTest, ResultRules) {
  struct Case {
    std::string status;
    std::vector<std::string> failed, errored;  // task ids the tracker lists
    bool appMessage = false;                   // "application-error-message"
    std::string error;                         // "" for none
    int exit = 0;
  };
  const std::vector<Case> cases = {
      {"completed", {}, {}, false, "", 0},
      {"passed", {}, {}, false, "", 0},
      {"aborted", {}, {}, false, "Job aborted.", 2},
      {"timeout", {}, {}, false, "Job aborted.", 2},
      {"failed", {"T1", "T2"}, {}, false, "Failed tasks found.", 1},
      {"failed", {}, {}, false, "ERR::JOB::FLR", 1},
      {"orvik_error", {}, {"T3"}, false, "Orvik error found.", 1},
      {"orvik_error", {}, {"T3"}, true, "4207 - Infrastructure trouble", 1},
      {"orvik_error", {}, {}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " failed=" + std::to_string(c.failed.size()) + " errored=" +
                 std::to_string(c.errored.size()) + (c.appMessage ? " mapped" : ""));
    RoadEnd t;
    t.jobs_->final.Status = c.status;
    t.jobs_->failedTasks.Tasks = c.failed;
    t.jobs_->failedTasks.RemarkTask = std::vector<std::string>(c.failed.size(), "broke");
    t.jobs_->erroredTasks.Tasks = c.errored;
    global::ShowApplicationErrorMessage = c.appMessage;
    auto err = t.Walk();
    global::ShowApplicationErrorMessage = false;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
    EXPECT_EQ(cmd::ExitCode(err), c.exit);
    EXPECT_EQ(t.calls_.Count("PrintJobLink"), 1);
    for (const auto& id : c.failed) {
      EXPECT_TRUE(t.log_.Has(Level::kInfo, "taskId:" + id + " has failed with remark: broke"));
    }
    for (const auto& id : c.errored) {
      EXPECT_TRUE(t.log_.Has(Level::kInfo, "taskID:" + id + " has errored with remark: "));
      EXPECT_TRUE(t.calls_.Has("GetErrorMapping 503 Orvik error found."));
    }
    // A tracked result is told once the pipeline stops; a tracker failure is not a result.
    const bool isResult = !c.error.empty() && c.error != "ERR::JOB::FLR";
    EXPECT_EQ(t.log_.Has(Level::kError, "Exiting with error: "), isResult);
  }
}

TEST(RoadEndTest, DiffMoreThanAllowedRebuildsOnceInFull) {
  {
    RoadEnd t;
    t.reception_->response.DifferentialUpload = true;
    // Wrapped, as the archive manager may hand it on.
    t.archives_->answers = {errs::Wrap("building: Diff more than allowed.", errs::ErrDiffExceeded)};
    auto err = t.Walk();
    EXPECT_FALSE(err) << err.Text();
    using K = models::DifferentialUploadType;
    EXPECT_EQ(t.archives_->kinds, (std::vector<K>{K::kDifferential, K::kFullAfterFailure}));
    ASSERT_TRUE(t.Record().DifferentialUpload.has_value());
    EXPECT_TRUE(t.Record().DifferentialUpload->ForcedDisabled);
    EXPECT_TRUE(t.log_.Has(Level::kDebug, "Differential upload failed, uploading full payload"));
    ASSERT_TRUE(t.reception_->uploadedRecord.has_value());
    EXPECT_TRUE(t.reception_->uploadedRecord->DifferentialUpload->ForcedDisabled);
  }
  {
    // A second refusal ends the run; other failures are not retried.
    RoadEnd t;
    t.reception_->response.DifferentialUpload = true;
    t.archives_->answers = {errs::ErrDiffExceeded, errs::ErrDiffExceeded};
    auto err = t.Walk();
    EXPECT_TRUE(errs::Is(err, errs::ErrDiffExceeded));
    EXPECT_EQ(t.archives_->kinds.size(), 2u);
    EXPECT_FALSE(t.calls_.Has("UploadJobPayloadAndYaml"));
    EXPECT_FALSE(t.calls_.Has("DispatchJob"));
  }
  {
    RoadEnd t;
    t.archives_->answers = {errs::New("disk full")};
    auto err = t.Walk();
    EXPECT_EQ(err.Text(), "disk full");
    EXPECT_EQ(t.archives_->kinds.size(), 1u);
  }
}

TEST(RoadEndTest, ArchiveSizeLimit) {
  for (std::uintmax_t size : {std::uintmax_t{2'500'000'000}, std::uintmax_t{2'500'000'001}}) {
    SCOPED_TRACE(size);
    RoadEnd t;
    t.archives_->size = size;  // sparse: no disk space is used
    auto err = t.Walk();
    if (size == 2'500'000'000) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(t.calls_.Has("UploadJobPayloadAndYaml"));
      EXPECT_TRUE(t.log_.Has(Level::kDebug, "Zip file size: 2.50 GB"));
    } else {
      EXPECT_TRUE(errs::Is(err, errs::ErrZipSizeExceeded));
      EXPECT_FALSE(t.calls_.Has("UploadJobPayloadAndYaml"));
      EXPECT_FALSE(t.calls_.Has("DispatchJob"));
    }
  }
}

TEST(RoadEndTest, DownloadStatusLists) {
  struct Case {
    std::string status;
    bool artifacts, report;
  };
  const std::vector<Case> cases = {
      {"error", true, false},   {"aborted", true, false},  {"stopped", true, false}, {"completed", true, true},
      {"failed", true, true},   {"timeout", true, true},   {"skipped", true, true},  {"blocked", false, false},
      {"running", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RoadEnd t;
    t.cfg_.DownloadArtifacts = true;
    t.cfg_.DownloadReports = true;
    t.cfg_.DownloadArtifactsZip = true;
    t.loader_->record.Report = true;
    t.loader_->record.Upload = {"out/*"};
    t.jobs_->final.Status = c.status;
    t.jobs_->failedTasks.Tasks = {"T1"};
    t.Walk();
    // Version "0.2" reads the artifacts through the static links.
    EXPECT_EQ(t.calls_.Has("DownloadArtifactsStaticVersion"), c.artifacts);
    EXPECT_EQ(t.calls_.Has("DownloadArtifactsZip"), c.artifacts);
    EXPECT_EQ(t.calls_.Has("DownloadReport"), c.report);
    EXPECT_FALSE(t.calls_.Has("DownloadArtifacts"));
  }
}

}  // namespace
}  // namespace cindral::core
