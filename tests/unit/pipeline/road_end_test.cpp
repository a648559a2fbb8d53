// The job road from job creation to the run's result, walked with fakes of
// every component: step order, tracking and the result rules, downloads,
// archives and their limit, tunnels and the end of the road.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/root.h"
#include "cmd/run.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/process.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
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

// A built archive leaves with the road whichever way the road leaves, unless
// the run is told to keep it.
TEST(RoadEndTest, BuiltArchiveIsRemovedOnEveryWayOutUnlessKept) {
  struct Case {
    std::string name;
    bool preserve;
    std::uintmax_t size;
    errs::error uploadErr;
    bool kept;
  };
  const Case cases[] = {
      {"upload refused", false, 1024, errs::New("refused"), false},
      {"too large", false, 2'500'000'001, nullptr, false},
      {"upload refused, kept", true, 1024, errs::New("refused"), true},
      {"too large, kept", true, 2'500'000'001, nullptr, true},
      {"uploaded, kept", true, 1024, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadEnd t;
    t.cfg_.PreserveJobPayload = c.preserve;
    t.archives_->size = c.size;  // sparse: no disk space is used
    t.reception_->payloadErr = c.uploadErr;
    auto err = t.Walk();
    EXPECT_EQ(static_cast<bool>(err), c.uploadErr || c.size > 2'500'000'000) << err.Text();
    EXPECT_EQ(std::filesystem::exists(t.dir_.path() / "cindral-J1.zip"), c.kept);
    EXPECT_EQ(t.calls_.Has("DeleteArchive"), !c.kept);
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


// Waits (bounded) until the log holds the line.
bool Eventually(const fakeservice::CaptureLogger& log, Level level, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (log.Has(level, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RoadEndTest, TunnelArgsTakeBooleansTextsAndIntegers) {
  config::Config cfg;
  fakeservice::CaptureLogger log;
  auto [ctx, cancel] = WithCancel(Background());
  auto p = NewPipeline(ctx, cancel, &cfg, &log);
  yaml::AnyMap opts{{"args", yaml::Any::Array{true, "--verbose", 42, 1.5}}};
  EXPECT_EQ(p->getTunnelArgs(opts), (std::vector<std::string>{"true", "--verbose", "42"}));
  int warnings = 0;
  for (const auto& [level, line] : log.Lines()) warnings += level == Level::kWarn;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log.Has(Level::kWarn, "Invalid tunnel args: [true --verbose 42 1.5]. Ignoring this"));
  // No list, no arguments.
  EXPECT_TRUE(p->getTunnelArgs({}).empty());
  EXPECT_TRUE(p->getTunnelArgs({{"args", "--one"}}).empty());
}

TEST(RoadEndTest, VersionThreeWithoutResultsEndsAfterTheAPITaskStarted) {
  RoadEnd t;
  t.loader_->record.Version = "0.3";
  t.loader_->record.Framework.DefaultReports = true;
  auto err = t.Walk();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), " No tests found in discovery results object");
  EXPECT_EQ(t.server_->started.load(), 1);
  EXPECT_TRUE(t.Record().Report);
  EXPECT_FALSE(t.calls_.Has("StartEventManager"));
  EXPECT_FALSE(t.calls_.Has("UploadJobPayloadAndYaml"));

  // With results the road goes on to the end.
  RoadEnd u;
  u.loader_->record.Version = "0.3";
  u.loader_->record.TestDiscoveryResultV3 = {"a", "b"};
  EXPECT_FALSE(u.Walk());
  EXPECT_TRUE(u.calls_.InOrder({"CheckFreeAPIPort", "UploadJobPayloadAndYaml", "DispatchJob", "Track"}));

  RoadEnd v;
  v.loader_->record.Version = "0.3";
  v.server_->portFail = errs::New("port 9000 taken");
  EXPECT_EQ(v.Walk().Text(), "port 9000 taken");
  EXPECT_EQ(v.server_->started.load(), 0);
}

TEST(RoadEndTest, PlainTunnelUnderNoTrackAbortsTheJobAndFailsTheRun) {
  RoadEnd t;
  t.cfg_.NoTrackJob = true;
  t.loader_->record.Tunnel.SetValue(true);
  auto err = t.Walk();
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::TNL::SPRT");
  EXPECT_EQ(cmd::ExitCode(err), 1);
  EXPECT_EQ(t.jobs_->aborted, std::vector<std::string>{"J1"});
  EXPECT_TRUE(t.log_.Has(Level::kInfo, "Aborting job: J1"));
  EXPECT_TRUE(t.log_.Has(Level::kError, "Tunnel mode is not supported with no-track-job flag."));
  EXPECT_TRUE(t.log_.Has(Level::kError, "error in aborting job: refused"));
  EXPECT_FALSE(t.calls_.Has("DownloadBinary"));
  EXPECT_FALSE(t.calls_.Has("UploadJobPayloadAndYaml"));
  EXPECT_FALSE(t.calls_.Has("DispatchJob"));
}

TEST(RoadEndTest, NamedTunnelIsOnlyChecked) {
  RoadEnd t;
  t.loader_->record.TunnelNames = {"mine", "other"};
  auto err = t.Walk();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(t.calls_.Has("DownloadBinary"));
  EXPECT_FALSE(t.calls_.Has("StartTunnelInstances"));
  EXPECT_EQ(t.tunnels_->checked, std::vector<std::string>{"mine"});
  ASSERT_TRUE(t.reception_->uploadedRecord.has_value());
  const auto& sent = *t.reception_->uploadedRecord;
  EXPECT_EQ(sent.TunnelNames, (std::vector<std::string>{"mine", "other"}));
  EXPECT_EQ(sent.Tunnel.Type, "bool");
  EXPECT_FALSE(sent.Tunnel.GetBoolValue());
  EXPECT_TRUE(t.log_.Has(Level::kInfo, "Tunnel: ON"));

  // A name refused by the task's check (the one after job creation) aborts
  // the job and ends the run with the refusal.
  RoadEnd u;
  u.loader_->record.TunnelNames = {"mine"};
  u.tunnels_->validateErr = errs::New("no such tunnel");
  u.tunnels_->validateFailsAt = 2;
  auto err2 = u.Walk();
  EXPECT_EQ(err2.Text(), "no such tunnel");
  EXPECT_EQ(u.calls_.Count("ValidateTunnelNames"), 2);
  EXPECT_TRUE(u.log_.Has(Level::kError, "Error validating tunnel data"));
  EXPECT_EQ(u.jobs_->aborted, std::vector<std::string>{"J1"});
  EXPECT_FALSE(u.calls_.Has("UploadJobPayloadAndYaml"));
}

TEST(RoadEndTest, PlainTunnelStartsItsProcessesUnderOneGeneratedName) {
  RoadEnd t;
  auto& rec = t.loader_->record;
  rec.Tunnel.SetValue(true);
  rec.TunnelOpts = {{"testsPerTunnel", 1}, {"args", yaml::Any::Array{"--shared", 7}}};
  auto err = t.Walk();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(t.calls_.InOrder({"DownloadBinary", "StartTunnelInstances", "UploadJobPayloadAndYaml", "DispatchJob"}));
  // Three tests, one per tunnel.
  EXPECT_EQ(t.tunnels_->startedCount, 3);
  EXPECT_EQ(t.tunnels_->startedCount, t.Record().GetTunnelCount(t.Record().GetTestsPerTunnel()));
  const std::string name = t.tunnels_->startedName;
  ASSERT_EQ(name.size(), 16u);
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalpha(c); })) << name;
  EXPECT_EQ(t.tunnels_->startedArgs, (std::vector<std::string>{"--shared", "7"}));
  EXPECT_TRUE(t.tunnels_->checked.empty());
  ASSERT_TRUE(t.reception_->uploadedRecord.has_value());
  EXPECT_EQ(t.reception_->uploadedRecord->TunnelNames, std::vector<std::string>{name});
  EXPECT_EQ(t.reception_->uploadedRecord->Tunnel.Type, "bool");
  EXPECT_FALSE(t.reception_->uploadedRecord->Tunnel.GetBoolValue());
  EXPECT_TRUE(t.log_.Has(Level::kInfo, "Starting 3 tunnels instances"));
  // The tunnel task logs its last line on its own thread, possibly after the
  // road went on: joining the pipeline's tasks waits for it.
  t.p_.reset();
  EXPECT_TRUE(t.log_.Has(Level::kInfo, "Tunnel started successfully"));
}

TEST(RoadEndTest, TunnelFailures) {
  {
    // The tunnel processes fail to start: the job is aborted, the road ends with the failure.
    RoadEnd t;
    t.loader_->record.Tunnel.SetValue(true);
    t.tunnels_->startErr = errs::New("tunnel died");
    auto err = t.Walk();
    EXPECT_EQ(err.Text(), "tunnel died");
    EXPECT_TRUE(t.log_.Has(Level::kError, "Err occurred: tunnel died"));
    EXPECT_EQ(t.jobs_->aborted, std::vector<std::string>{"J1"});
    EXPECT_FALSE(t.calls_.Has("UploadJobPayloadAndYaml"));
  }
  {
    // A tunnel program still running keeps the new one from being written.
    RoadEnd t;
    t.loader_->record.Tunnel.SetValue(true);
    t.tunnels_->downloadErr = errs::New("open tunnel: text file busy");
    auto err = t.Walk();
    EXPECT_EQ(err.Text(), "open tunnel: text file busy");
    EXPECT_TRUE(t.log_.Has(Level::kError, "Tunnel binary is already running. Please stop it first"));
    EXPECT_TRUE(t.log_.Has(Level::kError, "Unable to download tunnel binary"));
    EXPECT_FALSE(t.calls_.Has("StartTunnelInstances"));
    EXPECT_FALSE(t.calls_.Has("DispatchJob"));
  }
  {
    // A failure after the tunnels were ready waits for the end and wins over the result.
    RoadEnd t;
    t.loader_->record.Tunnel.SetValue(true);
    t.tunnels_->startErr = errs::New("tunnel lost");
    t.tunnels_->failAfterReady = true;
    t.jobs_->onTrack = [&] { EXPECT_TRUE(Eventually(t.log_, Level::kDebug, "error in aborting job: refused")); };
    auto err = t.Walk();
    EXPECT_EQ(err.Text(), "tunnel lost");
    EXPECT_TRUE(t.calls_.Has("DispatchJob"));
    EXPECT_TRUE(t.log_.Has(Level::kError, "Err occurred: tunnel lost"));
    EXPECT_TRUE(t.log_.Has(Level::kError, "Aborting"));
    EXPECT_EQ(t.calls_.Count("PrintJobLink"), 1);
  }
}

TEST(RoadEndTest, SecretsFileIsRemovedOnEveryWayOut) {
  struct Case {
    std::string name;
    std::function<void(RoadEnd&)> arrange;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"completed", [](RoadEnd&) {}, true},
      {"prepare failed", [](RoadEnd& t) { t.secrets_->prepareErr = errs::New("no key"); }, false},
      {"archive failed", [](RoadEnd& t) { t.archives_->answers = {errs::New("disk full")}; }, false},
      {"upload failed", [](RoadEnd& t) { t.reception_->payloadErr = errs::New("refused"); }, false},
      {"secrets refused", [](RoadEnd& t) { t.secrets_->setErr = errs::New("vault down"); }, false},
      {"dispatch failed", [](RoadEnd& t) { t.dispatcher_->err = errs::New("busy"); }, false},
  };
  FeatureOn flag("job-secret-file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadEnd t;
    t.cfg_.SecretsFile = (t.dir_.path() / "secrets.env").string();
    c.arrange(t);
    auto err = t.Walk();
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_TRUE(t.calls_.Has("PrepareEncryptedSecretsFile"));
    EXPECT_EQ(t.calls_.Count("RemoveSecretsFile"), 1);
  }
}

TEST(RoadEndTest, JobFileAloneAndItsCancelledRun) {
  {
    RoadEnd t;
    t.loader_->record.SourcePayload.Platform = "git";
    EXPECT_FALSE(t.Walk());
    EXPECT_TRUE(t.calls_.InOrder({"UploadYaml", "DispatchJob"}));
    EXPECT_FALSE(t.calls_.Has("Archive"));
    EXPECT_FALSE(t.calls_.Has("UploadJobPayloadAndYaml"));
  }
  {
    // Real devices keep no project unless preserved or private.
    RoadEnd t;
    t.loader_->record.SourcePayload.Platform = "realDevice";
    t.loader_->record.Framework.Args.emplace().PreservedDevice = true;
    EXPECT_FALSE(t.Walk());
    EXPECT_TRUE(t.calls_.Has("UploadJobPayloadAndYaml"));
  }
  {
    RoadEnd t;
    t.loader_->record.InstaMode = true;
    t.reception_->onUploadYaml = [&] { t.p_->exitApplication(); };
    auto err = t.Walk();
    EXPECT_TRUE(errs::Is(err, ErrCanceled)) << err.Text();
    EXPECT_FALSE(t.calls_.Has("DispatchJob"));
  }
}

TEST(RoadEndTest, DispatchFailureLogForms) {
  struct Case {
    std::string name;
    std::function<errs::error()> failure;
    bool cancel;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"plain", [] { return errs::New("socket closed"); }, false, "socket closed Unable to dispatch job."},
      {"cancelled",
       [] {
         errs::Err e = errs::ErrDispResp("context canceled");
         e.OrigErr = ErrCanceled;
         return errs::error(e);
       },
       true, "\nJob aborted\n"},
      // The dispatcher hands a request that the end of the run cut short back
      // as the cancellation itself.
      {"cut short", [] { return ErrCanceled; }, true, "\nJob aborted\n"},
      {"coded", [] { return errs::error(errs::ErrDispResp("bad reply")); }, false, "Unable to dispatch job. bad reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadEnd t;
    t.dispatcher_->err = c.failure();
    if (c.cancel) t.dispatcher_->onDispatch = [&] { t.p_->exitApplication(); };
    auto err = t.Walk();
    ASSERT_TRUE(err);
    EXPECT_TRUE(t.log_.Has(Level::kError, c.line));
    EXPECT_FALSE(t.calls_.Has("Track"));
    EXPECT_FALSE(t.calls_.Has("PrintJobLink"));
  }
}

TEST(RoadEndTest, ArchiveDeletionFailureShowsTheJobLinkOnce) {
  RoadEnd t;
  t.archives_->deleteErr = errs::New("in use");
  auto err = t.Walk();
  EXPECT_EQ(err.Text(), "in use");
  EXPECT_TRUE(t.log_.Has(Level::kError, "in use - Error while deleting code archive."));
  EXPECT_EQ(t.calls_.Count("PrintJobLink"), 1);
  EXPECT_FALSE(t.calls_.Has("DispatchJob"));
}

// An interrupt while the job is tracked, through the job-run handler: the job
// is aborted once, by its id, and the run ends with "Job abort failed.".
TEST(RoadEndTest, InterruptDuringTrackingAbortsTheJobOnce) {
  httpclient::SetWaitScale(0.001);
  RoadEnd t;
  t.jobs_->trackUntilCancelled = true;
  t.Build();
  cmd::JobRun run;
  run.ctx = t.p_->Ctx;
  run.cancel = t.p_->Finish;
  run.logger = &t.log_;
  run.jobs = t.jobs_.get();
  run.start = [&] { return t.p_->Start(t.records_, t.summaries_, t.done_); };
  run.job_id = [job = t.p_->Job] { return job->Get(); };
  run.signals = MakeChannel<platform::Signal>(1);
  std::jthread interrupt([&] {
    for (int i = 0; i < 1000 && !t.jobs_->tracking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.signals->TrySend(platform::Signal::kInterrupt);
  });
  TaskGroup tasks(Background(), false);
  bool outlived = false;
  auto err = cmd::RunAndWait(run, tasks, outlived);
  tasks.Wait();
  httpclient::SetWaitScale(-1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("Job abort failed.") != std::string::npos, true) << err.Text();
  EXPECT_EQ(errs::CodeOf(err), "ERR::JOB::ABT");
  EXPECT_EQ(cmd::ExitCode(err), 1);
  EXPECT_FALSE(outlived);
  EXPECT_EQ(t.jobs_->aborted, std::vector<std::string>{"J1"});
  EXPECT_EQ(t.calls_.Count("PrintJobLink"), 1);
}

// The analysis result goes up with "remote"; the git facts go up on the
// command's context, so the end of the run does not cut them short.
TEST(RoadEndTest, AnalysisResultAndGitFactsUploads) {
  {
    RoadEnd t;
    t.cfg_.Remote = true;
    t.reception_->response.AnalyzeResultSasLink = "https://analysis";
    EXPECT_FALSE(t.Walk());
    EXPECT_EQ(t.calls_.Count("UploadAnalyzerResults"), 1);
  }
  {
    RoadEnd t;
    t.reception_->response.AnalyzeResultSasLink = "https://analysis";
    EXPECT_FALSE(t.Walk());
    EXPECT_FALSE(t.calls_.Has("UploadAnalyzerResults"));
  }
  auto git = platform::LookPath("git");
  if (!git) GTEST_SKIP() << "git is not installed";
  {
    // A working copy of its own: the tests may run anywhere (a build tree
    // outside the checkout, sources without ".git").
    testsupport::TempDir repo("cindral-road-git");
    const std::map<std::string, std::string> identity = {
        {"GIT_AUTHOR_NAME", "Ann Author"},       {"GIT_AUTHOR_EMAIL", "ann@example.com"},
        {"GIT_COMMITTER_NAME", "Carl Committer"}, {"GIT_COMMITTER_EMAIL", "carl@example.com"},
        {"GIT_CONFIG_NOSYSTEM", "1"},             {"HOME", repo.path().string()}};
    std::ofstream(repo.path() / "a.txt") << "a\n";
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "a.txt"},
                                          {"commit", "-q", "-m", "first"}}) {
      args.insert(args.begin(), *git);
      auto r = ::cindral::testing::RunProgram(args, repo.path().string(), identity);
      ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    testsupport::ScopedEnv repoDir("REPO_DIR", repo.path().string());
    RoadEnd t;
    t.loader_->record.CollectLocalGitData = true;
    t.reception_->response.GitDiff = "https://diff";
    EXPECT_FALSE(t.Walk());
    // The upload is no part of the run: the road has ended before it; the
    // command waits for it as this does.
    ASSERT_TRUE(t.p_->WaitForGitFacts(std::chrono::minutes(2)));
    ASSERT_EQ(t.calls_.Count("UploadGitInfo"), 1);
    t.p_.reset();
    EXPECT_EQ(t.gitFacts_->jobID, "J1");
    EXPECT_EQ(t.gitFacts_->link, "https://diff");
    ASSERT_TRUE(t.gitFacts_->ctx.has_value());
    EXPECT_FALSE(t.gitFacts_->ctx->Done());
    EXPECT_TRUE(t.log_.Has(Level::kDebug, "error in saving git_info on Cindral systems: store refused"));
  }
  for (bool sourceLink : {false, true}) {
    // No diff link, or a job whose code comes from a link: nothing goes up.
    RoadEnd t;
    t.loader_->record.CollectLocalGitData = true;
    if (sourceLink) {
      t.loader_->record.SourcePayload.Link = "https://git.example/repo";
      t.reception_->response.GitDiff = "https://diff";
    }
    EXPECT_FALSE(t.Walk());
    t.p_.reset();
    EXPECT_FALSE(t.calls_.Has("UploadGitInfo"));
  }
}

}  // namespace
}  // namespace cindral::core
