// Fakes of every component the job road calls, and a harness that walks the
// whole road with them. Each fake records its calls in one shared, ordered
// log and returns scripted results, so a test sees what the road did and in
// which order without any service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/errs/errs.h"
#include "pkg/kelvomanager/kelvomanager.h"
#include "pkg/secretsmanager/secretsmanager.h"
#include "shared/errormapping.h"
#include "support/temp_dir.h"

namespace cindral::core::roadfakes {

using models::BriselYamlConfig;

// The calls of all fakes, in the order they happened.
class CallLog {
 public:
  // Each fake appends here under the one mutex, so calls made on different threads still form a
  // single total order that tests can read back.
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so a test can inspect it while fakes keep adding.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches whole strings only, so entries that carry arguments, such as the error-mapping one,
  // must be given in full.
  int Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Takes the lock through Count, not itself.
  bool Has(const std::string& call) const { return Count(call) > 0; }
  // Position of the first such call, or -1.
  int IndexOf(const std::string& call) const {
    std::lock_guard lock(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), call);
    return it == calls_.end() ? -1 : static_cast<int>(it - calls_.begin());
  }
  // The calls in the given order, each after the one before (other calls may lie between).
  bool InOrder(const std::vector<std::string>& wanted) const {
    std::lock_guard lock(mu_);
    auto at = calls_.begin();
    for (const auto& w : wanted) {
      at = std::find(at, calls_.end(), w);
      if (at == calls_.end()) return false;
      ++at;
    }
    return true;
  }

 private:
  // Mutable so the const readers can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Loads the record set up on `record` without logging; only the content read is logged and can be
// made to fail.
struct Loader : BriselYamlConfigManager {
  CallLog* log = nullptr;
  BriselYamlConfig record;
  std::string path = "job.yaml";
  // When set, GetYamlContent returns it instead of content.
  errs::error contentErr;
  errs::Result<std::string> GetYamlContent(const Context&, const BriselYamlConfig&) override {
    log->Add("GetYamlContent");
    if (contentErr) return std::unexpected(contentErr);
    return "version: x";
  }
  // Returns a reference to the field, so the Loader must outlive any caller holding it.
  const std::string& GetYamlFilePath() const override { return path; }
  // Gives back a copy of `record`, with no second value.
  errs::Result<LoadResult> Load(const Context&, const configmanager::OrgPreferences&) override {
    return LoadResult{record, std::nullopt};
  }
};

// Hands the caller's own config back unchanged and accepts every concurrency override.
struct Validator : FileValidator {
  errs::Result<BriselYamlConfig*> ValidateAndFix(const Context&, BriselYamlConfig& cfg,
                                                 const models::YamlPreProcessPayload&) override {
    return &cfg;
  }
  bool CheckConcurrencyOverride(const Context&, const BriselYamlConfig&, int) override { return true; }
};

// Only GetProject succeeds; the other calls fail with "unexpected", so a road that reaches them
// ends in an error.
struct Projects : ProjectManager {
  errs::Result<models::ProjectReponse> CreateProject(const Context&, const models::ProjectDetails&) override {
    return std::unexpected(errs::New("unexpected"));
  }
  errs::Result<models::Project> GetDefaultProject(const Context&) override {
    return std::unexpected(errs::New("unexpected"));
  }
  // Every project exists.
  errs::Result<models::ProjectReponse> GetProject(const Context&, const std::string& id, const std::string& name,
                                                  const models::ProjectType& type, int& status) override {
    status = 200;
    models::ProjectReponse r;
    // Fills gaps from the inputs. Example: id "", name "web", type "" gives {"P-web", "web",
    // "custom"}; id "X1", name "" gives {"X1", "Known", ...}.
    r.Data = {id.empty() ? "P-" + name : id, name.empty() ? "Known" : name, type.empty() ? "custom" : type};
    return r;
  }
  errs::Result<models::ProjectReponse> LinkProjectToCentralizedProject(const Context&, const std::string&,
                                                                       const std::string&) override {
    return std::unexpected(errs::New("unexpected"));
  }
};

struct Vantler : VantlerManager {
  // Counts UpdateVantler calls; nothing else changes state.
  std::atomic<int> updates{0};
  errs::Err DownloadVantler(const global::PlatformTable&, const Context&) override { return {}; }
  errs::Result<Version> FetchVantlerLatestVersion(const Context&) override {
    return std::unexpected(errs::New("unexpected"));
  }
  errs::Result<std::string> VantlerCommandBuilder(const Context&, const BriselYamlConfig&) override { return ""; }
  errs::error UpdateVantler(const Context&) override {
    ++updates;
    return nullptr;
  }
};

struct Builder : FrameworkBuilder {
  // Decides RequiresAPIServer, which tests set to make the road start the API server.
  bool requiresAPI = false;
  // Counters that tests read to see how often each builder step ran.
  int validates = 0, setups = 0, commands = 0;
  errs::error DownloadAssets(const Context&, const std::map<std::string, std::string>&) override { return nullptr; }
  // Always the same command, which Discoverer stores so a test can check it was passed through
  // unchanged.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const Context&) override {
    ++commands;
    return execute::CmdWithArgs{"discover", {"--all"}};
  }
  // Passes the command back as given.
  std::string GetExecutionCommand(const std::string& c, bool) override { return c; }
  bool RequiresAPIServer() override { return requiresAPI; }
  errs::error Setup(const Context&, const std::string&) override {
    ++setups;
    return nullptr;
  }
  errs::error Validate(const Context&) override {
    ++validates;
    return nullptr;
  }
};

struct Frameworks : Framework {
  // The same builder is returned on every request, so its counters add up across calls.
  std::shared_ptr<Builder> builder = std::make_shared<Builder>();
  int asked = 0;
  errs::Result<std::shared_ptr<FrameworkBuilder>> GetFrameworkBuilder(BriselYamlConfig&, terminal::TerminalHelper*,
                                                                     const std::string&) override {
    // Counts builder requests, independent of the builder's own counters.
    ++asked;
    return builder;
  }
};

struct Server : APIServer {
  CallLog* log = nullptr;
  // Atomic so a test thread can read it while the server call is running.
  std::atomic<int> started{0};
  errs::error fail;      // StartAPIServer returns it at once when set
  errs::error portFail;  // CheckFreeAPIPort's answer
  errs::error CheckFreeAPIPort() override {
    log->Add("CheckFreeAPIPort");
    return portFail;
  }
  // Unless `fail` is set, blocks until the context ends, acting like a long-running server;
  // stopping the road must cancel the context or this never returns.
  errs::error StartAPIServer(const Context& ctx, std::shared_ptr<DiscoveryChannel>, BriselYamlConfig&) override {
    ++started;
    if (fail) return fail;
    ctx.Wait();
    return nullptr;
  }
  // A fixed endpoint line, handed to whatever asks for it.
  std::string EndpointEntry() override { return "ENDPOINT_POST_TEST_LIST=http://127.0.0.1:1/v1.0/test-list"; }
};

struct Discoverer : TestDiscover {
  // The scripted result of every framework discovery.
  DiscoveryOutcome outcome;
  // What the plain Discover call returns, separate from the framework outcome.
  std::vector<std::string> staticTests{"s1", "s2"};
  int calls = 0;
  execute::CmdWithArgs command;
  // Ignores its inputs and does not touch the call counter.
  errs::Result<std::vector<std::string>> Discover(const Context&, BriselYamlConfig&) override { return staticTests; }
  DiscoveryOutcome DiscoverWithFramework(const Context&, BriselYamlConfig&, const execute::CmdWithArgs& c,
                                         std::shared_ptr<DiscoveryChannel>) override {
    // Counts framework discoveries and keeps the last command received.
    ++calls;
    command = c;
    return outcome;
  }
  errs::error Upload(const Context&, const std::string&, Storage&) override { return nullptr; }
};

struct Tunnels : TunnelManager {
  CallLog* log = nullptr;
  std::mutex mu;
  std::vector<std::string> checked;
  int startedCount = 0;
  std::string startedName;
  std::vector<std::string> startedArgs;
  errs::error validateErr, downloadErr, startErr;
  // When set, `ready` is closed before startErr is returned, so the start reports ready and then
  // fails.
  bool failAfterReady = false;
  // Example: with 2, the first check returns nullptr, the second returns validateErr and the third
  // nullptr again. With 0, every check returns validateErr, which is nullptr unless set.
  int validateFailsAt = 0;  // the check that returns validateErr (1 = the first); 0: every check
  // Counts ValidateTunnelNames calls, and is compared with validateFailsAt.
  int validateCalls = 0;  // startErr comes after the tunnels were reported ready
  errs::error DownloadBinary(const Context&) override {
    log->Add("DownloadBinary");
    return downloadErr;
  }
  // Records the start arguments under `mu`; on startErr without failAfterReady, `ready` is left
  // open and the error is returned.
  errs::error StartTunnelInstances(const Context&, int count, const std::string& name,
                                   const std::vector<std::string>& args, std::shared_ptr<ReadyChannel> ready) override {
    log->Add("StartTunnelInstances");
    {
      std::lock_guard lock(mu);
      startedCount = count;
      startedName = name;
      startedArgs = args;
    }
    if (failAfterReady) ready->Close();
    if (startErr) return startErr;
    ready->Close();
    return nullptr;
  }
  void StopTunnelInstances(WaitGroup&, bool) override {}
  // Keeps only the names of the latest check.
  errs::error ValidateTunnelNames(const std::vector<std::string>& names, BriselYamlConfig&) override {
    log->Add("ValidateTunnelNames");
    std::lock_guard lock(mu);
    checked = names;
    ++validateCalls;
    return validateFailsAt == 0 || validateFailsAt == validateCalls ? validateErr : nullptr;
  }
};

struct Reception : ReceptionManager {
  CallLog* log = nullptr;
  // The HTTP status GetJobUploadLink reports; any value other than 200 fails the call.
  int status = 200;
  receptionmanager::ReceptionResponse response;
  errs::error payloadErr, yamlErr, rawErr;
  // Runs inside UploadYaml before the record is stored.
  std::function<void()> onUploadYaml;
  // What the payload upload saw.
  std::mutex mu;
  std::string uploadedArchive;
  bool archiveExistedAtUpload = false;
  std::optional<BriselYamlConfig> uploadedRecord;
  // Writes the scripted status to the out parameter before any check, so the caller sees it on
  // failure too.
  errs::Result<receptionmanager::ReceptionResponse> GetJobUploadLink(const Context&, BriselYamlConfig&,
                                                                    int& s) override {
    log->Add("GetJobUploadLink");
    s = status;
    // Example: status 503 gives the error text "non-20x status code 503".
    if (status != 200) return std::unexpected(errs::New("non-20x status code " + std::to_string(status)));
    return response;
  }
  errs::error UploadAnalyzerResults(const Context&, const std::string&, const std::string&,
                                    const std::string&) override {
    log->Add("UploadAnalyzerResults");
    return nullptr;
  }
  // Notes whether the archive file is still on disk at upload time, so a test can check that
  // deletion happens only after the upload.
  errs::error UploadJobPayloadAndYaml(const Context&, const receptionmanager::ReceptionResponse&,
                                      const std::string& archive, BriselYamlConfig& cfg) override {
    log->Add("UploadJobPayloadAndYaml");
    std::lock_guard lock(mu);
    uploadedArchive = archive;
    archiveExistedAtUpload = std::filesystem::exists(archive);
    // Keeps a copy of the config as it was when the upload ran.
    uploadedRecord = cfg;
    return payloadErr;
  }
  errs::error UploadRawYamlFile(const Context&, const std::string&, const std::string&, const std::string&,
                                const std::string&, BriselYamlConfig&) override {
    log->Add("UploadRawYamlFile");
    return rawErr;
  }
  // Calls the hook before taking `mu`, so a hook that reads the guarded fields does not deadlock.
  errs::error UploadYaml(const Context&, const std::string&, const std::string&, const std::string&,
                         BriselYamlConfig& cfg) override {
    log->Add("UploadYaml");
    if (onUploadYaml) onUploadYaml();
    std::lock_guard lock(mu);
    uploadedRecord = cfg;
    return yamlErr;
  }
};

// Builds archives as sparse files of a scripted size in its folder.
struct Archives : ArchiveManager {
  CallLog* log = nullptr;
  std::filesystem::path dir;
  // Byte size every built archive is given.
  std::uintmax_t size = 1024;
  // Answers of the next builds, in order; a build without one succeeds.
  std::deque<errs::error> answers;
  // The kind of each build, in order, including failed builds.
  std::vector<models::DifferentialUploadType> kinds;
  // Every path asked for deletion, recorded even when deletion fails.
  std::vector<std::string> deleted;
  // When set, deletion fails and the file stays on disk.
  errs::error deleteErr;
  // Consumes one scripted answer per build; a null answer also means success. Example: answers
  // {nullptr, err} make the first build succeed, the second fail and later ones succeed.
  errs::Result<std::string> Archive(const Context&, const std::string& name, const std::string&, BriselYamlConfig&,
                                    const std::vector<std::string>&, const models::ProjectDetails&,
                                    models::DifferentialUploadType kind) override {
    log->Add("Archive");
    kinds.push_back(kind);
    if (!answers.empty()) {
      errs::error answer = answers.front();
      answers.pop_front();
      if (answer) return std::unexpected(answer);
    }
    // Names the file after the build name, inside `dir`.
    auto path = dir / (name + ".zip");
    { std::ofstream touch(path); }
    // Extending the empty file sets its size without writing the bytes.
    std::filesystem::resize_file(path, size);
    return path.string();
  }
  errs::error DeleteArchive(const std::string& path) override {
    log->Add("DeleteArchive");
    deleted.push_back(path);
    if (deleteErr) return deleteErr;
    // Removes the file only when no deleteErr is set.
    std::filesystem::remove(path);
    return nullptr;
  }
  void KeepArchive(const std::string&) override { log->Add("KeepArchive"); }
  // A fixed prefix given to callers.
  std::string GetCindralZipPrefix() override { return "cindral-"; }
  errs::error PrintZipTree(const std::vector<std::string>&) override { return nullptr; }
  errs::Result<std::string> Purge(const Context&) override { return ""; }
};

struct Dispatcher : DispatcherManager {
  CallLog* log = nullptr;
  // The blob name of the last dispatch.
  std::string blob;
  // Road sets this to an error with the kDispatchEnd text, so by default every dispatch fails.
  errs::error err;
  std::function<void()> onDispatch;
  // The hook runs before the blob name is stored and the error returned.
  errs::error DispatchJob(const Context&, BriselYamlConfig&, const std::string& blob_name) override {
    log->Add("DispatchJob");
    if (onDispatch) onDispatch();
    blob = blob_name;
    return err;
  }
};

// The job tracker: Track gives the scripted final job (or waits for the run's
// end when asked to); the task lists follow the tracker's own rules.
struct Jobs : JobManager {
  CallLog* log = nullptr;
  // The job Track and GetJob return; Track sets its ID, GetJob does not.
  jobmanager::model::Job final;
  errs::error trackErr;
  bool trackUntilCancelled = false;
  std::function<void()> onTrack;
  // Set just before Track blocks, so a test can wait until tracking is under way before
  // cancelling.
  std::atomic<bool> tracking{false};
  jobmanager::model::TaskInfo failedTasks, erroredTasks;
  // By default every abort is refused with an error.
  errs::error abortErr = errs::New("refused");
  std::mutex mu;
  std::vector<std::string> aborted;
  std::vector<std::string> links;
  // Records the id even when the abort is refused.
  errs::error AbortJob(const Context&, const std::string& id) override {
    log->Add("AbortJob");
    std::lock_guard lock(mu);
    aborted.push_back(id);
    return abortErr;
  }
  // Returns an empty list unless the status is "failed"; a failed job with no scripted tasks
  // yields a job-failure error "no task found".
  errs::Result<jobmanager::model::TaskInfo> GetFailedTasks(const jobmanager::model::Job& job) override {
    log->Add("GetFailedTasks");
    if (job.Status != "failed") return jobmanager::model::TaskInfo{};
    if (failedTasks.Tasks.empty()) return std::unexpected(errs::error(errs::ErrJobFailure("no task found")));
    return failedTasks;
  }
  jobmanager::model::Job GetJob() override { return final; }
  // Returns tasks only for status "orvik_error"; for any other status the list is empty.
  errs::Result<jobmanager::model::TaskInfo> GetOrvikErrorTasks(const jobmanager::model::Job& job) override {
    log->Add("GetOrvikErrorTasks");
    if (job.Status != "orvik_error") return jobmanager::model::TaskInfo{};
    return erroredTasks;
  }
  std::string GetOrgID() override { return "org-1"; }
  errs::Result<jobmanager::model::TaskInfo> GetTasksInStatus(const jobmanager::model::Job&, const std::string&,
                                                             const std::string&) override {
    return jobmanager::model::TaskInfo{};
  }
  std::vector<std::string> GetTestIds(const std::vector<jobmanager::model::Task>&) override { return {}; }
  void PrintAccessibilityAndBuildLink(std::int64_t) override {}
  void PrintJobLink(const std::string& id, const std::string&) override {
    log->Add("PrintJobLink");
    std::lock_guard lock(mu);
    links.push_back(id);
  }
  // The hook runs first. In the blocking mode, Track returns only when the context is cancelled,
  // and gives the context's error.
  errs::Result<jobmanager::model::Job> Track(const Context& ctx, const std::string& id,
                                             std::shared_ptr<SummaryChannel>, BriselYamlConfig&) override {
    log->Add("Track");
    if (onTrack) onTrack();
    if (trackUntilCancelled) {
      tracking = true;
      ctx.Wait();
      return std::unexpected(ctx.Err());
    }
    if (trackErr) return std::unexpected(trackErr);
    // Returns a copy, so the stored `final` keeps its own ID.
    auto job = final;
    job.ID = id;
    return job;
  }
};

struct Events : EventManager {
  CallLog* log = nullptr;
  std::mutex mu;
  // The job ID the config held when the event manager was started.
  std::string jobIDAtStart;
  errs::error GetSSEConnection(BriselYamlConfig&, const Context&) override { return nullptr; }
  // Reads the job ID under the lock and before logging, then blocks until the context ends.
  errs::error StartEventManager(const Context& ctx, BriselYamlConfig& cfg) override {
    {
      std::lock_guard lock(mu);
      jobIDAtStart = cfg.JobID;
    }
    log->Add("StartEventManager");
    ctx.Wait();
    return nullptr;
  }
  void StopEventManager() override { log->Add("StopEventManager"); }
};

struct Kelvo : kelvomanager::KelvoManager {
  // The base is built with two nullptr arguments; only SendKelvoEvent is overridden here.
  Kelvo() : kelvomanager::KelvoManager(nullptr, nullptr) {}
  CallLog* log = nullptr;
  mutable std::mutex mu;
  // Mutable because the send method is const but must record each event.
  mutable std::vector<kelvomanager::Event> sent;
  void SendKelvoEvent(const Context&, const kelvomanager::Event& event) const override {
    log->Add("SendKelvoEvent");
    std::lock_guard lock(mu);
    sent.push_back(event);
  }
};

struct Artifacts : ArtifactsManager {
  CallLog* log = nullptr;
  // One error shared by all three download calls.
  errs::error err;
  errs::error DownloadArtifacts(const Context&, jobmanager::model::Job, BriselYamlConfig&) override {
    log->Add("DownloadArtifacts");
    return err;
  }
  errs::error DownloadArtifactsStaticVersion(const Context&, jobmanager::model::Job, BriselYamlConfig&) override {
    log->Add("DownloadArtifactsStaticVersion");
    return err;
  }
  errs::error DownloadArtifactsZip(const Context&, const std::string&) override {
    log->Add("DownloadArtifactsZip");
    return err;
  }
};

struct Reports : ReportManager {
  CallLog* log = nullptr;
  errs::error DownloadReport(const Context&, jobmanager::model::Job, BriselYamlConfig&) override {
    log->Add("DownloadReport");
    return nullptr;
  }
};

struct Secrets : secretsmanager::SecretsManagerI {
  CallLog* log = nullptr;
  // Results of the two secret-file steps; removal always succeeds.
  errs::error prepareErr, setErr;
  errs::error PrepareEncryptedSecretsFile(const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, lumber::Logger*) override {
    log->Add("PrepareEncryptedSecretsFile");
    return prepareErr;
  }
  void RemoveSecretsFile(lumber::Logger*) override { log->Add("RemoveSecretsFile"); }
  errs::error ValidateSecretsKey(const BriselYamlConfig&, const std::string&) override { return nullptr; }
  errs::error SetSecretsFromFile(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, lumber::Logger*) override {
    log->Add("SetSecretsFromFile");
    return setErr;
  }
};

struct Mapping : errormapping::ErrorMappingService {
  CallLog* log = nullptr;
  errormapping::MappingResult GetErrorMapping(const Context&, const std::string&, const std::string&,
                                              const std::string&, int status, const std::string& message) override {
    // The log entry includes status and message. Example: status 500 and message "boom" give
    // "GetErrorMapping 500 boom". The mapping returned is the same 4207/503 one for every input.
    log->Add("GetErrorMapping " + std::to_string(status) + " " + message);
    return {errormapping::NewAppErrorMapping(4207, 503, "Infrastructure trouble"), nullptr};
  }
};

struct GitFacts : GitInfoManager {
  CallLog* log = nullptr;
  std::mutex mu;
  std::string jobID, link;
  // Stays empty until an upload runs.
  std::optional<Context> ctx;  // the context the upload ran on
  // Records its inputs and context, then always refuses with "store refused".
  errs::error UploadGitInfo(const Context& c, const std::string& job_id, const gitclient::GitInfo&,
                            const std::string& diff_link, const std::string&) override {
    log->Add("UploadGitInfo");
    std::lock_guard lock(mu);
    jobID = job_id;
    link = diff_link;
    ctx = c;
    return errs::New("store refused");
  }
};

// The text of the dispatcher's default error, so tests can tell the default end of the road from a
// real failure.
constexpr const char* kDispatchEnd = "dispatching a job is not available";

// A pipeline whose every component is a fake, set up to walk the road; by
// default the dispatcher refuses, so the road ends just after the uploads.
struct Road {
  // Points the run at a fresh temp folder and scripts a successful discovery, upload link and
  // completed job.
  Road() {
    cfg_.TargetDirectory = dir_.path().string();
    cfg_.User = "u";
    cfg_.Key = "k";
    cfg_.Env = "prod";
    loader_->record.Version = "0.2";
    loader_->record.Framework.Name = "selenium";
    discoverer_->outcome.Tests = {"t1", "t2", "t3"};
    reception_->response.JobID = "J1";
    reception_->response.BlobName = "blob-1";
    jobs_->final.Status = "completed";
    // Makes dispatch fail by default, so the road stops after the uploads unless a test clears
    // this.
    dispatcher_->err = errs::New(kDispatchEnd);
    archives_->dir = dir_.path();
    // One shared log for all logging fakes, so their calls form one sequence; Vantler, Frameworks,
    // Discoverer, Validator and Projects do not log.
    loader_->log = server_->log = tunnels_->log = reception_->log = archives_->log = dispatcher_->log = jobs_->log =
        events_->log = kelvo_->log = artifacts_->log = reports_->log = secrets_->log = mapping_->log =
            gitFacts_->log = &calls_;
  }
  // Makes the pipeline; Run calls it when no pipeline exists yet.
  void Build() {
    // Each build gets a new cancelable context, and the pipeline receives both the context and its
    // cancel function.
    auto [ctx, cancel] = WithCancel(Background());
    p_ = NewPipeline(ctx, cancel, &cfg_, &log_);
    // The Road holds the fakes it assigns by shared pointer, so tests can script and inspect them
    // after Build; Validator and Projects are new each time and not kept.
    p_->BriselYamlConfigManager = loader_;
    p_->ConfigManager = &configs_;
    p_->FileValidator = std::make_shared<Validator>();
    p_->ProjectManager = std::make_shared<Projects>();
    p_->VantlerManager = vantler_;
    p_->Framework = frameworks_;
    p_->APIServer = server_;
    p_->TestDiscover = discoverer_;
    p_->TunnelManager = tunnels_;
    p_->ReceptionManager = reception_;
    p_->ArchiveManager = archives_;
    p_->DispatcherManager = dispatcher_;
    p_->JobManager = jobs_;
    p_->EventManager = events_;
    p_->KelvoManager = kelvo_;
    p_->ArtifactsManager = artifacts_;
    p_->ReportManager = reports_;
    p_->SecretsManager = secrets_;
    p_->ErrorMappingManager = mapping_;
    p_->GitInfoManager = gitFacts_;
    // Runs last, so it can replace any component set above.
    if (p_setup) p_setup(*p_);
  }
  errs::error Run(std::shared_ptr<JobRecordChannel> records = nullptr,
                  std::shared_ptr<SummaryChannel> summaries = nullptr, std::shared_ptr<DoneChannel> done = nullptr) {
    // Builds unconditionally, replacing any earlier pipeline and context, while the fakes keep
    // their recorded state between runs.
    Build();
    return p_->Start(records, summaries, done);
  }
  // Dereferences the pipeline's config, so Build or Run must come first.
  const BriselYamlConfig& Record() { return *p_->BriselConfig; }

  // Declared before cfg_, so the folder exists when the constructor body reads its path.
  testsupport::TempDir dir_{"cindral-road"};
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
  CallLog calls_;
  // Declared after cfg_ and log_, so both are built before it takes their addresses.
  configmanager::ConfigManager configs_{&cfg_, &log_};
  std::shared_ptr<Loader> loader_ = std::make_shared<Loader>();
  std::shared_ptr<Vantler> vantler_ = std::make_shared<Vantler>();
  std::shared_ptr<Frameworks> frameworks_ = std::make_shared<Frameworks>();
  std::shared_ptr<Server> server_ = std::make_shared<Server>();
  std::shared_ptr<Discoverer> discoverer_ = std::make_shared<Discoverer>();
  std::shared_ptr<Tunnels> tunnels_ = std::make_shared<Tunnels>();
  std::shared_ptr<Reception> reception_ = std::make_shared<Reception>();
  std::shared_ptr<Archives> archives_ = std::make_shared<Archives>();
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
  std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<Kelvo> kelvo_ = std::make_shared<Kelvo>();
  std::shared_ptr<Artifacts> artifacts_ = std::make_shared<Artifacts>();
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  std::shared_ptr<Secrets> secrets_ = std::make_shared<Secrets>();
  std::shared_ptr<Mapping> mapping_ = std::make_shared<Mapping>();
  std::shared_ptr<GitFacts> gitFacts_ = std::make_shared<GitFacts>();
  // Declared after the fakes and logs, so it is destroyed before the objects it points to.
  std::unique_ptr<Pipeline> p_;
  // Optional; when empty, Build leaves the pipeline as assigned.
  std::function<void(Pipeline&)> p_setup;  // last changes before Start
};

}  // namespace cindral::core::roadfakes
