#include "pkg/core/pipeline/pipeline.h"

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "config/config.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::core {
namespace {

constexpr std::chrono::seconds kEndStepWait{30};

bool Unset(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v;
}

// "DAY" is the weekday's name, "DATE" "MM-DD-YYYY HH:MM:SS", both in local time.
void SetDayAndDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char day[16], date[32];
  std::strftime(day, sizeof day, "%A", &local);
  std::strftime(date, sizeof date, "%m-%d-%Y %H:%M:%S", &local);
  ::setenv("DAY", day, 1);
  ::setenv("DATE", date, 1);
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
    ::setenv("REPO_NAME", name.c_str(), 1);
  }
  if (Unset("TRIGGER_BY")) ::setenv("TRIGGER_BY", "CX-CLI", 1);
}

void Pipeline::exitApplication() {
  if (TunnelManager) TunnelManager->StopTunnelInstances(Wg);
  std::call_once(finished_, [this] {
    if (Finish) Finish();
  });
}

errs::error Pipeline::Start(std::shared_ptr<JobRecordChannel> /*records*/,
                            std::shared_ptr<SummaryChannel> /*summaries*/, std::shared_ptr<DoneChannel> /*done*/) {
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
  [[maybe_unused]] const bool preserve = Cfg->PreserveJobPayload;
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

  // The rest of the road (data files, project, discovery, job creation,
  // tracking) comes with the components it needs.
  exitApplication();
  return NotAvailable("submitting a job");
}

}  // namespace cindral::core
