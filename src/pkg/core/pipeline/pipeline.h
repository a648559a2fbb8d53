// The record that carries one job run: its context, settings, logger, the job
// identifier, the wait group of its background tasks and one field per service
// component. The command handler fills every component field before any task
// starts; afterwards they are only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/interfaces.h"
#include "pkg/core/waitgroup.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::configmanager {
class ConfigManager;
}
namespace cindral::capabilitiesmanager {
class CapabilitiesManager;
}
namespace cindral::secretsmanager {
class SecretsManagerI;
}
namespace cindral::datajsonmanager {
class DataJSONManager;
}
namespace cindral::errormapping {
class ErrorMappingService;
}
namespace cindral::kelvomanager {
class KelvoManager;
}

namespace cindral::core {

// The job identifier: empty until the reception service answers, then set once.
// Start writes it while the interrupt path, the local test-list API server and
// the tasks that abort the job read it, so every access takes the lock. The
// number of discovered tests travels the same way: the road fills the job
// record's lists while the local test-list API server answers summaries.
class JobCell {
 public:
  // The first non-empty identifier stays; later ones are ignored.
  void Set(std::string id) {
    std::lock_guard lock(mu_);
    if (id_.empty()) id_ = std::move(id);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  // The road asks this right before it asks the service to create the job:
  // false when a stop came first, and then no creation request may be sent.
  bool BeginCreation() {
    std::lock_guard lock(mu_);
    if (creation_ == Creation::kStopped) return false;
    creation_ = Creation::kRequested;
    return true;
  }
  // The stop asks this: true when a creation request was sent, so a job may
  // exist or still appear; false when none was, and from now on none will be.
  bool StopCreation() {
    std::lock_guard lock(mu_);
    if (creation_ == Creation::kRequested) return true;
    creation_ = Creation::kStopped;
    return false;
  }
  void SetTotalTests(std::int64_t total) {
    std::lock_guard lock(mu_);
    total_ = total;
  }
  std::int64_t TotalTests() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  enum class Creation { kNotRequested, kRequested, kStopped };
  mutable std::mutex mu_;
  std::string id_;
  std::int64_t total_ = 0;
  Creation creation_ = Creation::kNotRequested;
};

struct Pipeline {
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Joins the pipeline's own tasks; the command context (Lifetime) must have
  // ended by then, or a task still uploading keeps the destruction waiting,
  // and the git facts must have ended (WaitForGitFacts).
  ~Pipeline();

  Context Ctx;
  CancelFunc Finish;
  // The command's context: it outlives Ctx, so work that must not stop with
  // the run (the job-created event, the git facts upload) runs on it.
  Context Lifetime;
  config::Config* Cfg = nullptr;
  // The processed job record; Start sets it once the job file is loaded and discovered.
  std::shared_ptr<models::BriselYamlConfig> BriselConfig;
  // Shared with the local test-list API server, which reads it on its own tasks.
  std::shared_ptr<JobCell> Job = std::make_shared<JobCell>();
  WaitGroup Wg;
  lumber::Logger* Logger = nullptr;
  std::shared_ptr<core::APIServer> APIServer;
  std::shared_ptr<core::VantlerManager> VantlerManager;
  std::shared_ptr<core::ArchiveManager> ArchiveManager;
  std::shared_ptr<core::DispatcherManager> DispatcherManager;
  std::shared_ptr<core::Framework> Framework;
  std::shared_ptr<core::BriselYamlConfigManager> BriselYamlConfigManager;
  std::shared_ptr<core::ReceptionManager> ReceptionManager;
  std::shared_ptr<core::TunnelManager> TunnelManager;
  std::shared_ptr<core::JobManager> JobManager;
  std::shared_ptr<core::ArtifactsManager> ArtifactsManager;
  std::shared_ptr<core::ReportManager> ReportManager;
  std::shared_ptr<core::StageManager> StageManager;
  std::shared_ptr<core::FileValidator> FileValidator;
  // The final job record that tracking returns; written and read by Start only.
  jobmanager::model::Job UpdatedJob;
  std::shared_ptr<core::TestDiscover> TestDiscover;
  terminal::TerminalHelper* Th = nullptr;
  configmanager::ConfigManager* ConfigManager = nullptr;
  std::shared_ptr<core::GitInfoManager> GitInfoManager;
  std::shared_ptr<core::ProjectManager> ProjectManager;
  std::shared_ptr<core::NetworkScanner> NetworkScanner;
  // Builds the Tosca job's builder (step of version "0.2" jobs).
  core::ToscaBuilderFactory NewToscaBuilder;
  std::shared_ptr<capabilitiesmanager::CapabilitiesManager> CapabilitiesManager;
  std::shared_ptr<core::EventManager> EventManager;
  std::shared_ptr<datajsonmanager::DataJSONManager> DataJSONManager;
  std::shared_ptr<errormapping::ErrorMappingService> ErrorMappingManager;
  // The job secrets' hand-over and encrypted file (the secrets steps of the road).
  std::shared_ptr<secretsmanager::SecretsManagerI> SecretsManager;
  // Sends the job-created event; without one the road builds its own on Lifetime.
  std::shared_ptr<kelvomanager::KelvoManager> KelvoManager;

  // Walks the job's road; the three channels have one slot each (see StageManager).
  errs::error Start(std::shared_ptr<JobRecordChannel> records, std::shared_ptr<SummaryChannel> summaries,
                    std::shared_ptr<DoneChannel> done);

  // The git facts (git's runs, then their upload) are not part of the run:
  // they run on a context of their own inside Lifetime, which the run's end
  // does not cut. The command gives them at most limit after the run, then
  // ends that context, which stops git's process group and the upload. True
  // when they ended within limit (or never started); false when they had to
  // be stopped.
  bool StopGitFacts(std::chrono::milliseconds limit);
  // Waits at most limit for the git facts to end; true when they have (or
  // never started). After StopGitFacts, false means a git that even SIGKILL
  // did not end (one held in the kernel, as by a hung network file system):
  // then nothing may wait for the pipeline's tasks, its destruction included.
  bool WaitForGitFacts(std::chrono::milliseconds limit);

  // Stops the tunnel processes (the stop counted in Wg; a short one when the
  // run context was ended by an interrupt rather than here), then ends the run
  // context. Safe to call any number of times from any task: the context is
  // ended once, and the tunnel manager stops its processes once.
  void exitApplication();

  // Makes sure the job file's project exists on the service, finding it by id
  // or by name and type, linking or creating it, and fills in its missing id,
  // name or type.
  errs::error ValidateAndCreateProject(models::Project& project, bool differential);

  // Runs local commands one after another in the default shell; a failed
  // command never stops the list, a cancelled run does.
  void runCommands(const std::vector<std::string>& commands);

  // Builds the project archive: differential when the reception reply says so,
  // and once more as a full archive when the differential one is refused for
  // too many changes. Gives the archive's path.
  errs::Result<std::string> createArchive(const std::string& name, const std::string& job_file,
                                          models::BriselYamlConfig& cfg,
                                          const receptionmanager::ReceptionResponse& reception);

  // The tunnel program's extra arguments from the job file's tunnel options:
  // each boolean, text or integer of "args"; anything else is warned about and
  // left out.
  std::vector<std::string> getTunnelArgs(const yaml::AnyMap& tunnel_opts);

 private:
  errs::error handleProjectIDinYaml(models::Project& project);
  errs::error handleProjectCreation(models::Project& project);

  // Version "0.2": framework set-up and client discovery; null or the error that ends the road.
  errs::error prepareFramework(const std::shared_ptr<models::BriselYamlConfig>& record, const std::string& target_dir,
                               const std::shared_ptr<Channel<errs::error>>& errors);
  // The concurrency override after discovery.
  void overrideConcurrency(models::BriselYamlConfig& cfg);

  // The road from the created job to the run's result.
  errs::error finishRoad(const std::shared_ptr<models::BriselYamlConfig>& record,
                         const receptionmanager::ReceptionResponse& reception,
                         const std::shared_ptr<Channel<errs::error>>& errors,
                         const std::shared_ptr<JobRecordChannel>& records,
                         const std::shared_ptr<SummaryChannel>& summaries, const std::shared_ptr<DoneChannel>& done,
                         bool preserve);
  // Uploads the archive (built here unless one was named) and the job file with it.
  errs::error uploadPayload(models::BriselYamlConfig& cfg, const receptionmanager::ReceptionResponse& reception,
                            bool preserve, bool& secrets_written);
  // Follows the job to its end and applies the result rules; the result or the failure.
  errs::error trackJob(models::BriselYamlConfig& cfg, const std::shared_ptr<JobRecordChannel>& records,
                       const std::shared_ptr<SummaryChannel>& summaries, errs::error& result);
  // The downloads after the job's end.
  void downloadResults(models::BriselYamlConfig& cfg);
  // Readies the job's tunnels, then closes ready; a refusal goes to errors instead.
  void tunnelTask(const std::shared_ptr<models::BriselYamlConfig>& record, std::shared_ptr<ReadyChannel> ready,
                  const std::shared_ptr<Channel<errs::error>>& errors);
  // Serves the local test-list API until the run ends; a failure aborts the job
  // and goes to errors. A task that cannot start is returned.
  [[nodiscard]] errs::error startAPITask(const std::shared_ptr<models::BriselYamlConfig>& record,
                                         const std::shared_ptr<DiscoveryChannel>& discovery,
                                         const std::shared_ptr<Channel<errs::error>>& errors);
  // Runs fn on a task of the pipeline; counted ones are in Wg until fn returns.
  // A thread the system refuses is returned (what names the task), and fn
  // never runs.
  [[nodiscard]] errs::error spawn(std::string_view what, std::function<void()> fn);
  [[nodiscard]] errs::error spawnCounted(std::string_view what, std::function<void()> fn);
  // Aborts the job, logging a failure at debug level.
  void abortJobQuietly();
  // A task the road cannot go on without could not start: the road ends with
  // err (and Start aborts the job, which exists by now).
  errs::error endForRefusedTask(const errs::error& err);
  // The same from a task of the road: the run ends, and Start returns err.
  void failForRefusedTask(const errs::error& err);
  // Aborts the job within a bound, on the command's context.
  void abortRefusedJob();

  std::once_flag finished_;
  // Set when exitApplication ends the run context, unless it had ended before.
  std::atomic<bool> endedByRoad_{false};
  // The git facts, while they run, and the end of their context.
  WaitGroup gitFacts_;
  std::mutex gitFactsMu_;
  CancelFunc stopGitFacts_;
  // The pipeline's own tasks (API servers, event stream, uploads, tunnels);
  // joined when the pipeline is destroyed. Tasks may start tasks, so the list
  // is guarded.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  // A task of the road that could not start one of its own (failForRefusedTask).
  std::mutex refusedMu_;
  errs::error refused_;
  // abortJobQuietly got the job aborted.
  std::atomic<bool> jobAborted_{false};
};

// A pipeline holding only these four values; every component field is empty.
std::unique_ptr<Pipeline> NewPipeline(Context ctx, CancelFunc finish, config::Config* cfg, lumber::Logger* logger);

// Sets "REPO_NAME" to the last element of target_dir and "TRIGGER_BY" to
// "CX-CLI", each only when unset or empty. The caller makes sure no other task
// reads the environment meanwhile.
void setEnv(const std::string& target_dir);

}  // namespace cindral::core
