// The run's owner of everything tunnel-related: the tunnel program's download
// (kept only when it matches the digest the service publishes), the file
// locks that let runs on one machine take turns, the tunnel copies, and the
// check of tunnels that the user runs outside the run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/core/taskgroup.h"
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
  // Starts count copies of the tunnel program under tunnel_name, each told to
  // call back on a loopback port of this call, and closes ready once every
  // copy has called back. Before that it fails after the (scaled) 300 s limit,
  // when half of the copies have failed, or when ctx ends; after it, it runs
  // until ctx ends or every copy has ended (an error when every copy failed).
  // The copies run under the manager's context and outlive the call until
  // they are stopped, fail, or that context ends.
  errs::error StartTunnelInstances(const core::Context& ctx, int count, const std::string& tunnel_name,
                                   const std::vector<std::string>& extra_args,
                                   std::shared_ptr<core::ReadyChannel> ready) override;
  // Asks every started copy to stop through its info port, once: later calls,
  // and calls before a start handed its ports over, do nothing. The requests
  // run on a task counted in wg; failures are only logged. After an interrupt
  // they get 2 s (scaled), and then the copies still running are ended
  // (SIGTERM, SIGKILL 500 ms later) before the task leaves wg.
  void StopTunnelInstances(core::WaitGroup& wg, bool interrupted) override;
  // Asks the tunnel server for the organisation's running tunnels, with the
  // job record's user and key; fails for the first name not among them.
  errs::error ValidateTunnelNames(const std::vector<std::string>& names, models::BriselYamlConfig& cfg) override;

  // The download link for the environment and this system, or "" (logged)
  // when the table has no such entry.
  std::string GetDownloadLink();
  // With the "enable-cli-file-lock" switch off: no lock and no error. Else
  // the exclusive lock on the file of path's base name in the user's private
  // temporary folder, tried every 50 ms until timeout passes, the manager's
  // context ends or the caller's (the run's, so an interrupt is not held up
  // by another run's lock) ends; then the "failed to acquire lock" error
  // naming the path.
  errs::Result<std::unique_ptr<FileLock>> AcquireFileLock(const std::string& path, std::chrono::milliseconds timeout,
                                                          const core::Context& caller = core::Background());

  config::Config* Cfg;
  lumber::Logger* Logger;
  // Hands the info ports of the started copies from the start to the stop.
  std::shared_ptr<core::Channel<std::vector<int>>> TunnelPortsCh;
  // True once ports were handed over and no stop has run yet.
  bool CanStopTunnel = false;

 private:
  struct tunnelError {
    errs::error Err;
    int Index = 0;  // the copy's number, from 1
  };

  bool isUpdateRequired(const std::string& program);
  // Runs copy index of the program with args plus its own info port and log
  // file until it ends; a failure while run_ctx runs goes to errors.
  void runTunnel(const core::Context& run_ctx, const std::vector<std::string>& args, int port,
                 const std::string& tunnel_name, const std::string& target_dir, int index, bool verbose,
                 core::Channel<tunnelError>& errors);
  // The stop request to the copy at port, ended with ctx.
  void stopTunnel(const core::Context& ctx, int port);
  std::string getTunnelENV() const;
  // The published SHA-256 of the program at link, lower-case hex.
  errs::Result<std::string> publishedDigest(const core::Context& request_ctx, const std::string& link);
  // Null when the file at path has the published digest of link's program.
  errs::error checkDigest(const core::Context& request_ctx, const std::string& link, const std::string& path);

  std::string targetDir;
  core::Context ctx;
  // The copies run under it, so an interrupted stop can end them while the
  // manager lives on; it ends with the manager's tasks.
  core::Context copiesCtx;
  core::CancelFunc endCopies;
  // The copy tasks, also those waiting for their turn.
  core::WaitGroup copiesRunning;
  httpclient::HTTPClientPtr httpClient;
  // Guards CanStopTunnel and the hand-over and closing of TunnelPortsCh.
  std::mutex stopMu;
  // The copies and the stop requests: they outlive the calls that start them
  // and are joined when the manager goes, after its context ended (which kills
  // copies still running). Last, so it goes first.
  core::TaskGroup tasks;
};

// True when one entry of the extra options is exactly "-v" or "--verbose".
bool EnableVerbose(const std::vector<std::string>& extra_args);

std::shared_ptr<core::TunnelManager> NewTunnelManager(core::Context ctx, config::Config* cfg, lumber::Logger* logger);

// The tunnel program's file name on this system: "MV" and the executable suffix.
std::string ProgramName();
// Where a lock file of that name lives: the user's private temporary folder.
std::string LockFilePath(std::string_view name);

// The published digest of the tunnel program: the first word of its ".sha256"
// file ("<hex>  MV" as sha256sum writes it), which must be 64 hex digits;
// lower-cased.
errs::Result<std::string> ParsePublishedDigest(std::string_view text);

}  // namespace cindral::tunnelmanager
