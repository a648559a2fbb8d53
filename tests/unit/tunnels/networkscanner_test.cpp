// The network scan in-process, against the stand-in service (host checks) and
// the SSH stand-ins (probe).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "fakeservice/ssh_standin.h"
#include "pkg/core/interfaces.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/networkscanner/networkscanner.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/scoped_env.h"
#include "tunnelprobe/endpoints.h"

namespace cindral::networkscanner {
namespace {

using namespace std::chrono_literals;
using fakeservice::Reply;
using fakeservice::SSHMode;
using lumber::Level;

const char* const kHealthRoutes[] = {"/tovald/health", "/health", "/api/health/status", "/health/status",
                                     "/tunnel/v3/mac/64bit/latest"};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_ = std::make_unique<fakeservice::ScopedServiceSeam>(svc_.BaseURL());
    for (const char* path : kHealthRoutes) svc_.Set("GET", path, Reply(200, "OK"));
    fakeservice::SSHStandInOptions o;
    o.password = "pw";
    o.ssh22 = SSHMode::kNologin;
    ssh_ = std::make_unique<fakeservice::SSHStandIn>(o);
    ASSERT_TRUE(ssh_->Start());
    probe_seam_ = std::make_unique<testsupport::ScopedEnv>(tunnelprobe::kTunnelProbeSeamVariable, ssh_->ProbeSeam());
    cfg_.TunnelProbeUser = "testssh";
    cfg_.TunnelProbePassword = "pw";
    cfg_.TunnelHostKey = ssh_->HostKeyFingerprint();
  }
  void TearDown() override {
    probe_seam_.reset();
    ssh_.reset();
    seam_.reset();
    svc_.Stop();
  }

  // The tables have no "test" entries of their own: they get the stand-in's.
  static void FillTestEntries() {
    for (auto* table : {&global::TovaldBaseURL, &global::TunnelServerBaseURL, &global::QarnBaseURL,
                        &global::StorageBaseURL, &global::DownloadHost, &global::SecondaryDownloadHost}) {
      (*table)()["test"] = (*table)()["prod"];
    }
  }
  std::shared_ptr<core::NetworkScanner> Scanner(const std::string& env, ScanLimits limits = {}) {
    if (env == "test") FillTestEntries();
    cfg_.Env = env;
    return NewNetworkScanner(&cfg_, &th_, &log_, limits);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(svc_.Port()); }

  fakeservice::FakeService svc_;
  std::unique_ptr<fakeservice::ScopedServiceSeam> seam_;
  std::unique_ptr<fakeservice::SSHStandIn> ssh_;
  std::unique_ptr<testsupport::ScopedEnv> probe_seam_;
  fakeservice::CaptureLogger log_;
  terminal::TerminalHelper th_{&log_, true};
  config::Config cfg_;
};

TEST_F(ScannerTest, HostsToScan) {
  auto hosts = Scanner("prod")->GetHostsToScan();
  struct Row {
    const char* key;
    const char* path;
    const char* what;
  };
  const Row rows[] = {
      {"apiHost", "/tovald/health", "API Host"},
      {"tunnelHost", "/health", "Tunnel Host"},
      {"qarnHost", "/api/health/status", "Authentication Host"},
      {"storageHost", "/health/status", "Storage Host"},
      {"downloadHost", "/tunnel/v3/mac/64bit/latest", "Download Assets Host"},
      {"secondaryDownloadHost", "/tunnel/v3/mac/64bit/latest", "Download Assets Host"},
  };
  ASSERT_EQ(hosts.size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const auto& info = hosts.at(r.key);
    EXPECT_EQ(info.URL, svc_.BaseURL() + r.path);
    EXPECT_EQ(info.HostName, Host());
    EXPECT_EQ(info.SuccessMessage, std::string(r.what) + " " + Host() + " is reachable");
    EXPECT_EQ(info.ErrorMessage, std::string(r.what) + " " + Host() + " is unreachable");
  }
}

TEST_F(ScannerTest, PassesWithTheProbeAndWithoutAuthentication) {
  // A download host that answers with the program itself passes too: only the
  // status counts, the body is not read (nor held to the client's reply cap).
  svc_.Set("GET", "/tunnel/v3/mac/64bit/latest", Reply(200, std::string(9 << 20, 'x')).Type("application/octet-stream"));
  auto scanner = Scanner("prod");
  EXPECT_FALSE(scanner->Scan(core::Background(), scanner->GetHostsToScan()));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Network Scan Passed!"));
  EXPECT_EQ(ssh_->Count("ssh22", "password"), 1);
  for (const auto& req : svc_.Requests()) EXPECT_EQ(req.Header("Authorization"), "") << req.path;
}

// In the environment "test" the probe never runs and the scan has 2 s.
TEST_F(ScannerTest, TestEnvironmentSkipsTheProbeAndHasTwoSeconds) {
  auto scanner = Scanner("test");
  EXPECT_FALSE(scanner->Scan(core::Background(), scanner->GetHostsToScan()));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Network Scan Passed!"));
  EXPECT_EQ(ssh_->Count("", "connection"), 0);

  svc_.Set("GET", "/api/health/status", Reply().Hang());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(scanner->Scan(core::Background(), scanner->GetHostsToScan()), errs::ErrNetworkScanTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(log_.Has(Level::kInfo, "\nNetwork Scan Timed Out!"));
}

TEST_F(ScannerTest, HangingHostPastTheLimitTimesOut) {
  svc_.Set("GET", "/health/status", Reply().Hang());
  ScanLimits limits;
  limits.scan = 300ms;
  auto scanner = Scanner("prod", limits);
  EXPECT_EQ(scanner->Scan(core::Background(), scanner->GetHostsToScan()), errs::ErrNetworkScanTimeout);
  EXPECT_TRUE(log_.Has(Level::kInfo, "\nNetwork Scan Timed Out!"));
  // The check that was cut short says nothing of the host.
  EXPECT_FALSE(log_.Has(Level::kWarn, "Storage Host"));
  EXPECT_FALSE(log_.Has(Level::kInfo, "Network Scan Failed!"));
}

TEST_F(ScannerTest, CancelledScanFailsQuietly) {
  for (const char* path : kHealthRoutes) svc_.Set("GET", path, Reply().Hang());
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::jthread canceller([this, cancel = cancel] {
    for (int i = 0; i < 1000 && svc_.Requests().size() < 6; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto scanner = Scanner("prod");
  EXPECT_EQ(scanner->Scan(ctx, scanner->GetHostsToScan()), errs::ErrNetworkScanFailed);
  EXPECT_EQ(svc_.Requests().size(), 6u);
  for (const auto& [level, line] : log_.Lines()) {
    if (level == Level::kDebug) continue;
    EXPECT_TRUE(line.find("Running Network Scanner") != std::string::npos) << line;
  }
}

// A base address that is no URL fails like a host that does not answer.
TEST_F(ScannerTest, BaseThatIsNoURLCountsAsUnreachable) {
  FillTestEntries();
  global::TovaldBaseURL()["test"] = "http://api.example:port/tovald";
  cfg_.Env = "test";
  auto scanner = NewNetworkScanner(&cfg_, &th_, &log_);
  auto hosts = scanner->GetHostsToScan();
  EXPECT_EQ(hosts.at("apiHost").HostName, "");
  EXPECT_EQ(scanner->Scan(core::Background(), hosts), errs::ErrNetworkScanFailed);
  EXPECT_TRUE(log_.Has(Level::kWarn, "API Host  is unreachable"));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Kindly check connectivity and allow HTTPS traffic to below hosts"));
}

}  // namespace
}  // namespace cindral::networkscanner
