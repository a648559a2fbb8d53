#include "pkg/taskstagemanager/stage_logs.h"

#include <re2/re2.h>

#include <chrono>
#include <filesystem>

#include "pkg/errs/errs.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::taskstagemanager {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::chrono::seconds kLogRetryWait{10};

// One character outside the class followed by one or more "]": the class ends
// at its first "]", so names without "]" keep every character here.
const RE2& NameCleaner() {
  static const RE2 re(R"([^a-zA-Z0-9 /-[\\]]+)");
  return re;
}

// A name the service supplied that may stand as one folder or file name.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

std::string StageLogFileName(const TaskStage& stage) {
  std::string name = stage.Name;
  RE2::GlobalReplace(&name, NameCleaner(), "");
  for (char& c : name) {
    switch (c) {
      case '<': case '>': case ':': case ',': case '/': case '\\': case '*': case '?': case '"':
        c = '-';
        break;
      default:
        break;
    }
  }
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  if (stage.RetryNumber > 0) name += gofmt::Sprintf("-retry-%d", stage.RetryNumber);
  return name;
}

errs::Result<std::string> StageLogFolder(const std::string& logs_dir, const std::string& job_id,
                                         const TaskStage& stage) {
  if (!PlainName(job_id)) {
    return errs::Fail(errs::New(gofmt::Sprintf("refusing the job identifier %q as a folder name", job_id)));
  }
  fs::path folder = fs::path(logs_dir) / job_id;
  if (stage.Type == "scenario") return (folder / "scenarios").string();
  if (!PlainName(stage.Task)) {
    return errs::Fail(errs::New(gofmt::Sprintf("refusing the task identifier %q of stage %q as a folder name",
                                               stage.Task, stage.ID)));
  }
  return (folder / "tasks" / stage.Task).string();
}

StageLogDownloader::StageLogDownloader(lumber::Logger& logger, const terminal::TerminalHelper& th,
                                       std::shared_ptr<httpclient::HTTPClient> client, std::string env)
    : logger_(logger), th_(th), client_(std::move(client)), env_(std::move(env)) {}

std::shared_ptr<std::mutex> StageLogDownloader::PathLock(const std::string& path) {
  std::lock_guard lock(locks_mu_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[path];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

errs::error StageLogDownloader::DownloadStageLogs(const core::Context& ctx, const std::string& user,
                                                  const std::string& key, const terminal::Progress& bar,
                                                  const TaskStage& stage, const std::string& logs_dir,
                                                  const std::string& job_id, const std::string& base_url) {
  const std::string url = base_url + "/v2.0/stage/" + stage.ID + "/logs";
  if (url.find("://") == std::string::npos || url.starts_with("://")) {
    errs::error cause = errs::New(gofmt::Sprintf("parse %q: missing protocol scheme", httpclient::RedactURL(url)));
    th_.StopProgress(bar.bar);
    logger_.Debugf("failed to find stage logs %v", cause);
    return errs::ErrStagePol(cause);
  }

  // Checked before anything is asked or written: the path comes from the service.
  auto folder = StageLogFolder(logs_dir, job_id, stage);
  if (!folder) return folder.error();
  const std::string name = StageLogFileName(stage);
  if (name.empty() || name == "." || name == "..") {
    return errs::New(gofmt::Sprintf("refusing %q as the log file name of stage %q", name, stage.ID));
  }
  if (auto e = fileutils::CreateIfNotExists(*folder, true)) return errs::ErrOsCreateDir(e);
  const std::string path = (fs::path(*folder) / name).string();

  errs::error last_transport;
  for (int attempt = 1;; ++attempt) {
    httpclient::Request req;
    req.URL = url;
    req.Ctx = ctx;
    req.SetBasicAuth(user, key);
    fileutils::FetchOutcome got;
    {
      // Two stages that name one file write it in turn; the later one stays.
      auto held = PathLock(path);
      std::lock_guard lock(*held);
      got = fileutils::FetchToFile(*client_, std::move(req), path, 0644, false);
    }
    using Stage = fileutils::FetchOutcome::Stage;
    switch (got.stage) {
      case Stage::kDone:
        return nullptr;
      case Stage::kStatus:
        // Only 204 means the log is not there yet; any other status is not a log.
        if (got.status != 204) return got.error;
        last_transport = nullptr;
        break;
      case Stage::kRequest:
        if (ctx.Done()) return ctx.Err();
        last_transport = got.error;
        break;
      case Stage::kCreate:
        return errs::ErrGen("ERR::OS::CRT_FILe", "Error while creating the file. ", got.error);
      default:
        return errs::ErrOsWrite(got.error);
    }
    if (attempt == kMaxAttempts) break;
    logger_.Debugf("Retrying to poll stage logs details for stage name: %+v, type: %+v, status: %+v", stage.Name,
                   stage.Type, stage.Status);
    if (!httpclient::Wait(ctx, kLogRetryWait)) return ctx.Err() ? ctx.Err() : core::ErrCanceled;
  }
  th_.StopProgress(bar.bar);
  logger_.Debugf("failed to find stage logs %v", last_transport);
  return errs::ErrHTTPHost("LOGISTICS_HOST", base_url, env_);
}

void StageLogDownloader::Start(core::WaitGroup& run_group, const core::Context& ctx, const std::string& user,
                               const std::string& key, const terminal::Progress& bar, const TaskStage& stage,
                               const std::string& logs_dir, const std::string& job_id, const std::string& base_url) {
  // A queued download holds what every download of the run shares once, and
  // the bar only weakly: bars come and go with the stage lines, and an old one
  // kept alive by the queue would keep its ticker thread unjoined.
  std::shared_ptr<const Where> where;
  {
    std::lock_guard lock(where_mu_);
    if (!where_ || where_->user != user || where_->key != key || where_->logs_dir != logs_dir ||
        where_->job_id != job_id || where_->base_url != base_url) {
      where_ = std::make_shared<const Where>(Where{user, key, logs_dir, job_id, base_url});
    }
    where = where_;
  }
  run_group.Add(1);
  {
    std::lock_guard lock(pending_mu_);
    ++pending_;
  }
  auto refused = tasks_.Submit([this, &run_group, ctx, where, weak = std::weak_ptr<terminal::ProgressBar>(bar.bar),
                                done = bar.done, stage] {
    // A download still queued when the run ends never starts; it has not
    // finished either, so it is reported like one that failed.
    errs::error failure = ctx.Err();
    if (!failure) {
      const terminal::Progress current{weak.lock(), done};
      failure = DownloadStageLogs(ctx, where->user, where->key, current, stage, where->logs_dir, where->job_id,
                                  where->base_url);
    }
    if (failure) logger_.Errorf("Unable to download stage logs: %+v", failure);
    {
      std::lock_guard lock(pending_mu_);
      --pending_;
    }
    pending_cv_.notify_all();
    run_group.Done();
  }, "the stage logs' download");
  if (refused) {
    // As a download that failed.
    th_.StopProgress(bar.bar);
    logger_.Errorf("Unable to download stage logs: %+v", refused);
    {
      std::lock_guard lock(pending_mu_);
      --pending_;
    }
    pending_cv_.notify_all();
    run_group.Done();
  }
}

void StageLogDownloader::WaitForAll(const core::Context& ctx) {
  std::unique_lock lock(pending_mu_);
  if (pending_ == 0 || ctx.Done()) return;
  const std::size_t left = pending_;
  lock.unlock();
  logger_.Infof("Waiting for %d stage logs...", left);
  lock.lock();
  pending_cv_.wait(lock, ctx.StopToken(), [this] { return pending_ == 0; });
}

}  // namespace cindral::taskstagemanager
