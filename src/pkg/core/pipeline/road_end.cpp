// The second half of the job road: from the created job to the run's result.
// Background tasks (event stream, uploads, tunnels) start here, the payload
// and the job file go up, the job is dispatched and tracked, and the results
// come down.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/gitclient/gitclient.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/kelvomanager/kelvomanager.h"
#include "pkg/lumber/logger.h"
#include "pkg/secretsmanager/secretsmanager.h"
#include "pkg/utils/on_leave.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "shared/errormapping.h"

namespace cindral::core {
namespace {

using receptionmanager::ReceptionResponse;

// Archives above this size are refused by the service.
constexpr std::int64_t kMaxArchiveBytes = 2'500'000'000;
// A short pause before each artifact download.
constexpr std::chrono::milliseconds kDownloadPause{10};
constexpr std::string_view kSecretFileFeature = "job-secret-file";

// Final job statuses for which artifacts exist to download.
bool ArtifactsExpected(const std::string& status) {
  static constexpr std::array<std::string_view, 9> kStatuses = {
      "error", "failed", "passed", "aborted", "ignored", "skipped", "stopped", "timeout", "completed"};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

// Final job statuses for which a report exists to download.
bool ReportExpected(const std::string& status) {
  static constexpr std::array<std::string_view, 6> kStatuses = {"failed",  "passed",  "ignored",
                                                                "skipped", "timeout", "completed"};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

// The project archive goes with the job unless the service fetches the code
// itself or the job runs on a shared real device that keeps no project.
bool SendsArchive(const models::BriselYamlConfig& cfg) {
  if (cfg.InstaMode || cfg.OVMXMode) return false;
  const auto& platform = cfg.SourcePayload.Platform;
  if (platform == "git" || platform == "projectLink") return false;
  if (platform == "realDevice") {
    const auto& args = cfg.Framework.Args;
    return args && (args->PreservedDevice || args->PrivateCloud);
  }
  return true;
}

}  // namespace

std::vector<std::string> Pipeline::getTunnelArgs(const yaml::AnyMap& tunnel_opts) {
  std::vector<std::string> out;
  auto it = tunnel_opts.find("args");
  if (it == tunnel_opts.end()) return out;
  const yaml::Any::Array* list = it->second.AsArray();
  if (!list) return out;
  for (const auto& item : *list) {
    if (const bool* b = item.AsBool()) {
      out.emplace_back(*b ? "true" : "false");
    } else if (const std::string* text = item.AsString()) {
      out.push_back(*text);
    } else if (const std::int64_t* n = item.AsInt()) {
      out.push_back(std::to_string(*n));
    } else {
      Logger->Warnf("Invalid tunnel args: %v. Ignoring this", it->second);
    }
  }
  return out;
}

errs::Result<std::string> Pipeline::createArchive(const std::string& name, const std::string& job_file,
                                                  models::BriselYamlConfig& cfg, const ReceptionResponse& reception) {
  const auto kind = reception.DifferentialUpload ? models::DifferentialUploadType::kDifferential
                                                 : models::DifferentialUploadType::kNone;
  auto built = ArchiveManager->Archive(Ctx, name, job_file, cfg, Cfg->TargetPath, reception.ProjectDetails, kind);
  if (built || !errs::Is(built.error(), errs::ErrDiffExceeded)) return built;
  Logger->Debugf("Differential upload failed, uploading full payload");
  if (!cfg.DifferentialUpload) cfg.DifferentialUpload.emplace();
  cfg.DifferentialUpload->ForcedDisabled = true;
  return ArchiveManager->Archive(Ctx, name, job_file, cfg, Cfg->TargetPath, reception.ProjectDetails,
                                 models::DifferentialUploadType::kFullAfterFailure);
}

void Pipeline::tunnelTask(const std::shared_ptr<models::BriselYamlConfig>& record, std::shared_ptr<ReadyChannel> ready,
                          const std::shared_ptr<Channel<errs::error>>& errors) {
  models::BriselYamlConfig& cfg = *record;
  const bool plainTunnel = cfg.Tunnel.Type == "bool" && cfg.Tunnel.GetBoolValue();
  if (!plainTunnel && cfg.TunnelNames.empty()) {
    ready->Close();
    return;
  }
  const std::string on = Th ? Th->Colored(Th->Bold(Th->Colored("Tunnel: ON", 30)), 102) : "Tunnel: ON";
  Logger->Infof("%s", on);

  if (Cfg->NoTrackJob && plainTunnel) {
    Logger->Errorf("%s", errs::ErrTunnelNoTrack.Text());
    Logger->Infof("Aborting job: %s", Job->Get());
    if (auto err = JobManager->AbortJob(Ctx, Job->Get())) Logger->Errorf("error in aborting job: %v", err);
    exitApplication();
    // The job was aborted: the run must not end as a success.
    errors->TrySend(errs::ErrTunnelNoTrack);
    return;
  }

  const std::vector<std::string> names = cfg.GetTunnelNames();
  const int count = cfg.GetTunnelCount(cfg.GetTestsPerTunnel());
  cfg.Tunnel.SetValue(false);

  auto refuse = [&](const errs::error& err) {
    Logger->Debugf("Aborting job!");
    abortJobQuietly();
    exitApplication();
    errors->TrySend(err);
  };

  if (!cfg.TunnelNames.empty()) {
    // The user runs the named tunnel; it only has to exist.
    if (auto err = TunnelManager->ValidateTunnelNames(names, cfg)) {
      Logger->ErrorPrettyf(err, "Error validating tunnel data");
      refuse(err);
      return;
    }
    ready->Close();
    return;
  }

  cfg.TunnelNames = names;
  Logger->Infof("Starting %d tunnels instances", count);
  if (auto err = TunnelManager->DownloadBinary(Ctx)) {
    if (errs::ErrTextFileBusy(err)) {
      Logger->ErrorPrettyf(err, "Tunnel binary is already running. Please stop it first");
      exitApplication();
    }
    Logger->ErrorPrettyf(err, "Unable to download tunnel binary");
    refuse(err);
    return;
  }

  auto started = spawnCounted("the tunnels", [this, record, ready, errors, count, name = names.front()] {
    auto args = getTunnelArgs(record->TunnelOpts);
    if (auto err = TunnelManager->StartTunnelInstances(Ctx, count, name, args, ready)) {
      Logger->Debugf("Aborting job!");
      abortJobQuietly();
      errors->TrySend(err);
    }
  });
  if (started) {
    Logger->ErrorPrettyf(started, "Unable to start tunnel instances");
    refuse(started);
    return;
  }
  Logger->Debugf("Waiting for tunnels to start");
  Logger->Infof("Tunnel started successfully");
}

errs::error Pipeline::uploadPayload(models::BriselYamlConfig& cfg, const ReceptionResponse& reception, bool preserve,
                                    bool& secrets_written) {
  const bool givenZip = !Cfg->UseZip.empty();
  std::string archive;
  // An archive built here and not asked to be kept leaves with the road,
  // whichever way it leaves: a refused size, a failed upload, an interrupt.
  bool removeArchive = false;
  utils::OnLeave remove([&] {
    if (!removeArchive) return;
    if (auto err = ArchiveManager->DeleteArchive(archive)) Logger->Debugf("%v", err);
  });
  if (givenZip) {
    // 29.1
    archive = Cfg->UseZip;
    Logger->Debugf("Zip location provided: %s\n", archive);
  } else {
    // 29.2
    auto content = BriselYamlConfigManager->GetYamlContent(Ctx, cfg);
    if (!content) {
      Logger->Errorf("%s - Error while generating intermediate .%s.yaml file.", content.error(), "cindral");
      exitApplication();
      return content.error();
    }
    // 29.3
    if (!Cfg->SecretsFile.empty() && featureflags::IsEnabled(kSecretFileFeature)) {
      // Set before the attempt: a half-written file is removed too.
      secrets_written = true;
      if (auto err = SecretsManager->PrepareEncryptedSecretsFile(Job->Get(), Cfg->SecretsFile, Cfg->User, Cfg->Key,
                                                                 JobManager->GetOrgID(), Logger)) {
        Logger->Errorf("error occurred while setting secrets %v", err);
        return err;
      }
    }
    // 29.4
    terminal::ScopedSpinner spinner(Th, "Creating archive: ", Cfg->Verbose);
    auto built = createArchive(ArchiveManager->GetCindralZipPrefix() + Job->Get(), *content, cfg, reception);
    if (!built) {
      spinner.Stop(built.error().Text() + "\n" + std::string(errs::kSpacer) + "Error while preparing code archive");
      exitApplication();
      return built.error();
    }
    archive = *built;
    // Until now the archive goes with a forced end too; a kept one stays.
    removeArchive = !preserve;
    if (preserve) ArchiveManager->KeepArchive(archive);
    // 29.5
    std::error_code ec;
    const auto size = std::filesystem::file_size(archive, ec);
    if (ec) {
      errs::error err = errs::New(ec.message());
      Logger->Errorf("Error in finding archive: %s\n", err);
      spinner.Stop("");
      exitApplication();
      return err;
    }
    const auto bytes = static_cast<std::int64_t>(size);
    Logger->Debugf("Zip file size: %+v", utils::ByteCountSI(bytes));
    if (bytes > kMaxArchiveBytes) {
      auto refusal = errs::ErrZipUpl(gofmt::Sprintf("zip file size exceeded %+v", utils::ByteCountSI(kMaxArchiveBytes)));
      spinner.Stop(refusal.Text() + "\n" + std::string(errs::kSpacer) + "Error while preparing code archive");
      exitApplication();
      return errs::ErrZipSizeExceeded;
    }
    spinner.Stop(gofmt::Sprintf("Payload successfully created: %+v\n", utils::ByteCountSI(bytes)));
    Logger->Debugf("Archive location: %s\n", archive);
  }

  // 29.6
  {
    terminal::ScopedSpinner spinner(Th, "Uploading Payload: ", Cfg->Verbose);
    if (auto err = ReceptionManager->UploadJobPayloadAndYaml(Ctx, reception, archive, cfg)) {
      spinner.Stop(spinner.Failure(gofmt::Sprintf("Failed uploading the Job payload, with error: %s\n\n", err)));
      exitApplication();
      return err;
    }
    spinner.Stop(spinner.Success("Job payload uploaded successfully\n\n"));
  }

  // 29.7
  if (preserve || givenZip) {
    Logger->Infof("Preserving the code archive: %s", archive);
    return nullptr;
  }
  removeArchive = false;
  if (auto err = ArchiveManager->DeleteArchive(archive)) {
    Logger->Errorf("%s - Error while deleting code archive.", err);
    JobManager->PrintJobLink(Job->Get(), cfg.TestType);
    exitApplication();
    return err;
  }
  Logger->Debugf("Successfully deleted code archive: %s\n", archive);
  return nullptr;
}

errs::error Pipeline::trackJob(models::BriselYamlConfig& cfg, const std::shared_ptr<JobRecordChannel>& records,
                               const std::shared_ptr<SummaryChannel>& summaries, errs::error& result) {
  // 35.1
  if (records) records->Send(Ctx, &cfg);
  // 35.2
  auto tracked = JobManager->Track(Ctx, Job->Get(), summaries, cfg);
  if (!tracked) {
    Logger->Debugf("%s - Unable to fetch job details.", tracked.error());
    exitApplication();
    return tracked.error();
  }
  // 35.3
  UpdatedJob = std::move(*tracked);
  if (UpdatedJob.Status == "aborted" || UpdatedJob.Status == "timeout") result = errs::ErrJobAborted;

  // The failed and errored tasks are read from the final record. When it
  // could not be read the tasks are unknown: a job that ended failed is told
  // as that, not as one that ran no task, and the downloads still follow.
  if (UpdatedJob.TasksUnknown) {
    if (UpdatedJob.Status == "failed" || UpdatedJob.Status == "orvik_error") {
      result = errs::New(gofmt::Sprintf("Job %s ended %s; its tasks are unknown, as its final record could not be read.",
                                        UpdatedJob.ID.empty() ? Job->Get() : UpdatedJob.ID, UpdatedJob.Status));
    }
    return nullptr;
  }
  auto remarkOf = [](const jobmanager::model::TaskInfo& info, std::size_t i) {
    return i < info.RemarkTask.size() ? info.RemarkTask[i] : std::string();
  };
  // 35.4
  auto failed = JobManager->GetFailedTasks(UpdatedJob);
  if (!failed) {
    Logger->Debugf("%s", failed.error());
    exitApplication();
    return failed.error();
  }
  if (!failed->Tasks.empty()) {
    result = errs::ErrFailedTasks;
    for (std::size_t i = 0; i < failed->Tasks.size(); ++i) {
      Logger->Infof("taskId:%s has failed with remark: %s\n", failed->Tasks[i], remarkOf(*failed, i));
    }
  }
  // 35.5
  auto errored = JobManager->GetOrvikErrorTasks(UpdatedJob);
  if (!errored) {
    Logger->Debugf("%s", errored.error());
    exitApplication();
    return errored.error();
  }
  if (!errored->Tasks.empty()) {
    result = errs::ErrOrvikErrorFound;
    auto mapped = ErrorMappingManager->GetErrorMapping(Ctx, Cfg->User, Cfg->Key, "", 503, "Orvik error found.");
    if (global::ShowApplicationErrorMessage) {
      result = errs::error(std::make_shared<errormapping::AppErrorMapping>(mapped.Mapping));
    }
    for (std::size_t i = 0; i < errored->Tasks.size(); ++i) {
      Logger->Infof("taskID:%s has errored with remark: %s\n", errored->Tasks[i], remarkOf(*errored, i));
    }
  }
  return nullptr;
}

void Pipeline::downloadResults(models::BriselYamlConfig& cfg) {
  const std::string& status = UpdatedJob.Status;
  const bool declaresArtifacts = !cfg.Upload.empty() || !cfg.UploadArtefacts.empty();
  // 36
  if (Cfg->DownloadArtifacts && ArtifactsExpected(status) &&
      (declaresArtifacts || (cfg.Framework.Args && cfg.Framework.Args->Artifacts))) {
    std::this_thread::sleep_for(kDownloadPause);
    Logger->Infof("Downloading artifacts...");
    terminal::ScopedSpinner spinner(Th, "Downloading artifacts: ", Cfg->Verbose);
    errs::error err = cfg.IsPointOne() || cfg.IsPointTwo()
                          ? ArtifactsManager->DownloadArtifactsStaticVersion(Ctx, UpdatedJob, cfg)
                          : ArtifactsManager->DownloadArtifacts(Ctx, UpdatedJob, cfg);
    if (err) {
      // The spinner's line shows only on a terminal: the failure is also an
      // error line, so a run in CI says which artefacts it did not bring.
      const std::string text = gofmt::Sprintf("%s - Error in downloading the job artifacts.", err);
      Logger->Errorf("%s", text);
      spinner.Stop(spinner.Failure(text));
    } else {
      spinner.Stop(spinner.Success("Job artifacts downloaded successfully\n"));
    }
  }
  // 37
  if (cfg.Report && Cfg->DownloadReports && ReportExpected(status)) {
    if (auto err = ReportManager->DownloadReport(Ctx, UpdatedJob, cfg)) {
      Logger->Errorf("%s - Error in downloading the job report.", err);
    } else {
      Logger->Infof("Job report downloaded successfully");
    }
  }
  // 38
  if (Cfg->DownloadArtifactsZip && ArtifactsExpected(status) && declaresArtifacts) {
    std::this_thread::sleep_for(kDownloadPause);
    Logger->Infof("Downloading artifacts zip...");
    terminal::ScopedSpinner spinner(Th, "Downloading artifacts: ", Cfg->Verbose);
    if (auto err = ArtifactsManager->DownloadArtifactsZip(Ctx, UpdatedJob.ID)) {
      const std::string text = gofmt::Sprintf("%s - Error in downloading the job artifacts zip.", err);
      Logger->Errorf("%s", text);
      spinner.Stop(spinner.Failure(text));
    } else {
      Logger->Infof("Job artifacts zip downloaded successfully");
      spinner.Stop(spinner.Success("Job artifacts zip downloaded successfully"));
    }
  }
}

errs::error Pipeline::finishRoad(const std::shared_ptr<models::BriselYamlConfig>& record,
                                 const ReceptionResponse& reception,
                                 const std::shared_ptr<Channel<errs::error>>& errors,
                                 const std::shared_ptr<JobRecordChannel>& records,
                                 const std::shared_ptr<SummaryChannel>& summaries,
                                 const std::shared_ptr<DoneChannel>& done, bool preserve) {
  models::BriselYamlConfig& cfg = *record;
  const std::string jobID = Job->Get();

  // 21. Version "0.3": the runners post their test lists to the local API.
  Job->SetTotalTests(cfg.TotalDiscoveredTests());
  if (cfg.IsPointThree()) {
    if (cfg.Framework.DefaultReports && !cfg.Report) cfg.Report = true;
    if (auto err = APIServer->CheckFreeAPIPort()) {
      Logger->ErrorPrettyf(err, "Error while starting api server");
      exitApplication();
      return err;
    }
    // Nobody reads this one: unbounded, so no post waits for a reader.
    if (auto err = startAPITask(record, MakeChannel<models::DiscoveryRequest>(kUnbounded), errors)) {
      Logger->ErrorPrettyf(err, "Error while starting api server");
      return endForRefusedTask(err);
    }
    if (cfg.TestDiscoveryResultV3.empty()) {
      exitApplication();
      return errs::New(" No tests found in discovery results object");
    }
  }

  // 22. The event stream filters by the job, so the record knows it first.
  cfg.JobID = jobID;
  if (global::UseSSETracking) {
    auto started = spawnCounted("the event stream", [this, record] {
      if (auto err = EventManager->StartEventManager(Ctx, *record)) {
        Logger->Errorf("%s - Unable to follow the job's events.", err);
        failForRefusedTask(err);
      }
      EventManager->StopEventManager();
    });
    if (started) {
      Logger->Errorf("%s - Unable to follow the job's events.", started);
      return endForRefusedTask(started);
    }
  }

  // 23.
  if (Cfg->Remote && !reception.AnalyzeResultSasLink.empty()) {
    auto started = spawnCounted("the analyzer results' upload", [this, link = reception.AnalyzeResultSasLink,
                                                                   storage = reception.StorageType] {
      if (auto err = ReceptionManager->UploadAnalyzerResults(Ctx, std::string(global::AnalyzeResultFile), link,
                                                             storage)) {
        Logger->Debugf("unable to upload analyzer results: %v", err);
      }
    });
    // As a failed upload: the job goes on without them.
    if (started) Logger->Errorf("unable to upload analyzer results: %v", started);
  }

  // 24. The event's request lives on the command's context, not the run's.
  if (!KelvoManager) KelvoManager = std::make_shared<kelvomanager::KelvoManager>(Cfg, Logger, Lifetime);
  if (auto err = spawnCounted("the job-created event", [this, sender = KelvoManager, jobID] {
        sender->SendKelvoEvent(Ctx, kelvomanager::JobCreatedEvent(Cfg->User, jobID));
      })) {
    Logger->Errorf("unable to send the job-created event: %v", err);
  }

  // 25.
  Logger->Debugf("Job ID: %s", jobID);
  if (!cfg.TriggerSource.empty()) {
    Logger->Debugf("User - %s, triggered job with ID %s from %s", Cfg->User, jobID, cfg.TriggerSource);
  }
  if (!cfg.TestType.empty()) {
    Logger->Debugf("User has provided %s as test type for the job with ID %s", cfg.TestType, jobID);
  }

  // 26. Not bound to the run: the facts are stored even when the run ends
  // first, as the command gives them a bounded time (StopGitFacts) before it
  // ends their context. git runs on that context too, so a git that never
  // returns (a credential prompt, a lock) is stopped with it.
  if (cfg.CollectLocalGitData && cfg.SourcePayload.Link.empty()) {
    auto [factsCtx, stopFacts] = WithCancel(Lifetime);
    {
      std::lock_guard lock(gitFactsMu_);
      stopGitFacts_ = stopFacts;
    }
    gitFacts_.Add(1);
    auto started = spawn("the git facts", [this, factsCtx, jobID, link = reception.GitDiff,
                                           storage = reception.StorageType] {
      DoneOnExit leave(gitFacts_);
      auto facts = gitclient::Summary(factsCtx, *Cfg, Logger);
      if (link.empty() || !facts) return;
      if (auto err = GitInfoManager->UploadGitInfo(factsCtx, jobID, *facts, link, storage)) {
        Logger->Debugf("error in saving git_info on Cindral systems: %+v", err);
      }
    });
    if (started) {
      gitFacts_.Done();
      Logger->Errorf("error in saving git_info on Cindral systems: %v", started);
    }
  }

  // 27. Tunnels, then the wait for them.
  auto ready = MakeChannel<bool>(0);
  if (auto err = spawn("the tunnel set-up", [this, record, ready, errors] { tunnelTask(record, ready, errors); })) {
    Logger->Errorf("%s", errs::ErrTnlInt(err.Text()).Text());
    return endForRefusedTask(err);
  }
  {
    errs::error failure;
    bool failed = false;
    Select({OnRecv(*ready, [](std::optional<bool>) {}), OnRecv(*errors, [&](std::optional<errs::error> e) {
              failed = true;
              if (e) failure = *e;
            })});
    if (failed) {
      if (failure) Logger->Errorf("%s", errs::ErrTnlInt(failure.Text()).Text());
      return failure;
    }
  }

  // The encrypted secrets file never outlives the road.
  bool secretsWritten = false;
  utils::OnLeave removeSecrets([&] {
    if (secretsWritten) SecretsManager->RemoveSecretsFile(Logger);
  });

  // 28-30.
  if (SendsArchive(cfg)) {
    if (auto err = uploadPayload(cfg, reception, preserve, secretsWritten)) return err;
  } else {
    terminal::ScopedSpinner spinner(Th, "Uploading Config: ", Cfg->Verbose);
    if (auto err = ReceptionManager->UploadYaml(Ctx, reception.Config, reception.CucumberContext,
                                                reception.StorageType, cfg)) {
      spinner.Stop(spinner.Failure(gofmt::Sprintf("Failed uploading the Job config, with error: %s\n\n", err)));
      exitApplication();
      return err;
    }
    if (Ctx.Done()) {
      spinner.Stop(spinner.Failure("Aborting job because of context cancel request\n\n"));
      return Ctx.Err();
    }
    spinner.Stop(spinner.Success("Job config uploaded successfully\n\n"));
  }

  // 31. Its outcome does not matter to the run.
  if (!reception.RawYamlSASLink.empty()) {
    (void)ReceptionManager->UploadRawYamlFile(Ctx, reception.RawYamlSASLink,
                                              BriselYamlConfigManager->GetYamlFilePath(), jobID,
                                              reception.StorageType, cfg);
  }

  // 32.
  if (!Cfg->SecretsFile.empty()) {
    if (auto err = SecretsManager->SetSecretsFromFile(jobID, Cfg->SecretsFile, Cfg->Env, Cfg->User, Cfg->Key,
                                                      JobManager->GetOrgID(), Logger)) {
      Logger->Errorf("error occurred while setting secrets %v", err);
      return err;
    }
    if (featureflags::IsEnabled(kSecretFileFeature)) {
      SecretsManager->RemoveSecretsFile(Logger);
      secretsWritten = false;
    }
  }

  // 33.
  if (auto err = DispatcherManager->DispatchJob(Ctx, cfg, reception.BlobName)) {
    const errs::Err* coded = errs::AsErr(err);
    // A dispatch cut short by the end of the run is told as the abort it is.
    if (errs::Is(err, ErrCanceled) && Ctx.Done()) {
      Logger->Errorf("\nJob aborted\n");
    } else if (!coded) {
      Logger->Errorf("%s Unable to dispatch job.", err);
    } else {
      Logger->Errorf("%s", err);
    }
    exitApplication();
    return err;
  }

  // 34. From here every way out shows where the job is.
  utils::OnLeave jobLink([this, jobID, testType = cfg.TestType] { JobManager->PrintJobLink(jobID, testType); });

  // 35.
  errs::error result;
  if (Cfg->NoTrackJob) {
    Logger->Debugf("Job progress won't be tracked as no-track flag is set true");
  } else if (auto err = trackJob(cfg, records, summaries, result)) {
    return err;
  }

  // 36-38.
  downloadResults(cfg);

  // 39.
  if (utils::ToLower(cfg.GlobalPost.Mode) == "local" && !cfg.GlobalPost.Post.Commands.empty() && !Cfg->NoTrackJob) {
    Logger->Infof("Running afterAll Commands");
    runCommands(cfg.GlobalPost.Post.Commands);
  }

  // 40. The stage tracker has shown and saved the summary (or the run was stopped).
  if (!Cfg->NoTrackJob && done) done->Recv(Ctx);
  // Stage logs asked for often come late: a run that got here waits for the
  // downloads it started, each within its own attempts; an interrupt ends them.
  if (StageManager) StageManager->WaitForStageLogs(Ctx);

  // 41. A failure still waiting on the error channel wins over the result.
  exitApplication();
  errs::error pending;
  bool gotPending = false;
  Select({OnRecv(*errors,
                 [&](std::optional<errs::error> e) {
                   gotPending = true;
                   if (e) pending = *e;
                 })},
         &Ctx);
  if (gotPending) {
    if (pending) Logger->Errorf("%s", errs::ErrTnlInt(pending.Text()).Text());
    Logger->Errorf("%s", errs::ErrTunnelAbort.Text());
    exitApplication();
    return pending;
  }
  Logger->Debugf("Context canceled");
  Logger->Infof("%s", Th ? Th->Colored("Stopping pipeline gracefully", 2) : std::string("Stopping pipeline gracefully"));
  if (result) Logger->Errorf("Exiting with error: %v", result);
  return result;
}

}  // namespace cindral::core
