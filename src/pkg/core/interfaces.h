// The core interfaces: how the pipeline reaches the components of the other
// subsystems without linking them. Each component implements its interface in
// its own library; only the command handler builds them and fills a Pipeline.
// The records that cross these interfaces are plain data declared in their own
// packages (decoding and operations come with the component).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/channel.h"
#include "pkg/core/context.h"
#include "pkg/core/gitinfo_manager.h"
#include "pkg/core/jobfile_interfaces.h"
#include "pkg/core/models/discovery_request.h"
#include "pkg/core/models/project_response.h"
#include "pkg/core/storage.h"
#include "pkg/core/vantler_interface.h"
#include "pkg/core/version.h"
#include "pkg/core/waitgroup.h"
#include "pkg/errs/error.h"
#include "pkg/execute/execute.h"
#include "pkg/jobmanager/model/job.h"
#include "pkg/receptionmanager/reception_response.h"

namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::core {

// The channels between Start, the job tracker and the stage tracker; each has one slot.
using JobRecordChannel = Channel<models::BriselYamlConfig*>;
using SummaryChannel = Channel<std::shared_ptr<const jobmanager::model::JobDetailedSummary>>;
using DoneChannel = Channel<bool>;
using DiscoveryChannel = Channel<models::DiscoveryRequest>;
// Closed by the tunnel manager once every tunnel process has started.
using ReadyChannel = Channel<bool>;

class DispatcherManager {
 public:
  virtual ~DispatcherManager() = default;
  virtual errs::error DispatchJob(const Context& ctx, models::BriselYamlConfig& cfg, const std::string& blob_name) = 0;
};

class ReportManager {
 public:
  virtual ~ReportManager() = default;
  virtual errs::error DownloadReport(const Context& ctx, jobmanager::model::Job job, models::BriselYamlConfig& cfg) = 0;
};

class FrameworkBuilder {
 public:
  virtual ~FrameworkBuilder() = default;
  virtual errs::error DownloadAssets(const Context& ctx, const std::map<std::string, std::string>& assets) = 0;
  virtual errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const Context& ctx) = 0;
  virtual std::string GetExecutionCommand(const std::string& command, bool flag) = 0;
  virtual bool RequiresAPIServer() = 0;
  virtual errs::error Setup(const Context& ctx, const std::string& working_dir) = 0;
  virtual errs::error Validate(const Context& ctx) = 0;
};

class Framework {
 public:
  virtual ~Framework() = default;
  virtual errs::Result<std::shared_ptr<FrameworkBuilder>> GetFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                             terminal::TerminalHelper* th,
                                                                             const std::string& working_dir) = 0;
};

// Prepares a Tosca job: its builder is made per run from the job's framework.
class ToscaBuilder {
 public:
  virtual ~ToscaBuilder() = default;
  virtual errs::error Setup(const Context& ctx, const std::string& target_dir) = 0;
};
using ToscaBuilderFactory = std::function<std::shared_ptr<ToscaBuilder>(
    const models::Framework& framework, lumber::Logger* logger, models::BriselYamlConfig& cfg,
    const std::string& target_dir)>;

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual bool IsRestartRequired(lumber::Logger& logger) = 0;
  virtual errs::error UpdateApplication(const Context& ctx) = 0;
};

class AccountManager {
 public:
  virtual ~AccountManager() = default;
  virtual errs::error Authenticate(const Context& ctx, models::BriselYamlConfig& cfg) = 0;
  virtual errs::error FetchConcurrency(const Context& ctx, models::BriselYamlConfig& cfg) = 0;
};

class APIServer {
 public:
  virtual ~APIServer() = default;
  virtual errs::error CheckFreeAPIPort() = 0;
  // Serves the runner-facing routes until ctx ends; each accepted test list goes to out.
  virtual errs::error StartAPIServer(const Context& ctx, std::shared_ptr<DiscoveryChannel> out,
                                     models::BriselYamlConfig& cfg) = 0;
  // "NAME=address" through which runners find the server on the port
  // CheckFreeAPIPort chose.
  virtual std::string EndpointEntry() = 0;
};

class NetworkScanner {
 public:
  virtual ~NetworkScanner() = default;
  virtual std::map<std::string, models::NetworkScanInfo> GetHostsToScan() = 0;
  virtual errs::error Scan(const Context& ctx, const std::map<std::string, models::NetworkScanInfo>& hosts) = 0;
};

class ArtifactsManager {
 public:
  virtual ~ArtifactsManager() = default;
  virtual errs::error DownloadArtifacts(const Context& ctx, jobmanager::model::Job job,
                                        models::BriselYamlConfig& cfg) = 0;
  virtual errs::error DownloadArtifactsStaticVersion(const Context& ctx, jobmanager::model::Job job,
                                                     models::BriselYamlConfig& cfg) = 0;
  virtual errs::error DownloadArtifactsZip(const Context& ctx, const std::string& job_id) = 0;
};

// What client discovery gives: the tests and the runner's merged result map,
// together with the runner's error (not instead of it).
struct DiscoveryOutcome {
  models::DiscoverResultV2 Tests;
  std::map<std::string, std::vector<std::string>> ResultMap;
  errs::error Err;
};

class TestDiscover {
 public:
  virtual ~TestDiscover() = default;
  virtual errs::Result<std::vector<std::string>> Discover(const Context& ctx, models::BriselYamlConfig& cfg) = 0;
  virtual DiscoveryOutcome DiscoverWithFramework(const Context& ctx, models::BriselYamlConfig& cfg,
                                                 const execute::CmdWithArgs& command,
                                                 std::shared_ptr<DiscoveryChannel> requests) = 0;
  virtual errs::error Upload(const Context& ctx, const std::string& path, Storage& storage) = 0;
};

class ProjectManager {
 public:
  virtual ~ProjectManager() = default;
  virtual errs::Result<models::ProjectReponse> CreateProject(const Context& ctx,
                                                             const models::ProjectDetails& details) = 0;
  virtual errs::Result<models::Project> GetDefaultProject(const Context& ctx) = 0;
  // status receives the reply's HTTP status (0 when none arrived), also on failure.
  virtual errs::Result<models::ProjectReponse> GetProject(const Context& ctx, const std::string& id,
                                                          const std::string& name, const models::ProjectType& type,
                                                          int& status) = 0;
  virtual errs::Result<models::ProjectReponse> LinkProjectToCentralizedProject(const Context& ctx,
                                                                               const std::string& id,
                                                                               const std::string& name) = 0;
};

class TunnelManager {
 public:
  virtual ~TunnelManager() = default;
  virtual errs::error DownloadBinary(const Context& ctx) = 0;
  virtual errs::error StartTunnelInstances(const Context& ctx, int count, const std::string& tunnel_name,
                                           const std::vector<std::string>& extra_args,
                                           std::shared_ptr<ReadyChannel> ready) = 0;
  // Stops the tunnel processes once, counting the stop in wg; later calls do
  // nothing. After an interrupt the stop is short: copies that do not answer
  // in time are ended.
  virtual void StopTunnelInstances(WaitGroup& wg, bool interrupted) = 0;
  virtual errs::error ValidateTunnelNames(const std::vector<std::string>& names, models::BriselYamlConfig& cfg) = 0;
};

class ArchiveManager {
 public:
  virtual ~ArchiveManager() = default;
  virtual errs::Result<std::string> Archive(const Context& ctx, const std::string& name, const std::string& job_file,
                                            models::BriselYamlConfig& cfg, const std::vector<std::string>& target_paths,
                                            const models::ProjectDetails& project,
                                            models::DifferentialUploadType kind) = 0;
  // Removes the archive that Archive built at path, only while the name still
  // names it; a forced end of the process removes it too, until it is kept.
  virtual errs::error DeleteArchive(const std::string& path) = 0;
  // The archive built at path is the user's to keep: nothing removes it.
  virtual void KeepArchive(const std::string& path) = 0;
  virtual std::string GetCindralZipPrefix() = 0;
  virtual errs::error PrintZipTree(const std::vector<std::string>& paths) = 0;
  virtual errs::Result<std::string> Purge(const Context& ctx) = 0;
};

class ReceptionManager {
 public:
  virtual ~ReceptionManager() = default;
  // status receives 0 when no reply arrived, the reply's status when the call
  // failed after one, and 200 on success.
  virtual errs::Result<receptionmanager::ReceptionResponse> GetJobUploadLink(const Context& ctx,
                                                                            models::BriselYamlConfig& cfg,
                                                                            int& status) = 0;
  virtual errs::error UploadAnalyzerResults(const Context& ctx, const std::string& file, const std::string& link,
                                            const std::string& storage_type) = 0;
  virtual errs::error UploadJobPayloadAndYaml(const Context& ctx, const receptionmanager::ReceptionResponse& response,
                                              const std::string& archive_path, models::BriselYamlConfig& cfg) = 0;
  virtual errs::error UploadRawYamlFile(const Context& ctx, const std::string& link, const std::string& job_file_path,
                                        const std::string& job_id, const std::string& storage_type,
                                        models::BriselYamlConfig& cfg) = 0;
  virtual errs::error UploadYaml(const Context& ctx, const std::string& config_link,
                                 const std::string& cucumber_context_link, const std::string& storage_type,
                                 models::BriselYamlConfig& cfg) = 0;
};

// The job tracker.
class JobManager {
 public:
  virtual ~JobManager() = default;
  virtual errs::error AbortJob(const Context& ctx, const std::string& job_id) = 0;
  virtual errs::Result<jobmanager::model::TaskInfo> GetFailedTasks(const jobmanager::model::Job& job) = 0;
  virtual jobmanager::model::Job GetJob() = 0;
  virtual errs::Result<jobmanager::model::TaskInfo> GetOrvikErrorTasks(const jobmanager::model::Job& job) = 0;
  virtual std::string GetOrgID() = 0;
  virtual errs::Result<jobmanager::model::TaskInfo> GetTasksInStatus(const jobmanager::model::Job& job,
                                                                     const std::string& task_status,
                                                                     const std::string& job_status) = 0;
  virtual std::vector<std::string> GetTestIds(const std::vector<jobmanager::model::Task>& tasks) = 0;
  virtual void PrintAccessibilityAndBuildLink(std::int64_t build_number) = 0;
  virtual void PrintJobLink(const std::string& job_id, const std::string& test_type) = 0;
  // Follows the job to its end; the summary goes to the stage tracker on summaries.
  virtual errs::Result<jobmanager::model::Job> Track(const Context& ctx, const std::string& job_id,
                                                     std::shared_ptr<SummaryChannel> summaries,
                                                     models::BriselYamlConfig& cfg) = 0;
};

// The stage tracker.
class StageManager {
 public:
  virtual ~StageManager() = default;
  virtual std::int64_t CompletedStageCount() = 0;
  // Waits for the job record on records, then joins run_group until it has
  // printed and saved the summary and answered on done.
  virtual errs::error TrackTaskStage(const Context& ctx, WaitGroup& run_group, std::shared_ptr<JobRecordChannel> records,
                                     std::shared_ptr<SummaryChannel> summaries, std::shared_ptr<DoneChannel> done) = 0;
  // Waits until the stage-log downloads started so far have ended, or ctx has
  // (which ends them too), saying once on the console how many are left.
  virtual void WaitForStageLogs(const Context& /*ctx*/) {}
};

// The event stream.
class EventManager {
 public:
  virtual ~EventManager() = default;
  virtual errs::error GetSSEConnection(models::BriselYamlConfig& cfg, const Context& ctx) = 0;
  // Follows the job's events until ctx ends; a stream that cannot start
  // (its threads refused) returns why at once.
  virtual errs::error StartEventManager(const Context& ctx, models::BriselYamlConfig& cfg) = 0;
  virtual void StopEventManager() = 0;
};

}  // namespace cindral::core
