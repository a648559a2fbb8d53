/*
 * Builds the tunnel manager and its lock helpers. The constructor places the copies' context under
 * the task group's context, so ending the manager also ends the copies. AcquireFileLock opens a
 * private lock file and polls it until the lock is held, its time runs out, or either context
 * ends. A FileLock then releases that file when it is destroyed.
 */
#include "pkg/tunnelmanager/tunnelmanager.h"

#include <tuple>

#include "config/config.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/utils.h"
#include "platform/process.h"

namespace cindral::tunnelmanager {
namespace {

using namespace std::chrono_literals;

constexpr auto kClientTimeout = 300s;
// A lock held by another run is asked for again after this pause.
constexpr auto kLockRetry = 50ms;

}  // namespace

// The release happens here, so a lock lasts exactly as long as its FileLock; a failure is logged
// only when a logger was given.
FileLock::~FileLock() {
  if (auto err = file_.Unlock(); err && logger_) logger_->Errorf("Failed to unlock file lock: %v", err);
}

TunnelManager::TunnelManager(core::Context manager_ctx, config::Config* cfg, lumber::Logger* logger)
    : Cfg(cfg),
      Logger(logger),
      TunnelPortsCh(core::MakeChannel<std::vector<int>>(1)),
      ctx(std::move(manager_ctx)),
      httpClient(httpclient::GetRetriableClient(kClientTimeout)),
      tasks(ctx, /*cancel_on_error=*/false) {
  // Under the tasks' context: the manager's end ends the copies before it joins them.
  std::tie(copiesCtx, endCopies) = core::WithCancel(tasks.Ctx());
  // Its failure leaves the directory empty; the download then fails on the path.
  if (auto dir = cfg->GetTargetDirectory()) targetDir = *dir;
}

std::shared_ptr<core::TunnelManager> NewTunnelManager(core::Context ctx, config::Config* cfg,
                                                      lumber::Logger* logger) {
  return std::make_shared<TunnelManager>(std::move(ctx), cfg, logger);
}

std::string ProgramName() { return "MV" + std::string(utils::ExecutableSuffix()); }

std::string LockFilePath(std::string_view name) { return platform::PrivateLogFilePath(name); }

errs::Result<std::unique_ptr<FileLock>> TunnelManager::AcquireFileLock(const std::string& path,
                                                                       std::chrono::milliseconds timeout,
                                                                       const core::Context& caller) {
  // A null pointer counts as success, so the caller holds nothing and goes on unguarded.
  if (!global::UseCLIFileLock) return nullptr;
  auto failure = [&](const errs::error& cause) {
    return errs::Fail(errs::New(gofmt::Sprintf(
        "failed to acquire lock for binary download: %s.If the problem persists, try deleting the file. Error %s ",
        path, cause)));
  };
  auto file = platform::OpenPrivateLockFile(path);
  if (!file) return failure(file.error());
  // The wait runs under the manager's context, and the caller's context is checked separately
  // below; every exit calls cancel to free the timer.
  auto [wait, cancel] = core::WithTimeout(ctx, timeout);
  for (;;) {
    auto taken = file->TryLock();
    if (!taken) {
      cancel();
      return failure(taken.error());
    }
    if (*taken) {
      cancel();
      return std::make_unique<FileLock>(std::move(*file), Logger);
    }
    // SleepFor returns false once the wait ends. With a 120 s timeout, polling every 50 ms gives
    // about 2400 tries.
    if (caller.Done() || !wait.SleepFor(kLockRetry)) {
      // The caller's error comes first, so an interrupt is reported as such rather than as a
      // timeout.
      errs::error why = caller.Done() ? caller.Err() : wait.Err();
      cancel();
      return failure(why);
    }
  }
}

}  // namespace cindral::tunnelmanager
