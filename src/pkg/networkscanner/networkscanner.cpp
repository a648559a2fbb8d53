/*
 * Checks, concurrently, that each service host answers an HTTPS GET with status 200, and for the
 * tunnel host also runs the tunnel probe's mode selection. GetHostsToScan builds the host map for
 * the configured environment from kHosts. Scan starts one task per host, waits until every check
 * has counted itself out, the scan timeout passes or the context stops, then cancels and joins
 * what is left. The checks share a mutex-guarded list of unreachable host names and an atomic
 * probe-failure flag, from which Scan picks passed, failed with advice, timed out or cancelled.
 * NewNetworkScanner derives the probe environment and the scan timeout from the config.
 */
#include "pkg/networkscanner/networkscanner.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "pkg/core/interfaces.h"
#include "pkg/core/taskgroup.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/url.h"
#include "tunnelprobe/endpoints.h"

namespace cindral::networkscanner {
namespace {

using namespace std::chrono_literals;

// One row of the host table: the key the host gets in the scan map, the accessor of the
// per-environment base URL table, the path appended to that base, and two format strings whose %s
// receives the host name.
struct HostRow {
  const char* key;
  global::EnvTable& (*table)();
  const char* path;
  const char* success;
  const char* failure;
};

// GetHostsToScan stores each row under its key, so keys must stay distinct or a later row replaces
// an earlier one; CheckHost matches "tunnelHost" literally to decide when to run the probe.
const HostRow kHosts[] = {
    {"apiHost", global::TovaldBaseURL, "/health", "API Host %s is reachable", "API Host %s is unreachable"},
    {"tunnelHost", global::TunnelServerBaseURL, "/health", "Tunnel Host %s is reachable",
     "Tunnel Host %s is unreachable"},
    {"qarnHost", global::QarnBaseURL, "/api/health/status", "Authentication Host %s is reachable",
     "Authentication Host %s is unreachable"},
    {"storageHost", global::StorageBaseURL, "/health/status", "Storage Host %s is reachable",
     "Storage Host %s is unreachable"},
    {"downloadHost", global::DownloadHost, "/tunnel/v3/mac/64bit/latest", "Download Assets Host %s is reachable",
     "Download Assets Host %s is unreachable"},
    {"secondaryDownloadHost", global::SecondaryDownloadHost, "/tunnel/v3/mac/64bit/latest",
     "Download Assets Host %s is reachable", "Download Assets Host %s is unreachable"},
};

// Owns the probe config and the tunnel scanner built on it; the logger, config and terminal helper
// are borrowed and must outlive the scanner.
class networkScanner : public core::NetworkScanner {
 public:
  // probeCfg_ is declared before tunnelScanner_, so it is already initialized when probeCfg_.get()
  // is passed here; reordering those fields would hand the tunnel scanner an uninitialized
  // pointer.
  networkScanner(lumber::Logger* logger, httpclient::HTTPClientPtr client, config::Config* cfg,
                 terminal::TerminalHelper* th, std::unique_ptr<tunnelprobe::Config> probeCfg,
                 std::chrono::milliseconds scanTimeout, const ScanLimits& limits)
      : logger_(logger),
        httpClient_(std::move(client)),
        cfg_(cfg),
        th_(th),
        probeCfg_(std::move(probeCfg)),
        tunnelScanner_(std::make_unique<tunnelprobe::NetworkScanner>(logger, probeCfg_.get(), limits.probe)),
        scanTimeout_(scanTimeout),
        requestTimeout_(limits.request) {}

  std::map<std::string, models::NetworkScanInfo> GetHostsToScan() override {
    std::map<std::string, models::NetworkScanInfo> hosts;
    for (const auto& row : kHosts) {
      const std::string base = global::Lookup(row.table(), cfg_->Env);
      models::NetworkScanInfo info;
      if (auto url = utils::ParseURL(base)) {
        // The check path is appended to whatever path the base already has, e.g. a base path "/v2"
        // becomes "/v2/health".
        url->Path += row.path;
        info.URL = url->String();
        info.HostName = url->Host;
      } else {
        // Not a URL: the check fails like that of a host that does not answer.
        info.URL = base + row.path;
      }
      // When the base did not parse, HostName stays empty and the messages show an empty host.
      info.SuccessMessage = gofmt::Sprintf(row.success, info.HostName);
      info.ErrorMessage = gofmt::Sprintf(row.failure, info.HostName);
      // std::map keeps keys sorted, so Scan starts the checks in key order, not table order.
      hosts[row.key] = std::move(info);
    }
    return hosts;
  }

  errs::error Scan(const core::Context& ctx, const std::map<std::string, models::NetworkScanInfo>& hosts) override {
    logger_->Infof("%s", th_->Heading("Running Network Scanner: \n"));
    std::vector<std::string> failed;
    std::atomic<bool> probeFailed{false};
    std::mutex mu;
    std::condition_variable_any cv;
    // Counts checks not yet finished; each check decrements it under mu and wakes the waiter, and
    // the wait ends early once it reaches zero.
    std::size_t running = hosts.size();

    enum class End { kAllDone, kTimedOut, kCancelled } end = End::kAllDone;
    {
      // Every check returns no error, so cancel_on_error has nothing to act on; the block makes
      // group.Wait run before mu, failed and the other locals the tasks reference go out of scope.
      core::TaskGroup group(ctx, /*cancel_on_error=*/false);
      for (const auto& [key, info] : hosts) {
        // key and info refer to the map entries, which outlive the tasks because the group is
        // joined before Scan returns.
        auto check = [&, &key = key, &info = info](const core::Context& task) -> errs::error {
          CheckHost(task, key, info, mu, failed, probeFailed);
          std::lock_guard lock(mu);
          --running;
          cv.notify_all();
          return nullptr;
        };
        // A host refused a thread of its own is checked here.
        if (group.Go(check, "the network scan")) check(group.Ctx());
      }
      {
        std::unique_lock lock(mu);
        // Returns the predicate's value, so false means the deadline passed or the stop token
        // fired first; e.g. 6 hosts with 2 still running after the scan timeout give false.
        bool all = cv.wait_until(lock, ctx.StopToken(), std::chrono::steady_clock::now() + scanTimeout_,
                                 [&] { return running == 0; });
        // A false wait is told apart by the context: stopped means cancelled, otherwise the scan
        // timed out.
        end = all ? End::kAllDone : ctx.Done() ? End::kCancelled : End::kTimedOut;
      }
      // The hosts still being checked are given up: their checks end now,
      // quietly, and are joined here.
      if (end != End::kAllDone) group.Cancel();
      // Wait runs on every path, because the tasks still reference the locals of this function.
      group.Wait();
    }

    switch (end) {
      case End::kCancelled:
        // A cancelled scan prints no outcome line and reports itself as failed.
        return errs::ErrNetworkScanFailed;
      case End::kTimedOut:
        logger_->Infof("%s", Outcome("\nNetwork Scan Timed Out!", 31));
        return errs::ErrNetworkScanTimeout;
      case End::kAllDone:
        break;
    }
    // Passing needs both every host to answer and the tunnel probe, when it ran, to succeed.
    if (failed.empty() && !probeFailed) {
      logger_->Infof("%s", Outcome("\nNetwork Scan Passed!", 92));
      return nullptr;
    }
    logger_->Infof("%s", Outcome("\nNetwork Scan Failed!", 91));
    printAllowMessage(failed, probeFailed);
    return errs::ErrNetworkScanFailed;
  }

  // Only the status counts: the body is not read.
  errs::error sendRequest(const core::Context& ctx, const std::string& url) {
    // Each check gets its own deadline, derived from the scan's context, so a cancelled scan also
    // ends the request; cancel is called once Do returns, whatever the outcome.
    auto [limited, cancel] = core::WithTimeout(ctx, requestTimeout_);
    httpclient::Request req;
    req.Method = "GET";
    req.URL = url;
    req.Ctx = limited;
    req.SkipBody = true;
    auto res = httpClient_->Do(req);
    cancel();
    if (!res) return res.error();
    // Any status other than exactly 200, e.g. 204, counts as the host being unreachable.
    if (res->StatusCode != 200) return errs::New("non 200 status");
    return nullptr;
  }

  void printAllowMessage(const std::vector<std::string>& failed, bool probeFailed) {
    if (probeFailed) {
      std::string host;
      // The tunnel host is looked up again here; when its base is not a URL the advice names an
      // empty host.
      if (auto url = utils::ParseURL(global::Lookup(global::TunnelServerBaseURL(), cfg_->Env))) host = url->Host;
      // Advice to open SSH is only given when SSH was tried.
      const std::string advice =
          tunnelprobe::ChecksSSH(*probeCfg_)
              ? gofmt::Sprintf("\nKindly allow Websocket or SSH traffic to port 443 to Tunnel Host %s ", host)
              : gofmt::Sprintf("\nKindly allow Websocket traffic to port 443 to Tunnel Host %s (%s) ", host,
                               tunnelprobe::kSSHNotChecked);
      logger_->Warnf("%s", th_->Colored(th_->Bold(advice), 33));
    }
    if (failed.empty()) return;
    logger_->Infof("%s",
                   th_->Colored(th_->Bold("\nKindly check connectivity and allow HTTPS traffic to below hosts: \n"), 33));
    std::string list;
    // One failed host is printed bare; several are numbered, e.g. two give "1. a\n2. b\n".
    if (failed.size() == 1) {
      list = failed[0];
    } else {
      for (std::size_t i = 0; i < failed.size(); ++i) list += gofmt::Sprintf("%d. %s\n", i + 1, failed[i]);
    }
    logger_->Infof("%s", th_->Colored(th_->Bold(gofmt::Sprintf("%s", list)), 37));
  }

 private:
  void CheckHost(const core::Context& task, const std::string& key, const models::NetworkScanInfo& info,
                 std::mutex& mu, std::vector<std::string>& failed, std::atomic<bool>& probeFailed) {
    // A failed request is reported and recorded; a successful one may go on to the tunnel probe.
    if (auto err = sendRequest(task, info.URL)) {
      // A check cut short by the end of the scan reports nothing.
      if (task.Done()) return;
      logger_->Debugf("error while reaching host %s %v", info.HostName, err);
      logger_->Warnf("%s", th_->Failure(info.ErrorMessage));
      std::lock_guard lock(mu);
      // failed is shared by all running checks, so appends are made under mu.
      failed.push_back(info.HostName);
      return;
    }
    logger_->Infof("%s", th_->Success(info.SuccessMessage));
    // The probe runs only after the tunnel host has answered, and never in the environment "test";
    // only this check writes probeFailed, and Scan reads it after the join.
    if (key == "tunnelHost" && cfg_->Env != "test") {
      if (auto err = tunnelScanner_->SelectBestMode(task)) {
        logger_->Debugf("error while running tunnel scan %v", err);
        probeFailed = true;
      }
    }
  }

  // Wraps the text in colour, then bold, then underline.
  std::string Outcome(const std::string& text, int colour) const {
    return th_->Underline(th_->Bold(th_->Colored(text, colour)));
  }

  lumber::Logger* logger_;
  httpclient::HTTPClientPtr httpClient_;
  config::Config* cfg_;
  terminal::TerminalHelper* th_;
  std::unique_ptr<tunnelprobe::Config> probeCfg_;
  std::unique_ptr<tunnelprobe::NetworkScanner> tunnelScanner_;
  std::chrono::milliseconds scanTimeout_;
  std::chrono::milliseconds requestTimeout_;
};

}  // namespace

// The probe environment is "br-" plus the config's environment, except that "dev" and "test" both
// use "dev"; e.g. "prod" gives "br-prod" with a 120 s scan, "test" gives "dev" with 2 s. An
// explicit limits.scan overrides either timeout.
std::shared_ptr<core::NetworkScanner> NewNetworkScanner(config::Config* cfg, terminal::TerminalHelper* th,
                                                        lumber::Logger* logger, const ScanLimits& limits) {
  auto probeCfg = std::make_unique<tunnelprobe::Config>();
  probeCfg->Env = "br-" + cfg->Env;
  std::chrono::milliseconds scanTimeout = 120s;
  if (cfg->Env == "dev") probeCfg->Env = "dev";
  if (cfg->Env == "test") {
    probeCfg->Env = "dev";
    scanTimeout = 2s;
  }
  if (limits.scan) scanTimeout = *limits.scan;
  probeCfg->User = cfg->TunnelProbeUser;
  probeCfg->Password = cfg->TunnelProbePassword;
  probeCfg->HostKey = cfg->TunnelHostKey;
  // Endpoints are initialized before the scanner is built, so the tunnel scanner starts from the
  // endpoints of this environment.
  tunnelprobe::InitializeEndpoints(probeCfg->Env, "", logger);
  // The shared client's 60 s limit applies alongside the per-request timeout that sendRequest
  // derives from limits.request.
  return std::make_shared<networkScanner>(logger, httpclient::GetClient(60s), cfg, th, std::move(probeCfg),
                                          scanTimeout, limits);
}

}  // namespace cindral::networkscanner
