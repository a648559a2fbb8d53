/*
 * Chooses the tunnel mode by running three probes at once, each on its own thread: SSH on port 22,
 * SSH on port 443, and SSH through the WebSocket echo endpoint. They share one SocketStopper and
 * write their findings into atomic flags. SelectBestMode waits until all end, the decision limit
 * passes or the context is cancelled, takes a snapshot of the flags and stops what is left. It
 * then writes the mode, the SSH connection type and the monitoring mode into the Config.
 */
#include "tunnelprobe/tunnelprobe.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/thread.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "tunnelprobe/endpoints.h"
#include "tunnelprobe/socket_stopper.h"
#include "tunnelprobe/sshclient.h"
#include "tunnelprobe/websocket.h"

namespace cindral::tunnelprobe {

const errs::error ErrNoModesSupported = errs::New("no modes supported");

namespace {

constexpr const char* kProbeCommand = "/usr/bin/whoami";
constexpr const char* kNologinReply = "This account is currently not available.";

// What the probes found; written by the probe tasks, read by the decision.
struct Outcome {
  std::atomic<bool> ssh22{false};
  std::atomic<bool> ssh443{false};
  std::atomic<bool> ssh_ws{false};
  // Starts true and is cleared only when the WebSocket dial fails, so a WebSocket probe still
  // running at the decision leaves "ws" available.
  std::atomic<bool> ws{true};
  std::atomic<bool> sse{false};  // the WebSocket dial failed: monitor over the event stream
};

// The texts one probe logs.
struct ProbeTexts {
  const char* session_failed;
  const char* successful;
  const char* unsuccessful;
  const char* succeeded;
  lumber::Level succeeded_level;
};

constexpr ProbeTexts kPort22Texts = {"Failed to create session on port 22: %s", "SSH connection over port 22 successful",
                                     "SSH connection over port 22 unsuccessful",
                                     "Well, this shouldn't happen [SSH_O_22 succeeded]", lumber::Level::kDebug};
constexpr ProbeTexts kPort443Texts = {"Failed to create session on port 443: %s",
                                      "SSH connection over port 443 successful",
                                      "SSH connection over port 443 unsuccessful",
                                      "Well, this shouldn't happen [SSH_O_443 succeeded]", lumber::Level::kWarn};
constexpr ProbeTexts kWebSocketTexts = {"Failed to create session on port 443: %s", "SSH connection over ws successful",
                                        "SSH connection over ws unsuccessful",
                                        "Well, this shouldn't happen [SSH_O_WS succeeded]", lumber::Level::kDebug};

class Probes {
 public:
  Probes(lumber::Logger* logger, const Config& cfg, const Limits& limits)
      : logger_(logger), cfg_(cfg), limits_(limits) {
    ssh_.User = cfg.User;
    ssh_.Password = cfg.Password;
    ssh_.HostKey = cfg.HostKey;
    ssh_.ConnectLimit = limits.ssh_connect;
    ssh_.Stopper = &stopper_;
  }

  // The account may log in but has no shell: the command fails with the
  // system's no-login text. Only that counts as getting through.
  bool SSHTest(SSHClient& client, const ProbeTexts& texts) {
    auto session = client.NewSession();
    if (!session) {
      if (!Stopped()) logger_->Errorf(texts.session_failed, session.error().Text());
      return false;
    }
    std::string out;
    // Getting through means the command fails and its trimmed output is the no-login text. A
    // command that succeeds means the account has a shell, which counts as not getting through;
    // port 443 logs that at warning level.
    if (auto err = (*session)->Run(kProbeCommand, out)) {
      if (utils::TrimSpace(out) == kNologinReply) {
        logger_->Debugf(texts.successful);
        return true;
      }
      if (!Stopped()) logger_->Debugf(texts.unsuccessful);
      return false;
    }
    if (texts.succeeded_level == lumber::Level::kWarn) logger_->Warnf(texts.succeeded);
    else logger_->Debugf(texts.succeeded);
    return false;
  }

  void Port22() {
    // Without a host key GetSSHClient would refuse anyway; returning early leaves ssh22 false
    // without a log line.
    if (!ChecksSSH(cfg_)) return;
    logger_->Debugf("Trying on port 22");
    auto client = GetSSHClient(SSHPort22(), logger_, -1, ssh_);
    if (!client) return;
    if (SSHTest(**client, kPort22Texts)) outcome_.ssh22 = true;
  }

  void Port443() {
    if (!ChecksSSH(cfg_)) return;
    logger_->Debugf("Trying on port 443");
    auto client = GetSSHClient(SSHPort443(), logger_, -1, ssh_);
    if (!client) {
      if (!Stopped()) logger_->Errorf("Unable to fetch ssh connection: %s", client.error().Text());
      return;
    }
    if (SSHTest(**client, kPort443Texts)) outcome_.ssh443 = true;
  }

  void OverWebSocket() {
    logger_->Debugf("Trying over ssh over ws");
    // The proxy variables are used unless IngressOnly is set.
    auto ws = DialWebSocket(SSHEchoURL(), limits_.ws_handshake, !cfg_.IngressOnly, &stopper_);
    if (!ws) {
      if (Stopped()) return;
      logger_->Errorf("Error while creating websocket connection %v", ws.error());
      logger_->Warnf("Websocket Mode not supported, switching to sse mode for monitoring tunnel connection");
      outcome_.sse = true;
      outcome_.ws = false;
      return;
    }
    logger_->Debugf("WSS connection was successful");
    if (!ChecksSSH(cfg_)) return;
    // "22" serves only to name the address in messages; the stream is the WebSocket's socket.
    // client is declared after ws, so the SSH session is freed before the WebSocket is.
    auto client = GetSSHClient("22", logger_, (*ws)->Socket(), ssh_);
    if (!client) {
      if (!Stopped()) logger_->Errorf("Unable to fetch ssh connection: %s", client.error().Text());
      return;
    }
    if (SSHTest(**client, kWebSocketTexts)) outcome_.ssh_ws = true;
  }

  bool Stopped() const { return stopper_.Stopped(); }
  void Stop() { stopper_.Stop(); }
  const Outcome& outcome() const { return outcome_; }

 private:
  lumber::Logger* logger_;
  const Config& cfg_;
  // A copy, while cfg_ refers to the caller's Config, which must outlive the probes.
  const Limits limits_;
  SSHClientConfig ssh_;
  // Shared by all three probes and by ssh_.Stopper, so one Stop wakes every dial, poll and SSH
  // read.
  SocketStopper stopper_;
  Outcome outcome_;
};

}  // namespace

errs::error NetworkScanner::SelectBestMode(const core::Context& ctx) {
  Probes probes(logger_, *cfg_, limits_);
  std::mutex mu;
  std::condition_variable_any cv;
  int running = 3;
  std::vector<std::jthread> tasks;
  tasks.reserve(running);
  // The threads capture probes, mu, cv and running by reference; each tasks.clear() below joins
  // them before these locals go away.
  for (auto probe : {&Probes::Port22, &Probes::Port443, &Probes::OverWebSocket}) {
    auto task = core::StartThread("the tunnel mode probe", [&, probe] {
      (probes.*probe)();
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
    // probes.Stop() wakes the probes already started, so the join in clear() does not wait out
    // their full limits.
    if (!task) {
      // Those started end now: no mode is chosen on a part of the probes.
      probes.Stop();
      tasks.clear();
      return task.error();
    }
    tasks.push_back(std::move(*task));
  }

  bool cancelled = false;
  {
    std::unique_lock lock(mu);
    // Wakes when the last probe ends, when the decision limit passes, or when the context's stop
    // is requested.
    cv.wait_until(lock, ctx.StopToken(), std::chrono::steady_clock::now() + limits_.decision,
                  [&] { return running == 0; });
    // A cancellation counts only if probes are still running; if all finished, the decision goes
    // ahead.
    cancelled = running != 0 && ctx.Done();
  }
  // Whatever is still running counts as not got through; it is stopped now so
  // nothing outlives the call.
  const Outcome& o = probes.outcome();
  // Read before Stop, so flags set while probes are being shut down do not change the result.
  const bool ssh22 = o.ssh22, ssh443 = o.ssh443, ssh_ws = o.ssh_ws, ws = o.ws, sse = o.sse;
  probes.Stop();
  tasks.clear();
  if (cancelled) return nullptr;

  // Set independently of Mode: a failed WebSocket dial can still leave an SSH mode.
  if (sse) cfg_->MonitoringMode = "sse";
  if (ssh22 || ssh443 || ssh_ws) {
    cfg_->Mode = "ssh";
    // The first success in the order 22, 443, WebSocket wins: with ssh443 and ssh_ws both true the
    // type is "over_443".
    cfg_->SSHConnType = ssh22 ? kSSHConnTypes[0] : ssh443 ? kSSHConnTypes[1] : kSSHConnTypes[2];
    return nullptr;
  }
  const bool sshChecked = ChecksSSH(*cfg_);
  if (ws) {
    cfg_->Mode = "ws";
    cfg_->SSHConnType = "";
    if (sshChecked) logger_->Warnf("SSH Mode is not supported, falling back to pure websocket mode");
    else logger_->Warnf("%s; using pure websocket mode", kSSHNotChecked);
    return nullptr;
  }
  if (sshChecked) {
    logger_->Warnf(
        "SSH and Websocket modes both not supported, please allow either websocket or ssh traffic to port 443 of host "
        "%s",
        TunnelHost());
  } else {
    logger_->Warnf("Websocket mode not supported, please allow websocket traffic to port 443 of host %s; %s",
                   TunnelHost(), kSSHNotChecked);
  }
  // Reached only when no SSH probe got through and the WebSocket dial failed.
  return ErrNoModesSupported;
}

}  // namespace cindral::tunnelprobe
