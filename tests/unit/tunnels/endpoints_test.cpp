// Where the tunnel-mode probe goes for each environment.
#include <gtest/gtest.h>

#include <cstdio>

#include "fakeservice/client_seam.h"
#include "support/scoped_env.h"
#include "tunnelprobe/endpoints.h"

namespace cindral::tunnelprobe {
namespace {

using testsupport::ScopedEnv;

TEST(EndpointsTest, EnvironmentTable) {
  // Passing nullptr unsets the seam variable, so only the environment table and the server domain
  // decide the endpoints.
  ScopedEnv no_seam(kTunnelProbeSeamVariable, nullptr);
  struct Case {
    const char* env;
    const char* server_domain;
    const char* host;
    const char* echo;
  };
  // Only "dev" uses the ws scheme. A server domain replaces the echo address's host but, for
  // "dev", not TunnelHost.
  const Case cases[] = {
      {"dev", "", "localhost", "ws://localhost:9876/ssh/echo"},
      {"br-prod", "", "tunnel.cindral.example", "wss://tunnel.cindral.example/ssh/echo"},
      {"prod", "", "tunnel.cindral.example", "wss://tunnel.cindral.example/ssh/echo"},
      {"br-stage", "", "tunnel.stage.cindral.example", "wss://tunnel.stage.cindral.example/ssh/echo"},
      {"br-preprod", "", "tunnel.preprod.cindral.example", "wss://tunnel.preprod.cindral.example/ssh/echo"},
      // A server domain wins over the table, even for a name the table lacks.
      {"br-qa", "edge.example:8443", "edge.example:8443", "wss://edge.example:8443/ssh/echo"},
      {"dev", "edge.example:8443", "localhost", "ws://edge.example:8443/ssh/echo"},
  };
  fakeservice::CaptureLogger log;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.server_domain);
    // Each call sets the endpoints again, so a case sees nothing left over from the previous one.
    InitializeEndpoints(c.env, c.server_domain, &log);
    EXPECT_EQ(TunnelHost(), c.host);
    EXPECT_EQ(SSHEchoURL(), c.echo);
    EXPECT_EQ(SSHPort22(), "22");
    EXPECT_EQ(SSHPort443(), "443");
  }
}

TEST(EndpointsTest, TestSeamReplacesHostPortsAndAddress) {
  // The seam holds space-separated key=value pairs that replace the host, both ports and the echo
  // address, even for an environment the table knows.
  ScopedEnv seam(kTunnelProbeSeamVariable, "host=127.0.0.1 ssh22=4022 ssh443=4443 ws=ws://127.0.0.1:4080/ssh/echo");
  fakeservice::CaptureLogger log;
  InitializeEndpoints("br-prod", "", &log);
  EXPECT_EQ(TunnelHost(), "127.0.0.1");
  EXPECT_EQ(SSHPort22(), "4022");
  EXPECT_EQ(SSHPort443(), "4443");
  EXPECT_EQ(SSHEchoURL(), "ws://127.0.0.1:4080/ssh/echo");
}

// Fatal lines reach standard error so the death test can see them.
class StderrLogger : public fakeservice::CaptureLogger {
 public:
  // Each message is echoed to standard error before it is recorded as usual.
  void Write(lumber::Level level, const std::string& message, const std::source_location& where) override {
    std::fprintf(stderr, "%s\n", message.c_str());
    CaptureLogger::Write(level, message, where);
  }
};

TEST(EndpointsDeathTest, UnknownEnvironmentEndsTheProcess) {
  ScopedEnv no_seam(kTunnelProbeSeamVariable, nullptr);
  StderrLogger log;
  // EXPECT_EXIT runs the call in a child process and matches the text on its standard error; an
  // unknown environment with no server domain must exit with code 1.
  EXPECT_EXIT(InitializeEndpoints("br-qa", "", &log), ::testing::ExitedWithCode(1), "Invalid environment br-qa");
}

}  // namespace
}  // namespace cindral::tunnelprobe
