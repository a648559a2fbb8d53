// SSH stand-ins of the tunnel host for the tunnel-mode probe, on 127.0.0.1:
// two SSH listeners (for "port 22" and "port 443") and a WebSocket listener
// whose upgraded stream carries SSH, each set to one behaviour. One ed25519
// host key is made at start; one account logs in by password. Every accepted
// connection and every password attempt is recorded as a JSON line.
//
//   SSHStandInOptions o;
//   o.password = "pw"; o.ssh22 = SSHMode::kClosed; o.ssh443 = SSHMode::kNologin;
//   SSHStandIn ssh(o);
//   ASSERT_TRUE(ssh.Start());
//   setenv("CINDRAL_TEST_TUNNEL_PROBE", ssh.ProbeSeam().c_str(), 1);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cindral::fakeservice {

struct Identity;

enum class SSHMode {
  kNologin,    // the account logs in; its command gets the no-login text and exit status 1
  kShell,      // the account has a shell: the command prints "testssh" and succeeds
  kRefuse,     // every password is refused
  kSilent,     // connections are accepted, nothing is ever said
  kClosed,     // nothing listens: connections are refused
  kNoUpgrade,  // WebSocket listener only: the upgrade is answered with 403
};

struct SSHStandInOptions {
  std::string user = "testssh";
  std::string password;
  SSHMode ssh22 = SSHMode::kClosed;
  SSHMode ssh443 = SSHMode::kClosed;
  SSHMode ws = SSHMode::kClosed;
  bool ws_tls = false;                          // the WebSocket listener speaks TLS ("wss://")
  std::shared_ptr<const Identity> identity;     // its certificate; null: one is made at start
  std::function<void(const std::string&)> log;  // also hands each recorded JSON line here
};

// Reads "password=PW ssh22=B ssh443=B ws=B" (B: nologin, shell, refuse,
// silent, closed; ws also no-upgrade; a listener not named is closed) into
// out. "" or the reason it was refused.
std::string ParseTunnelProbeSpec(const std::string& spec, SSHStandInOptions& out);

class SSHStandIn {
 public:
  explicit SSHStandIn(SSHStandInOptions options);
  ~SSHStandIn();
  SSHStandIn(const SSHStandIn&) = delete;
  SSHStandIn& operator=(const SSHStandIn&) = delete;

  bool Start();
  // Ends every connection and joins every task; called by the destructor too.
  void Stop();

  int Port22() const;
  int Port443() const;
  // "ws://127.0.0.1:P/ssh/echo" (or "wss://").
  std::string WSURL() const;
  // The host key as "SHA256:<base64>" and as an OpenSSH public-key line.
  std::string HostKeyFingerprint() const;
  std::string HostKeyLine() const;
  // The WebSocket listener's certificate (TLS only), PEM.
  std::string CertificatePEM() const;

  // {"ssh22":P,"ssh443":P,"ws":"ws://127.0.0.1:P/ssh/echo","host_key":"SHA256:..."}
  std::string SummaryJSON() const;
  // "host=127.0.0.1 ssh22=P ssh443=P ws=URL", the client's test seam.
  std::string ProbeSeam() const;

  // Recorded events: {"listener":"ssh22|ssh443|ws","event":"connection"} and
  // {"listener":..,"event":"password","user":..,"accepted":true|false}.
  std::vector<std::string> Events() const;
  // How many events of that kind a listener ("" for any) recorded.
  int Count(const std::string& listener, const std::string& event) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A forwarding proxy that only tunnels: CONNECT host:port to 127.0.0.1, then
// bytes both ways. Records each CONNECT target.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  bool Start();
  void Stop();
  int Port() const;
  std::vector<std::string> Targets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cindral::fakeservice
