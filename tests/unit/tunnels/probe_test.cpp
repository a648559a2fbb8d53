// The tunnel-mode probe against the SSH stand-ins of the tunnel host.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fakeservice/client_seam.h"
#include "fakeservice/ssh_standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tunnelprobe/endpoints.h"
#include "tunnelprobe/tunnelprobe.h"
#include "tunnelprobe/websocket.h"

namespace cindral::tunnelprobe {
namespace {

using namespace std::chrono_literals;
using fakeservice::SSHMode;
using fakeservice::SSHStandIn;
using fakeservice::SSHStandInOptions;
using lumber::Level;
using testsupport::ScopedEnv;

constexpr const char* kPassword = "Pr0be@Pass#123";

// Short limits: every probe here ends on its own long before them.
constexpr Limits kShort = {10s, 5s, 5s};

SSHStandInOptions Modes(SSHMode m22, SSHMode m443, SSHMode mws) {
  SSHStandInOptions o;
  o.password = kPassword;
  o.ssh22 = m22;
  o.ssh443 = m443;
  o.ws = mws;
  return o;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "CINDRAL_TEST_CA_FILE"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

  // Points the probe at ssh, with its host key unless cfg names another.
  errs::error Probe(SSHStandIn& ssh, const Limits& limits = kShort, const core::Context& ctx = core::Background()) {
    ScopedEnv seam(kTunnelProbeSeamVariable, ssh.ProbeSeam());
    InitializeEndpoints("br-prod", "", log_.get());
    cfg_.Env = "br-prod";
    cfg_.Password = kPassword;
    if (!key_override_) cfg_.HostKey = ssh.HostKeyFingerprint();
    NetworkScanner probe(log_.get(), &cfg_, limits);
    return probe.SelectBestMode(ctx);
  }
  void UseHostKey(std::string key) {
    cfg_.HostKey = std::move(key);
    key_override_ = true;
  }

  // A fresh record and log for the next case of a table.
  void Reset() {
    log_ = std::make_unique<fakeservice::CaptureLogger>();
    cfg_ = Config();
    key_override_ = false;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<fakeservice::CaptureLogger> log_ = std::make_unique<fakeservice::CaptureLogger>();
  Config cfg_;
  bool key_override_ = false;
};

TEST_F(ProbeTest, DecisionTable) {
  struct Case {
    const char* name;
    SSHMode m22, m443, mws;
    bool fails;
    const char* mode;
    const char* type;
    const char* monitoring;
    std::vector<std::pair<Level, std::string>> lines;
  };
  const std::string fallback = "SSH Mode is not supported, falling back to pure websocket mode";
  const std::string none =
      "SSH and Websocket modes both not supported, please allow either websocket or ssh traffic to port 443 of host "
      "127.0.0.1";
  const Case cases[] = {
      {"port 22 first", SSHMode::kNologin, SSHMode::kNologin, SSHMode::kNologin, false, "ssh", "over_22", "",
       {{Level::kDebug, "SSH connection over port 22 successful"}}},
      {"22 closed, 443 passes", SSHMode::kClosed, SSHMode::kNologin, SSHMode::kClosed, false, "ssh", "over_443", "sse",
       {{Level::kDebug, "SSH connection over port 443 successful"}}},
      {"both ports closed, SSH over the WebSocket", SSHMode::kClosed, SSHMode::kClosed, SSHMode::kNologin, false, "ssh",
       "over_ws", "", {{Level::kDebug, "WSS connection was successful"}, {Level::kDebug, "SSH connection over ws successful"}}},
      {"WebSocket opens, SSH refused everywhere", SSHMode::kRefuse, SSHMode::kRefuse, SSHMode::kRefuse, false, "ws", "",
       "", {{Level::kWarn, fallback}, {Level::kError, "Unable to fetch ssh connection: "}}},
      {"everything blocked", SSHMode::kClosed, SSHMode::kClosed, SSHMode::kClosed, true, "", "", "sse",
       {{Level::kError, "Error while creating websocket connection "},
        {Level::kWarn, "Websocket Mode not supported, switching to sse mode for monitoring tunnel connection"},
        {Level::kWarn, none}}},
      {"an account with a shell does not count", SSHMode::kShell, SSHMode::kShell, SSHMode::kNoUpgrade, true, "", "",
       "sse",
       {{Level::kDebug, "Well, this shouldn't happen [SSH_O_22 succeeded]"},
        {Level::kWarn, "Well, this shouldn't happen [SSH_O_443 succeeded]"},
        {Level::kWarn, none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const int open_before = OpenDescriptors();
    errs::error err;
    {
      SSHStandIn ssh(Modes(c.m22, c.m443, c.mws));
      ASSERT_TRUE(ssh.Start());
      err = Probe(ssh);
    }
    // Sockets, socket pairs and pipes of the probe are all closed again.
    EXPECT_EQ(OpenDescriptors(), open_before);
    if (c.fails) EXPECT_EQ(err, ErrNoModesSupported);
    else EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg_.Mode, c.mode);
    EXPECT_EQ(cfg_.SSHConnType, c.type);
    EXPECT_EQ(cfg_.MonitoringMode, c.monitoring);
    for (const auto& [level, text] : c.lines) EXPECT_TRUE(log_->Has(level, text)) << text;
    EXPECT_FALSE(log_->Has(Level::kWarn, fallback) && c.fails);
  }
}

TEST_F(ProbeTest, PendingWebSocketAtTheLimitStillGivesWebSocketMode) {
  SSHStandIn ssh(Modes(SSHMode::kClosed, SSHMode::kClosed, SSHMode::kSilent));
  ASSERT_TRUE(ssh.Start());
  const auto start = std::chrono::steady_clock::now();
  auto err = Probe(ssh, {1s, 5s, 60s});
  // The dial still waiting is stopped, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg_.Mode, "ws");
  EXPECT_EQ(cfg_.SSHConnType, "");
  EXPECT_EQ(cfg_.MonitoringMode, "");
}

TEST_F(ProbeTest, CancelledContextRecordsNothing) {
  SSHStandIn ssh(Modes(SSHMode::kSilent, SSHMode::kSilent, SSHMode::kSilent));
  ASSERT_TRUE(ssh.Start());
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::jthread canceller([&ssh, cancel = cancel] {
    for (int i = 0; i < 1000 && ssh.Count("", "connection") < 3; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto err = Probe(ssh, {60s, 60s, 60s}, ctx);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ssh.Count("", "connection"), 3);
  EXPECT_EQ(cfg_.Mode, "");
  EXPECT_EQ(cfg_.SSHConnType, "");
  EXPECT_EQ(cfg_.MonitoringMode, "");
}

// The certificate of a wss listener is checked like that of every other call.
TEST_F(ProbeTest, SecureWebSocketTrustsOnlyTheConfiguredAuthority) {
  auto o = Modes(SSHMode::kClosed, SSHMode::kClosed, SSHMode::kNologin);
  o.ws_tls = true;
  SSHStandIn ssh(o);
  ASSERT_TRUE(ssh.Start());
  ASSERT_TRUE(ssh.WSURL().starts_with("wss://"));

  EXPECT_EQ(Probe(ssh), ErrNoModesSupported);
  EXPECT_EQ(ssh.Count("ws", "password"), 0);

  testsupport::TempDir dir("cindral-probe");
  const std::string ca = (dir.path() / "ca.pem").string();
  std::ofstream(ca) << ssh.CertificatePEM();
  ScopedEnv trust("CINDRAL_TEST_CA_FILE", ca);
  Reset();
  EXPECT_FALSE(Probe(ssh));
  EXPECT_EQ(cfg_.SSHConnType, "over_ws");
}

TEST_F(ProbeTest, WebSocketGoesThroughTheProxyOfTheProxyVariables) {
  SSHStandIn ssh(Modes(SSHMode::kClosed, SSHMode::kClosed, SSHMode::kNologin));
  ASSERT_TRUE(ssh.Start());
  fakeservice::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());
  ScopedEnv via("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  EXPECT_FALSE(Probe(ssh));
  EXPECT_EQ(cfg_.SSHConnType, "over_ws");
  const std::string ws_host = ssh.WSURL().substr(5, ssh.WSURL().find("/ssh") - 5);
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{ws_host});
}

// A proxy named with its credentials: a failed dial shows neither.
TEST_F(ProbeTest, ProxyCredentialsStayOutOfTheLog) {
  SSHStandIn ssh(Modes(SSHMode::kClosed, SSHMode::kClosed, SSHMode::kNologin));
  ASSERT_TRUE(ssh.Start());
  SSHStandIn closed(Modes(SSHMode::kClosed, SSHMode::kClosed, SSHMode::kClosed));
  ASSERT_TRUE(closed.Start());
  ScopedEnv via("http_proxy", "http://proxyuser:Sup3rSecret@127.0.0.1:" + std::to_string(closed.Port22()));
  EXPECT_EQ(Probe(ssh), ErrNoModesSupported);
  ASSERT_TRUE(log_->Has(Level::kError, "Error while creating websocket connection ")) << "no dial failure";
  for (const auto& [level, line] : log_->Lines()) {
    EXPECT_EQ(line.find("Sup3rSecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("proxyuser"), std::string::npos) << line;
  }
}

TEST_F(ProbeTest, HostKeyDecidesWhetherThePasswordIsSent) {
  SSHStandIn other(Modes(SSHMode::kClosed, SSHMode::kClosed, SSHMode::kClosed));
  ASSERT_TRUE(other.Start());
  struct Case {
    const char* name;
    std::function<std::string(const SSHStandIn&)> key;
    bool logs_in;
    const char* debug;
  };
  const Case cases[] = {
      {"fingerprint", [](const SSHStandIn& s) { return s.HostKeyFingerprint(); }, true, ""},
      {"public-key line", [](const SSHStandIn& s) { return s.HostKeyLine() + " tunnel host"; }, true, ""},
      {"another host's key", [&other](const SSHStandIn&) { return other.HostKeyFingerprint(); }, false,
       "host key mismatch"},
      {"another host's key line", [&other](const SSHStandIn&) { return other.HostKeyLine(); }, false,
       "host key mismatch"},
      // Without a key SSH is not even dialled, and the user is told why.
      {"no key", [](const SSHStandIn&) { return std::string(); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SSHStandIn ssh(Modes(SSHMode::kNologin, SSHMode::kClosed, SSHMode::kClosed));
    ASSERT_TRUE(ssh.Start());
    UseHostKey(c.key(ssh));
    auto err = Probe(ssh);
    EXPECT_EQ(ssh.Count("ssh22", "password"), c.logs_in ? 1 : 0);
    EXPECT_EQ(cfg_.SSHConnType, c.logs_in ? "over_22" : "");
    EXPECT_EQ(static_cast<bool>(err), !c.logs_in);
    if (*c.debug) {
      EXPECT_TRUE(log_->Has(Level::kDebug, c.debug));
    }
    if (c.key(ssh).empty()) {
      EXPECT_EQ(ssh.Count("ssh22", "connection"), 0);
      EXPECT_TRUE(log_->Has(Level::kWarn, kSSHNotChecked));
    } else {
      EXPECT_FALSE(log_->Has(Level::kWarn, kSSHNotChecked));
    }
  }
}

// The server's first SSH bytes come in the same write as the 101 reply: the
// dial must leave them on the stream.
TEST_F(ProbeTest, BannerRightAfterTheUpgradeStaysOnTheStream) {
  SSHStandIn ssh(Modes(SSHMode::kClosed, SSHMode::kClosed, SSHMode::kNologin));
  ASSERT_TRUE(ssh.Start());
  auto ws = DialWebSocket(ssh.WSURL(), 5s, true, nullptr);
  ASSERT_TRUE(ws) << ws.error().Text();
  std::string got;
  while (got.size() < 8) {
    pollfd p = {(*ws)->Socket(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    char buf[64];
    ssize_t n = ::recv((*ws)->Socket(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("SSH-2.0-")) << got;
}

TEST(WebSocketTest, AcceptValueOfTheProtocolExample) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace cindral::tunnelprobe
