// The run's owner of everything tunnel-related: the tunnel program's download
// (kept only when it matches the digest the service publishes), the file
// locks that let runs on one machine take turns, the tunnel copies, and the
// check of tunnels that the user runs outside the run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/file_lock.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::tunnelmanager {

// A held lock file, released when it goes; a failed release is logged.
class FileLock {
 public:
  FileLock(platform::LockFile file, lumber::Logger* logger) : file_(std::move(file)), logger_(logger) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& Path() const { return file_.Path(); }

 private:
  platform::LockFile file_;
  lumber::Logger* logger_;
};

class TunnelManager : public core::TunnelManager {
 public:
  // ctx is the manager's own: it governs the tunnel processes, the version
  // probe and the lock waits, and its end kills what still runs.
  TunnelManager(core::Context ctx, config::Config* cfg, lumber::Logger* logger);

  // Puts the tunnel program into the target directory, unless the one there
  // matches the published digest and is the version the tunnel server wants.
  // request_ctx governs the download requests.
  errs::error DownloadBinary(const core::Context& request_ctx) override;
  errs::error StartTunnelInstances(const core::Context& ctx, int count, const std::string& tunnel_name,
                                   const std::vector<std::string>& extra_args,
                                   std::shared_ptr<core::ReadyChannel> ready) override;
  void StopTunnelInstances(core::WaitGroup& wg) override;
  // Asks the tunnel server for the organisation's running tunnels, with the
  // job record's user and key; fails for the first name not among them.
  errs::error ValidateTunnelNames(const std::vector<std::string>& names, models::BriselYamlConfig& cfg) override;

  // The download link for the environment and this system, or "" (logged)
  // when the table has no such entry.
  std::string GetDownloadLink();
  // With the "enable-cli-file-lock" switch off: no lock and no error. Else
  // the exclusive lock on the file of path's base name in the user's private
  // temporary folder, tried every 50 ms until timeout passes or the manager's
  // context ends; then the "failed to acquire lock" error naming the path.
  errs::Result<std::unique_ptr<FileLock>> AcquireFileLock(const std::string& path,
                                                          std::chrono::milliseconds timeout);

  config::Config* Cfg;
  lumber::Logger* Logger;
  // Hands the info ports of the started copies from the start to the stop.
  std::shared_ptr<core::Channel<std::vector<int>>> TunnelPortsCh;
  // True once ports were handed over and no stop has run yet.
  bool CanStopTunnel = false;

 private:
  bool isUpdateRequired(const std::string& program);
  // The published SHA-256 of the program at link, lower-case hex.
  errs::Result<std::string> publishedDigest(const core::Context& request_ctx, const std::string& link);
  // Null when the file at path has the published digest of link's program.
  errs::error checkDigest(const core::Context& request_ctx, const std::string& link, const std::string& path);

  std::string targetDir;
  core::Context ctx;
  httpclient::HTTPClientPtr httpClient;
};

std::shared_ptr<core::TunnelManager> NewTunnelManager(core::Context ctx, config::Config* cfg, lumber::Logger* logger);

// The tunnel program's file name on this system: "MV" and the executable suffix.
std::string ProgramName();
// Where a lock file of that name lives: the user's private temporary folder.
std::string LockFilePath(std::string_view name);

}  // namespace cindral::tunnelmanager
