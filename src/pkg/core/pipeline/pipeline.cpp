#include "pkg/core/pipeline/pipeline.h"

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/thread.h"
#include "pkg/datajsonmanager/datajsonmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/gofmt/gofmt.h"
#include "shared/errormapping.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "pkg/global/global.h"
#include "platform/shell.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/environment.h"

namespace cindral::core {
namespace {

constexpr std::chrono::seconds kEndStepWait{30};
// The abort of a job whose road was cut short for want of a thread, as a
// stopped run's: not scaled, it bounds a real request.
constexpr std::chrono::seconds kRefusedJobAbortLimit{10};

bool Unset(const char* name) {
  return platform::GetenvOr(name).empty();
}

// "DAY" is the weekday's name, "DATE" "MM-DD-YYYY HH:MM:SS", both in local time.
void SetDayAndDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char day[16], date[32];
  std::strftime(day, sizeof day, "%A", &local);
  std::strftime(date, sizeof date, "%m-%d-%Y %H:%M:%S", &local);
  platform::SetenvAll({{"DAY", day}, {"DATE", date}});
}

// The discovery entry "mode" of the job file is "static".
bool IsStaticDiscovery(const models::BriselYamlConfig& cfg) {
  auto mode = cfg.TestDiscovery.find("mode");
  return mode != cfg.TestDiscovery.end() && mode->second.IsString() && *mode->second.AsString() == "static";
}

// The path quoted for the default shell when it holds blanks or shell characters.
std::string ShellWord(const std::string& path) {
  if (path.find_first_of(" \t\n'\"\\$`&|;<>()*?[]#~%!{}") == std::string::npos) return path;
  return platform::QuoteWord(platform::ChooseShell("").kind, path);
}

// command with the first occurrence of its first word that names the tool
// replaced by the tool's path.
std::string ReplaceToolWord(const std::string& command, const std::string& path) {
  std::istringstream words(command);
  std::string word;
  while (words >> word) {
    if (word.find("vantler") == std::string::npos) continue;
    std::string out = command;
    out.replace(out.find(word), word.size(), ShellWord(path));
    return out;
  }
  return command;
}

}  // namespace

std::unique_ptr<Pipeline> NewPipeline(Context ctx, CancelFunc finish, config::Config* cfg, lumber::Logger* logger) {
  auto p = std::make_unique<Pipeline>();
  p->Ctx = std::move(ctx);
  p->Finish = std::move(finish);
  p->Cfg = cfg;
  p->Logger = logger;
  return p;
}

void setEnv(const std::string& target_dir) {
  if (Unset("REPO_NAME")) {
    std::filesystem::path dir(target_dir);
    // "/a/b/" names b, like "/a/b".
    std::string name = dir.has_filename() ? dir.filename().string() : dir.parent_path().filename().string();
    if (name.empty()) name = dir.empty() ? "." : "/";
    platform::Setenv("REPO_NAME", name);
  }
  if (Unset("TRIGGER_BY")) platform::Setenv("TRIGGER_BY", "CX-CLI");
}

void Pipeline::exitApplication() {
  // A run context that ended before the road ended it was ended by an interrupt.
  const bool interrupted = Ctx.Done() && !endedByRoad_.load();
  if (TunnelManager) TunnelManager->StopTunnelInstances(Wg, interrupted);
  std::call_once(finished_, [this] {
    if (!Ctx.Done()) endedByRoad_.store(true);
    if (Finish) Finish();
  });
}

errs::error Pipeline::Start(std::shared_ptr<JobRecordChannel> records, std::shared_ptr<SummaryChannel> summaries,
                            std::shared_ptr<DoneChannel> done) {
  // The end step, on every way out: stop, then give the background tasks a
  // bounded time to end; tasks still running are left to end with the process.
  struct EndStep {
    Pipeline& p;
    ~EndStep() {
      p.exitApplication();
      p.Logger->Debugf("Stop requested; waiting for the pipeline's tasks to end");
      if (p.Wg.WaitFor(httpclient::Scaled(kEndStepWait))) p.Logger->Debugf("All pipeline tasks have ended");
    }
  } endStep{*this};

  SetDayAndDate();
  // Room for every task that may report on it (the two API tasks, the tunnel
  // task and the tunnel start task), so no sender ever waits for a reader.
  auto errors = MakeChannel<errs::error>(4);

  if (Cfg->Scan) {
    auto hosts = NetworkScanner->GetHostsToScan();
    if (auto err = NetworkScanner->Scan(Ctx, hosts)) {
      Logger->Errorf("%s", err.Text());
      return err;
    }
    return nullptr;
  }

  auto targetDir = Cfg->GetTargetDirectory();
  if (!targetDir) {
    Logger->Errorf("%s", errs::ErrOsGetDir(targetDir.error()).Text());
    exitApplication();
    return targetDir.error();
  }
  const bool preserve = Cfg->PreserveJobPayload;
  Logger->Debugf("Setting environment");
  setEnv(*targetDir);

  Logger->Debugf("Parsing config");
  auto loaded = BriselYamlConfigManager->Load(Ctx, ConfigManager->Preference);
  if (!loaded) {
    Logger->Errorf("%s", errs::PrettyPrintErr(loaded.error(), "Error while loading cindral configuration file",
                                              Cfg->Verbose));
    exitApplication();
    return loaded.error();
  }
  if (Cfg->Validate) {
    Logger->Infof("Cindral Config validated successfully");
    exitApplication();
    return nullptr;
  }

  auto record = std::make_shared<models::BriselYamlConfig>(std::move(loaded->Config));
  models::BriselYamlConfig& cfg = *record;

  // 7. Warnings and the execution plan.
  if (Th) {
    cfg.WarnUnsupportedCapability(*Logger, *Th);
    cfg.PrettyPrint(*Logger, *Th);
  }

  // 8. Data files.
  auto fixed = FileValidator->ValidateAndFix(Ctx, cfg, loaded->Header.value_or(models::YamlPreProcessPayload{}));
  if (!fixed) {
    Logger->ErrorPrettyf(fixed.error(), "Error while loading data.json");
    exitApplication();
    return fixed.error();
  }
  if (*fixed && *fixed != &cfg) cfg = **fixed;

  // 9.
  if (DataJSONManager) {
    if (auto err = DataJSONManager->BuildDataJSON(cfg)) {
      Logger->ErrorPrettyf(err, "Error while building data json");
      exitApplication();
      return err;
    }
  }

  // 10. Matrix-enabled organisations must name their project.
  if (featureflags::IsEnabled("is_matrix_enabled")) {
    if (cfg.Project.ID.empty() && cfg.Project.Name.empty()) {
      auto err = errs::New("either provide project ID or project name and type in the yaml");
      Logger->ErrorPrettyf(err, "Error while validating project");
      exitApplication();
      return err;
    }
    if (!cfg.Project.Name.empty() && cfg.Project.Type.empty()) cfg.Project.Type = "custom";
  }

  // 11.
  const bool differential = cfg.DifferentialUpload && cfg.DifferentialUpload->Enabled;
  if (auto err = ValidateAndCreateProject(cfg.Project, differential)) {
    Logger->ErrorPrettyf(err, "Error while validating project");
    exitApplication();
    return err;
  }

  // 12. Local "beforeAll" commands.
  if (utils::ToLower(cfg.GlobalPre.Mode) == "local" && !cfg.GlobalPre.Pre.Commands.empty()) {
    Logger->Infof("Running beforeAll Commands");
    runCommands(cfg.GlobalPre.Pre.Commands);
    // Stopped while the commands ran: the run is over before any job exists,
    // so no further step asks the service for anything.
    if (Ctx.Done()) {
      Logger->Debugf("The run was stopped during the beforeAll commands; no job is created");
      exitApplication();
      return Ctx.Err();
    }
  }

  // 13. The discovery tool named in a static discovery command is refreshed
  // and addressed by its full path.
  if ((cfg.IsPointOne() || cfg.IsPointTwo()) && cfg.AutoSplit && IsStaticDiscovery(cfg)) {
    auto command = cfg.TestDiscovery.find("command");
    const std::string* text = command != cfg.TestDiscovery.end() ? command->second.AsString() : nullptr;
    if (text && text->find("vantler") != std::string::npos) {
      if (platform::GetenvOr("CLI_DOCKER_MODE") != "true") {
        if (auto err = VantlerManager->UpdateVantler(Ctx)) {
          Logger->Errorf("%v - Unable to download dependency binary.", err);
          exitApplication();
          return err;
        }
      }
      command->second = ReplaceToolWord(*text, utils::GetDependencyBinaryPath(Cfg, "vantler"));
    }
  }

  // 14. Version "0.2": framework set-up and client discovery.
  if (cfg.IsPointTwo()) {
    if (auto err = prepareFramework(record, *targetDir, errors)) return err;
  }

  // 15. Version "0.1": static discovery.
  if (cfg.IsPointOne() && cfg.AutoSplit && IsStaticDiscovery(cfg)) {
    auto tests = TestDiscover->Discover(Ctx, cfg);
    if (!tests) {
      Logger->Errorf("%s - Error doing test discovery.", tests.error());
      exitApplication();
      return tests.error();
    }
    cfg.TestDiscoveryResult2D.reserve(cfg.TestDiscoveryResult2D.size() + tests->size());
    for (const auto& t : *tests) cfg.TestDiscoveryResult2D.push_back({t});
    cfg.TestDiscoveryResult = std::move(*tests);
    Job->SetTotalTests(cfg.TotalDiscoveredTests());
    overrideConcurrency(cfg);
  }

  // 16.
  BriselConfig = record;
  if (!cfg.TunnelNames.empty()) {
    const std::vector<std::string> names{cfg.TunnelNames.front()};
    if (auto err = TunnelManager->ValidateTunnelNames(names, cfg)) {
      Logger->ErrorPrettyf(err, "Error validating tunnel data");
      exitApplication();
      return err;
    }
  }

  // 17. The organisation's access block.
  if (ConfigManager->Preference.AccessBlocked) {
    Logger->Infof("admin has blocked the access for org: %s", JobManager->GetOrgID());
    auto mapped = ErrorMappingManager->GetErrorMapping(Ctx, Cfg->User, Cfg->Key, "", 503, "Access blocked by Admin");
    exitApplication();
    if (mapped.Err) {
      Logger->Errorf("Error fetching error mapping: %v", mapped.Err);
      return errs::New("error fetching error mapping");
    }
    return errs::New(mapped.Mapping.AppErrMsg);
  }

  // 18. Job creation. A stop that came before this point ended every chance
  // of a job: none is asked for, so none is left to abort.
  if (!Job->BeginCreation()) {
    Logger->Debugf("The run was stopped before the job was created; no job is created");
    exitApplication();
    return Ctx.Err() ? Ctx.Err() : ErrCanceled;
  }
  int status = 0;
  auto reception = ReceptionManager->GetJobUploadLink(Ctx, cfg, status);
  if (!reception) {
    errs::error err = reception.error();
    if ((status == 401 || status == 403) && featureflags::IsEnabled("is_matrix_enabled")) {
      err = errs::New(gofmt::Sprintf(
          "error while getting job upload link: %v. You do not have access to trigger job in this Project, please "
          "connect with your Admin or Onboarding Team",
          reception.error()));
    } else {
      Logger->Errorf("%s - Unable to get job upload link.", err);
    }
    exitApplication();
    return err;
  }

  // 19. Each partial report with a configuration takes the next link.
  std::size_t nextLink = 0;
  for (auto& report : cfg.PartialReports) {
    if (report.ConfigPath.empty()) continue;
    if (nextLink >= reception->ReportConfig.size()) break;
    report.ConfigPathURL = reception->ReportConfig[nextLink++];
  }

  // 20.
  Job->Set(reception->JobID);
  cfg.SetCustomSlackChannel(Ctx, *Cfg, *Logger, reception->JobID);

  errs::error err = finishRoad(record, *reception, errors, records, summaries, done, preserve);
  {
    std::lock_guard lock(refusedMu_);
    if (refused_) err = refused_;
  }
  // A road cut short for want of a thread leaves no job behind it.
  if (IsThreadStartFailure(err)) abortRefusedJob();
  return err;
}

Pipeline::~Pipeline() {
  // A task may start another while the list is joined, so take the list in rounds.
  for (;;) {
    std::vector<std::jthread> round;
    {
      std::lock_guard lock(tasksMu_);
      round.swap(tasks_);
    }
    if (round.empty()) return;
    round.clear();
  }
}

bool Pipeline::StopGitFacts(std::chrono::milliseconds limit) {
  if (gitFacts_.WaitFor(limit)) return true;
  std::lock_guard lock(gitFactsMu_);
  if (stopGitFacts_) stopGitFacts_();
  return false;
}

bool Pipeline::WaitForGitFacts(std::chrono::milliseconds limit) { return gitFacts_.WaitFor(limit); }

errs::error Pipeline::spawn(std::string_view what, std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  // Room first: once the thread runs, keeping it must not fail.
  tasks_.reserve(tasks_.size() + 1);
  auto task = StartThread(what, std::move(fn));
  if (!task) return task.error();
  tasks_.push_back(std::move(*task));
  return nullptr;
}

errs::error Pipeline::spawnCounted(std::string_view what, std::function<void()> fn) {
  Wg.Add(1);
  auto err = spawn(what, [this, fn = std::move(fn)] {
    DoneOnExit leave(Wg);
    fn();
  });
  if (err) Wg.Done();
  return err;
}

void Pipeline::abortJobQuietly() {
  if (auto err = JobManager->AbortJob(Ctx, Job->Get())) Logger->Debugf("error in aborting job: %v", err);
  else jobAborted_.store(true);
}

void Pipeline::abortRefusedJob() {
  if (jobAborted_.load()) return;  // by the task that failed
  Logger->Debugf("Aborting job!");
  // On the command's context: the run's may have ended already.
  auto [limited, release] = WithTimeout(Lifetime, kRefusedJobAbortLimit);
  if (auto err = JobManager->AbortJob(limited, Job->Get())) Logger->Errorf("Unable to abort job: %s", err.Text());
  release();
}

errs::error Pipeline::endForRefusedTask(const errs::error& err) {
  exitApplication();
  return err;
}

void Pipeline::failForRefusedTask(const errs::error& err) {
  {
    std::lock_guard lock(refusedMu_);
    if (!refused_) refused_ = err;
  }
  exitApplication();
}

errs::error Pipeline::startAPITask(const std::shared_ptr<models::BriselYamlConfig>& record,
                                   const std::shared_ptr<DiscoveryChannel>& discovery,
                                   const std::shared_ptr<Channel<errs::error>>& errors) {
  // The task holds the record: it may outlive the road.
  return spawnCounted("the test-list API", [this, discovery, errors, record] {
    if (auto err = APIServer->StartAPIServer(Ctx, discovery, *record)) {
      Logger->ErrorPrettyf(err, "Error while starting api server");
      Logger->Debugf("Aborting job!");
      abortJobQuietly();
      exitApplication();
      errors->TrySend(err);
    }
  });
}

void Pipeline::runCommands(const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    Logger->Infof(":::: Command: %s starting :::::", command);
    execute::ExecOptions options;
    options.WriteToBuffer = true;
    // The run's end stops the command's whole group; a client killed outright
    // takes at least the command's shell with it. This thread waits for the
    // shell, as that requires.
    options.DieWithParent = true;
    auto task = execute::NewExecTask(Ctx, command, Logger, {}, options);
    auto result = task.Run();
    if (Cfg->Verbose) {
      if (!result.Stdout.empty()) Logger->Infof("Command Output:\n%s", result.Stdout);
      if (!result.Stderr.empty()) Logger->Infof("Command Error:\n%s", result.Stderr);
    }
    if (errs::Is(Ctx.Err(), ErrCanceled)) {
      Logger->Infof(":::: Command: %s Canceled :::::", command);
      return;
    }
    if (result.ExitCode != 0) Logger->Infof(":::: Command: %s Failed :::::", command);
    else Logger->Infof(":::: Command: %s Successful :::::", command);
  }
}

void Pipeline::overrideConcurrency(models::BriselYamlConfig& cfg) {
  const int count = static_cast<int>(cfg.TestDiscoveryResult2D.size());
  if (!FileValidator->CheckConcurrencyOverride(Ctx, cfg, count)) return;
  Logger->Infof("Concurrency %d is getting overwritten by %d", cfg.Concurrency, count);
  cfg.Concurrency = count;
}

errs::error Pipeline::prepareFramework(const std::shared_ptr<models::BriselYamlConfig>& record,
                                       const std::string& target_dir,
                                       const std::shared_ptr<Channel<errs::error>>& errors) {
  models::BriselYamlConfig& cfg = *record;
  auto fail = [this](errs::error err) {
    exitApplication();
    return err;
  };
  // 14.1-14.2
  if (cfg.Framework.Name == "provar") cfg.AutoSplit = true;
  const bool matrixMode = !cfg.Matrix.empty() && !cfg.AutoSplit;
  if (cfg.Framework.DefaultReports && !cfg.Report) cfg.Report = true;

  // 14.3 Tosca jobs bring their own test list.
  const std::string lowered = utils::ToLower(cfg.Framework.Name);
  if (lowered == "tosca" || lowered == "ttaforsap") {
    cfg.Framework.Name = lowered;
    if (!cfg.Framework.ToscaArgs) {
      auto err = errs::New("Framework.ToscaArgs is null");
      Logger->ErrorPrettyf(err, "could not find tosca arguments in yaml.");
      return fail(err);
    }
    auto builder = NewToscaBuilder(cfg.Framework, Logger, cfg, target_dir);
    if (auto err = builder->Setup(Ctx, target_dir)) {
      Logger->Errorf("error while setting up discovery commands for tosca: %v", err);
      return fail(err);
    }
    if (cfg.TestDiscoveryResult.empty()) {
      Logger->Errorf("no tests found in test discovery result array");
      return fail(errs::ErrNoTestsDiscovered);
    }
    for (const auto& t : cfg.TestDiscoveryResult) cfg.TestDiscoveryResult2D.push_back({t});
    overrideConcurrency(cfg);
    cfg.Framework.WorkingDirectory.clear();
  }

  // 14.4 Unbounded: the server hands each test list over at once and in the
  // order it accepted them, whether or not discovery reads yet.
  auto discovery = MakeChannel<models::DiscoveryRequest>(kUnbounded);
  execute::CmdWithArgs command;

  // 14.5-14.6
  const bool remote = cfg.GlobalPre.Location == "remote" || cfg.GlobalPre.Type == "discovery";
  if (lowered == "cits") {
    if (!matrixMode) command.Cmd = cfg.Framework.WorkingDirectory;
  } else {
    auto builder = Framework->GetFrameworkBuilder(cfg, Th, target_dir);
    if (!builder) {
      Logger->ErrorPrettyf(builder.error(), "Error while detecting framework:");
      return fail(builder.error());
    }
    if (auto err = (*builder)->Validate(Ctx)) {
      Logger->Errorf("%v - Error in validating framework.", err);
      return fail(err);
    }
    if ((*builder)->RequiresAPIServer() && !matrixMode) {
      if (auto err = APIServer->CheckFreeAPIPort()) {
        Logger->ErrorPrettyf(err, "Error while starting api server");
        return fail(err);
      }
      if (auto err = startAPITask(record, discovery, errors)) {
        Logger->ErrorPrettyf(err, "Error while starting api server");
        return fail(err);
      }
    }
    if (!remote) {
      if (cfg.Framework.Name != "tosca" && cfg.Framework.Name != "ttaforsap") {
        if (auto err = (*builder)->Setup(Ctx, target_dir)) {
          Logger->Errorf("%s - Error setting up framework.", err);
          return fail(err);
        }
      }
      if (!matrixMode) {
        auto cmd = (*builder)->GetDiscoveryCommandAndArgs(Ctx);
        if (!cmd) {
          Logger->Errorf("%s - Error doing test discovery.", cmd.error());
          return fail(cmd.error());
        }
        command = *cmd;
      }
    }
  }

  // 14.7 Client discovery.
  const auto& skip = global::NoLocalDiscoveryFrameworks();
  if (remote || matrixMode || std::find(skip.begin(), skip.end(), cfg.Framework.Name) != skip.end()) return nullptr;
  auto outcome = TestDiscover->DiscoverWithFramework(Ctx, cfg, command, discovery);
  if (outcome.Err) Logger->Debugf("%v - Error doing test discovery.", outcome.Err);
  if (outcome.Tests.empty() && !cfg.IsDependentScenariosEnabled()) {
    if (outcome.Err) return fail(outcome.Err);
    Logger->Warnf("No tests discovered, Quitting!!");
    return fail(errs::ErrNoTestsDiscovered);
  }
  cfg.TestDiscoveryResult = outcome.Tests;
  if (!outcome.ResultMap.empty()) cfg.TestDiscoveryResultMap = outcome.ResultMap;
  for (const auto& t : outcome.Tests) cfg.TestDiscoveryResult2D.push_back({t});
  const int total = cfg.TotalDiscoveredTests();
  Job->SetTotalTests(total);
  Logger->Infof("Total tests discovered: %d", total);
  overrideConcurrency(cfg);
  return nullptr;
}

}  // namespace cindral::core
