// The root command's handler: one job run.
#include "cmd/run.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/command_context.h"
#include "cmd/handlers.h"
#include "cmd/root.h"
#include "config/config.h"
#include "pkg/apiserver/apiserver.h"
#include "pkg/archivemanager/archivemanager.h"
#include "pkg/artifactsmanager/artifactsmanager.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/abandoned.h"
#include "pkg/core/leftovers.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/core/thread.h"
#include "pkg/datajsonmanager/datajsonmanager.h"
#include "pkg/dispatchermanager/dispatchermanager.h"
#include "pkg/errs/errs.h"
#include "pkg/events/eventmanager.h"
#include "pkg/filevalidator/filevalidator.h"
#include "pkg/frameworks/frameworks.h"
#include "pkg/frameworks/tosca/tosca.h"
#include "pkg/gitclient/gitinfo_manager.h"
#include "pkg/global/global.h"
#include "pkg/globalconfigvalidator/globalconfigvalidator.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/kelvomanager/kelvomanager.h"
#include "pkg/networkscanner/networkscanner.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/lumber/logger.h"
#include "pkg/lumber/stdlog.h"
#include "pkg/projectmanager/projectmanager.h"
#include "pkg/receptionmanager/receptionmanager.h"
#include "pkg/reportmanager/reportmanager.h"
#include "pkg/secretsmanager/dotenv.h"
#include "pkg/secretsmanager/secretsmanager.h"
#include "pkg/storage/storage.h"
#include "pkg/taskstagemanager/sse_stage_manager.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/tunnelmanager/tunnelmanager.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/ulid.h"
#include "pkg/vantlermanager/vantlermanager.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "shared/errormapping.h"
#include "shared/logcore.h"
#include "shared/secrets.h"
#include "platform/environment.h"

namespace cindral::cmd {
namespace {

using namespace std::chrono_literals;

constexpr int kAbortLooks = 100;
constexpr std::chrono::milliseconds kAbortLookGap{100};
constexpr std::chrono::milliseconds kGracefulStop{60000};
constexpr std::chrono::milliseconds kGitFactsWait{10000};
// After the git facts are stopped: git's process group is killed, so only a
// git held in the kernel (a hung network file system) is still there after
// this. Not scaled: it bounds the system's end of a killed process.
constexpr std::chrono::milliseconds kGitFactsStopped{5000};
// The abort request in all, whatever the client's own attempts: a stop that
// waits minutes for a service that does not answer is no stop. Not scaled:
// it bounds a real request.
constexpr std::chrono::seconds kAbortLimit{10};
const errs::error kStoppedAgain =
    errs::New("Stopped at once by a second stop signal, without waiting for the run's tasks.");
const errs::error kStoppedWhileEnding =
    errs::New("Stopped at once by a stop signal while the run was ending, without waiting for its last tasks.");

// The run's tasks belong to a group that lives as long as the process, so a
// task still running when the handler gives up is never detached.
core::TaskGroup& ProcessTasks() {
  static core::TaskGroup group(core::Background(), /*cancel_on_error=*/false);
  return group;
}

// The interrupt path: stop the run, abort its job once it exists, give the
// tasks a bounded time; a further stop signal ends it at once.
errs::error WindDown(JobRun& run, core::Channel<bool>& all_done, bool& outlived) {
  run.logger->Debugf("main: received C-c - attempting graceful shutdown ....");
  run.logger->Debugf("Sending abort job signal to tovald");
  bool again = false;
  auto anotherSignal = [&] { return core::OnRecv(*run.signals, [&](std::optional<platform::Signal>) { again = true; }); };

  // Only a creation request already sent can leave a job behind: then its
  // identifier is waited for before the run (and that request) is cut.
  std::string id;
  const bool mayHaveJob = !run.stop_creation || run.stop_creation();
  for (int look = 1; mayHaveJob && look <= kAbortLooks && !again; ++look) {
    id = run.job_id();
    if (!id.empty()) break;
    if (look < kAbortLooks) core::Select({anotherSignal()}, nullptr, httpclient::Scaled(kAbortLookGap));
  }

  // The abort goes beside the cancellation, on the command's context: the
  // run's local commands and tunnel copies stop now, not after the service
  // has answered, and the request is held to a bound of its own.
  auto aborted = core::MakeChannel<bool>(0);
  std::jthread abort;
  if (!id.empty() && !again) {
    run.logger->Debugf("Sending request to abort job");
    // It may outlive this wait (a second signal): it holds what it uses.
    auto send = [logger = run.logger, jobs = run.jobs, keep = run.keep_alive, id, aborted, ctx = run.lifetime] {
      auto [limited, release] = core::WithTimeout(ctx, kAbortLimit);
      if (auto err = jobs->AbortJob(limited, id)) logger->Errorf("Unable to abort job: %s", err.Text());
      release();
      aborted->Close();
    };
    // Without a thread of its own the abort is sent from here, within its bound.
    if (auto started = core::StartThread("the job's abort", send)) abort = std::move(*started);
    else send();
  } else {
    aborted->Close();
  }
  run.logger->Debugf("Telling the run's tasks to stop");
  run.cancel();

  const auto limit = std::chrono::steady_clock::now() + httpclient::Scaled(kGracefulStop);
  bool tasksEnded = false, abortEnded = false, timedOut = false;
  // Until the tasks have ended (or their time is over) and the abort has
  // ended, or another signal comes.
  while (!again && !((tasksEnded || timedOut) && abortEnded)) {
    std::vector<core::SelectCase> cases{anotherSignal()};
    if (!abortEnded) cases.push_back(core::OnRecv(*aborted, [&](std::optional<bool>) { abortEnded = true; }));
    if (tasksEnded || timedOut) {
      core::Select(std::move(cases));
      continue;
    }
    cases.push_back(core::OnRecv(all_done, [&](std::optional<bool>) { tasksEnded = true; }));
    if (core::Select(std::move(cases), nullptr, limit - std::chrono::steady_clock::now()) == core::kSelectTimeout) {
      run.logger->ErrorPrettyf(errs::ErrTimeOut, "Graceful timeout exceeded. Brutally killing the application");
      timedOut = true;
    }
  }
  if (again) {
    // The user will not wait: what the run started locally is stopped by the
    // end of the process, and the files it leaves are removed there.
    run.logger->Errorf("%s", kStoppedAgain.Text());
    if (abort.joinable()) core::Abandon(std::move(abort));
    outlived = true;
    return kStoppedAgain;
  }
  if (timedOut) {
    outlived = true;
    return errs::ErrTimeOut;
  }
  run.logger->Debugf("All tasks ended within the time limit");
  return errs::ErrJobAbort;
}

// After the run's wait the process still tears the run down (its last
// tasks, the git facts' bound, the pipeline), which may take seconds: a stop
// signal then ends it at once with 1, as a second signal does during the
// wind-down. One that came just before, while nobody read the run's signals
// any more, counts too.
class StopsWhileEnding {
 public:
  StopsWhileEnding(const std::shared_ptr<core::Channel<platform::Signal>>& signals, lumber::Logger& log)
      : log_(log), phase_([this](const platform::StopSignal&) { EndAtOnce(); }) {
    if (signals->TryRecv()) EndAtOnce();
  }
  StopsWhileEnding(const StopsWhileEnding&) = delete;
  StopsWhileEnding& operator=(const StopsWhileEnding&) = delete;

 private:
  // As the forced end of the entry: the files the run's owners would remove
  // go here; what the run started is stopped by the process keeper.
  void EndAtOnce() {
    log_.Errorf("%s", kStoppedWhileEnding.Text());
    log_.Sync();
    core::RemoveFilesLeftByForcedEnd();
    std::fflush(nullptr);
    std::_Exit(1);
  }

  lumber::Logger& log_;
  platform::StopPhase phase_;  // last: its end waits for an action that runs
};

// Tasks that outlived the run's end still use what the handler holds (its
// contexts, loggers, managers): the process ends here, before any of it is
// destroyed, as the entry ends it after a command that gave up on tasks.
[[noreturn]] void EndWithTasksGivenUp(const errs::error& err) {
  core::NoteTasksGivenUp();
  if (err) secrets::PrintStderr("Error: " + err.Text() + "\n");
  core::RemoveFilesLeftByForcedEnd();
  std::fflush(nullptr);
  std::_Exit(ExitCode(err));
}

}  // namespace

errs::error RunAndWait(JobRun& run, core::TaskGroup& tasks, bool& outlived) {
  outlived = false;
  // One slot: an error that Start returns after an interrupt, when nobody reads
  // here any more, must not keep the Start task from leaving the run group.
  auto errors = core::MakeChannel<errs::error>(1);
  auto all_done = core::MakeChannel<bool>(0);
  auto run_group = std::make_shared<core::WaitGroup>();

  run_group->Add(1);
  // The run's own task goes last: when a task before it is refused a thread,
  // no job can exist yet, and the run ends with the tasks started so far.
  auto refused = [&](const errs::error& err) {
    run.cancel();
    run.logger->Errorf("%s", err.Text());
    return err;
  };
  if (run.track_stages) {
    if (auto err = tasks.Go(
            [track = run.track_stages, ctx = run.ctx, logger = run.logger, run_group](const core::Context&) {
              errs::error err = track(ctx, *run_group);
              if (err && !errs::Is(err, core::ErrCanceled)) {
                logger->Errorf("Unable to track stage progress. %s", err.Text());
              }
              return errs::error();
            },
            "the stage tracking")) {
      return refused(err);
    }
  }
  if (auto err = tasks.Go(
          [all_done, run_group, logger = run.logger](const core::Context&) {
            run_group->Wait();
            logger->Debugf("All tasks have finished");
            all_done->Close();
            return errs::error();
          },
          "the run's wait")) {
    return refused(err);
  }
  if (auto err = tasks.Go(
          [start = run.start, errors, run_group](const core::Context&) -> errs::error {
            if (auto err = start()) errors->TrySend(err);
            run_group->Done();
            return nullptr;
          },
          "the job run")) {
    run_group->Done();
    return refused(err);
  }

  errs::error result;
  enum { kError, kAllDone, kSignal } what = kAllDone;
  core::Select({core::OnRecv(*errors,
                             [&](std::optional<errs::error> e) {
                               what = kError;
                               if (e) result = *e;
                             }),
                core::OnRecv(*all_done, [&](std::optional<bool>) { what = kAllDone; }),
                core::OnRecv(*run.signals, [&](std::optional<platform::Signal>) { what = kSignal; })});
  switch (what) {
    case kError:
      run.cancel();
      run.logger->Debugf("Exiting application due to error %v", result);
      return result;
    case kAllDone:
      return nullptr;
    case kSignal:
      break;
  }
  // The signal may have stopped the reader of our console too (the hangup of
  // a closed terminal, Ctrl-C on a pipeline into tee): the wind-down must not
  // die on its first line.
  platform::IgnoreBrokenPipes();
  return WindDown(run, *all_done, outlived);
}

void LoadDotEnv() {
  auto vars = secretsmanager::ReadDotEnvFile(".env");
  if (!vars) return;
  static const char* const kNeverFromFile[] = {"CDR_ACCEPT_INSECURE", "BRS_INSECURE", "CINDRAL_TEST_SERVICE_URL",
                                                 "CINDRAL_TEST_CA_FILE"};
  std::vector<std::string> skipped;
  for (const auto& [name, value] : *vars) {
    if (std::find(std::begin(kNeverFromFile), std::end(kNeverFromFile), name) != std::end(kNeverFromFile)) {
      skipped.push_back(name);
      continue;
    }
    platform::Setenv(name, value, /*overwrite=*/false);
  }
  lumber::StdLogf("Info: .env file found!\n");
  for (const auto& name : skipped) {
    lumber::StdLogf("Warning: %s in .env was skipped: it may only be set in the environment itself\n", name);
  }
}

errs::error Run(const config::Flags& flags) {
  // Everything the run's tasks use lives here, shared with them, so a task that
  // outlives the handler never sees a destroyed settings record or logger.
  struct State {
    config::Config cfg;
    lumber::LoggerPtr logger;
    std::unique_ptr<configmanager::ConfigManager> configManager;
    std::unique_ptr<terminal::TerminalHelper> th;
    std::unique_ptr<core::Pipeline> pipeline;
    core::CancelFunc tunnelCancel;
  };
  auto st = std::make_shared<State>();

  // 1. The run context, with the process's trace identifier, inside the
  // command's own context, which outlives the run for the work that must not
  // stop with it (the job-created event, the git facts).
  auto [lifetime, endLifetime] = core::WithCancel(core::WithValue(core::Background(), std::string(core::kTraceIDKey),
                                                                  utils::TraceID()));
  auto [ctx, cancel] = core::WithCancel(lifetime);
  struct CancelAtEnd {
    std::shared_ptr<State> st;
    core::CancelFunc cancel;
    core::CancelFunc endLifetime;
    // Also before the pipeline's end, which joins tasks that run on these.
    void Now() {
      if (st->tunnelCancel) st->tunnelCancel();
      cancel();
      endLifetime();
    }
    ~CancelAtEnd() { Now(); }
  } cancelAtEnd{st, cancel, endLifetime};

  // 2-7. Environment file, settings, loggers.
  LoadDotEnv();
  auto cfg = LoadCommandSettings(flags);
  if (!cfg) return cfg.error();
  st->cfg = std::move(*cfg);
  config::Config& c = st->cfg;
  if (!c.LogFile.empty()) {
    c.LogConfig.FileLocation = yamlconfigmanager::JoinPath(c.LogFile, gofmt::Sprintf("%s.log", "cindral"));
  }
  config::CurrentEnv = c.Env;
  auto facadeLogger = logcore::NewLogger({logcore::WithConsoleLevel("debug")});
  auto logger = NewCommandLogger(c, c.Verbose);
  if (!logger) return logger.error();
  st->logger = *logger;
  lumber::Logger& log = *st->logger;
  const SyncAtEnd syncAtEnd(log);

  // 8-10. Credentials, the pipeline, the organisation's host configuration.
  auto validator = globalconfigvalidator::NewGlobalConfigValidator(&c, &log);
  if (auto err = validator.ValidateFlags(ctx)) {
    log.Errorf("%s", err.Text());
    return err;
  }
  st->pipeline = core::NewPipeline(ctx, cancel, &c, &log);
  core::Pipeline& p = *st->pipeline;
  p.Lifetime = lifetime;
  p.KelvoManager = std::make_shared<kelvomanager::KelvoManager>(&c, &log, lifetime);
  st->configManager = configmanager::NewConfigManager(&c, &log);
  if (auto err = st->configManager->Update()) {
    log.Errorf("Error while updating host configuration: %v", err);
    return err;
  }
  p.ConfigManager = st->configManager.get();

  // The components, in a fixed order. The job-file manager comes after the
  // host configuration so the OS aliases are read from the organisation's hosts.
  st->th = std::make_unique<terminal::TerminalHelper>(terminal::NewTerminalHelper(&log));
  p.Th = st->th.get();
  p.CapabilitiesManager = capabilitiesmanager::NewCapabilitiesManager(c, &log, p.Th);
  auto secrets = secretsmanager::NewSecretsManager(c);
  p.SecretsManager = secrets;
  p.BriselYamlConfigManager = yamlconfigmanager::NewYamlConfigManager(c, &log, p.Th, p.CapabilitiesManager, secrets);
  p.DispatcherManager = dispatchermanager::NewDispatcherManager(&c, &log);
  p.ArchiveManager = archivemanager::NewArchiveManager(&log, &c, httpclient::GetRetriableClient(std::chrono::seconds(300)));
  p.ReceptionManager = receptionmanager::NewReceptionManager(&c, &log, p.Th);
  // The tunnel manager's own context: its end, when the handler returns,
  // kills the tunnel processes still running.
  auto [tunnelCtx, tunnelCancel] = core::WithCancel(core::Background());
  st->tunnelCancel = tunnelCancel;
  p.TunnelManager = tunnelmanager::NewTunnelManager(tunnelCtx, &c, &log);
  p.JobManager = jobmanager::GetJobManager(&c, &log, p.Th);
  p.StageManager = taskstagemanager::GetStageManager(&c, &log, p.Th, p.JobManager,
                                                     jobmanager::NewJobSummaryManager(&log, p.Th, &c));
  p.APIServer = apiserver::NewAPIServer(&c, &log, p.Job, p.StageManager);
  auto vantler = vantlermanager::NewVantlerManager(c, &log, p.Th);
  p.VantlerManager = vantler;
  p.FileValidator = filevalidator::NewFileValidatorManager(c, &log, vantler);
  auto artefactsTarget = c.GetTargetDirectory();
  p.ArtifactsManager =
      artifactsmanager::NewArtifactsManager(&log, &c, artefactsTarget ? *artefactsTarget : std::string());
  p.TestDiscover = testdiscoverer::NewTestDiscoverer(&c, &log, p.Th);
  p.ReportManager = reportmanager::NewReportManager(&c, &log);
  p.Framework = frameworks::NewFrameWork(&c, &log, assetmanager::NewAssetManager(&c, &log));
  p.GitInfoManager = gitclient::NewGitInfoManager(&c, &log, p.Th, storage::NewStorageClient);
  p.NetworkScanner = networkscanner::NewNetworkScanner(&c, p.Th, &log);
  p.NewToscaBuilder = tosca::NewToscaBuilderFactory();
  p.EventManager = events::NewEventManager(&c, &log);
  auto targetDir = c.GetTargetDirectory();
  p.DataJSONManager = datajsonmanager::NewDataJSONManager(&log, targetDir ? *targetDir : std::string(), &c);
  p.ErrorMappingManager =
      errormapping::ErrorMappingManager(facadeLogger, global::Lookup(global::TovaldBaseURL(), c.Env));
  p.ProjectManager = projectmanager::NewProjectManager(&c, &log, p.ErrorMappingManager);

  // The tasks and the wait.
  auto records = core::MakeChannel<models::BriselYamlConfig*>(1);
  auto summaries = core::MakeChannel<std::shared_ptr<const jobmanager::model::JobDetailedSummary>>(1);
  auto done = core::MakeChannel<bool>(1);
  // Taken from before the tasks start, so an early Ctrl-C still winds down in
  // order (until then a stop ends the process at once: nothing is started
  // yet). A closed terminal (the hangup) winds the run down as the terminate
  // signal does: the job aborted, its local commands stopped, its files
  // removed. Two slots: a second stop that comes before the first is read
  // still ends the wind-down at once.
  auto stops = core::MakeChannel<platform::Signal>(2);
  std::optional<platform::StopPhase> runPhase(std::in_place, platform::SendTo(stops));
  JobRun run;
  run.ctx = ctx;
  run.cancel = cancel;
  run.logger = &log;
  run.start = [st, records, summaries, done] { return st->pipeline->Start(records, summaries, done); };
  if (!c.NoTrackJob && !c.Scan) {
    run.track_stages = [st, records, summaries, done](const core::Context& rctx, core::WaitGroup& group) {
      return st->pipeline->StageManager->TrackTaskStage(rctx, group, records, summaries, done);
    };
  }
  run.job_id = [job = p.Job] { return job->Get(); };
  run.stop_creation = [job = p.Job] { return job->StopCreation(); };
  run.lifetime = lifetime;
  run.keep_alive = st;
  run.jobs = p.JobManager.get();
  run.signals = stops;

  bool outlived = false;
  errs::error err = RunAndWait(run, ProcessTasks(), outlived);
  const StopsWhileEnding ending(run.signals, log);
  runPhase.reset();
  if (outlived) EndWithTasksGivenUp(err);
  cancel();
  ProcessTasks().Wait();
  // The git facts are no task of the run: a run that ended quickly
  // (--no-track), or was stopped, gives them a bounded time, then stops them.
  if (!p.StopGitFacts(httpclient::Scaled(kGitFactsWait))) {
    log.Debugf("the git facts upload has not ended; it is stopped");
    if (!p.WaitForGitFacts(kGitFactsStopped)) {
      // Nothing joins a task that may never end: the state stays with a
      // task of the process, which ends without waiting for it.
      log.Debugf("the git facts did not end when stopped; they are given up");
      if (ProcessTasks().Go(
              [st](const core::Context&) {
                while (!st->pipeline->WaitForGitFacts(std::chrono::hours(1))) {
                }
                return errs::error();
              },
              "the git facts")) {
        // No task to keep it: the state is left to the end of the process.
        new std::shared_ptr<State>(st);
      }
      EndWithTasksGivenUp(err);
    }
  }
  // Within the watch above: the pipeline's end joins its tasks.
  cancelAtEnd.Now();
  st->pipeline.reset();
  return err;
}

}  // namespace cindral::cmd
