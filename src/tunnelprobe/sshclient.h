// The probe's SSH client: password authentication after a check of the
// server's host key, and sessions that run one command. Dialled directly or
// run over a socket that carries the stream already (the WebSocket).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errs/error.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::tunnelprobe {

class SocketStopper;

struct SSHClientConfig {
  std::string User;
  std::string Password;
  // "SHA256:<base64>" or an OpenSSH public-key line ("ssh-ed25519 AAAA... [comment]").
  std::string HostKey;
  // The limit of the TCP connect and of each wait of the protocol.
  std::chrono::milliseconds ConnectLimit{30000};
  // When given, the client's sockets can be shut down from another thread.
  SocketStopper* Stopper = nullptr;
};

class SSHSession {
 public:
  virtual ~SSHSession() = default;
  // Runs command and puts what it wrote to standard output into out. An error
  // when it could not run, ended without an exit status, or with one other than 0.
  virtual errs::error Run(const std::string& command, std::string& out) = 0;
};

class SSHClient {
 public:
  virtual ~SSHClient() = default;
  virtual errs::Result<std::unique_ptr<SSHSession>> NewSession() = 0;
};

// No socket given (conn < 0): dials TunnelHost():port within the connect
// limit. Otherwise runs the handshake over conn (not taken over: the caller
// keeps and closes it). The handshake fails when the server's key is not the
// expected one; no password goes to a host whose key is not configured.
errs::Result<std::unique_ptr<SSHClient>> GetSSHClient(const std::string& port, lumber::Logger* logger, int conn,
                                                      const SSHClientConfig& config);

// The host's address as "host:port" (an IPv6 literal in brackets).
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace cindral::tunnelprobe
