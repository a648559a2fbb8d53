/*
 * Connects the probe's SSH client. DialTCP opens the TCP connection, unless the caller passes a
 * socket that already carries the stream. Handshake then runs libssh over that descriptor, checks
 * the server key with CheckHostKey, and only then sends the password. Client owns the libssh
 * session and any socket it dialled. Each Session it creates borrows that session for one channel,
 * so a Session must be destroyed before its Client.
 */
#include "tunnelprobe/sshclient.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "tunnelprobe/endpoints.h"
#include "tunnelprobe/socket_stopper.h"
#include "platform/unique_fd.h"

namespace cindral::tunnelprobe {
namespace {

using Clock = std::chrono::steady_clock;

// The most of a command's output that is kept.
constexpr std::size_t kMaxOutput = 64 * 1024;

using platform::UniqueFd;

// Lowercases the first letter so the text reads well inside a longer message: "Connection refused"
// becomes "connection refused".
std::string Errno(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// call_once, because the three probe threads can reach the handshake at the same time.
void InitLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// A TCP connection to addr (host:port) within limit; the socket is registered
// with the stopper (when given) as soon as it exists.
errs::Result<UniqueFd> DialTCP(const std::string& host, const std::string& port, const std::string& addr,
                               Clock::time_point deadline, SocketStopper* stopper) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return errs::Fail(errs::New(gofmt::Sprintf("dial tcp %s: lookup %s: %s", addr, host, gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
  std::string last = "no address";
  // Tries the addresses in order. last keeps the most recent failure, which is reported when none
  // connects ("no address" if the list gave none).
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the wait below can be bounded
    // and interrupted.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) {
      last = Errno(errno);
      continue;
    }
    // Declared after fd, so it is destroyed first: the socket is unregistered before UniqueFd
    // closes it, on every return and continue.
    StopperEntry entry(stopper, fd.get());
    // If Stop ran before the registration, Add has already shut the socket down; this returns
    // "stopped" instead of dialling it.
    if (stopper && stopper->Stopped()) return errs::Fail(errs::New(gofmt::Sprintf("dial tcp %s: stopped", addr)));
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Errno(errno);
      continue;
    }
    bool ready = false;
    while (!ready) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return errs::Fail(errs::New(gofmt::Sprintf("dial tcp %s: i/o timeout", addr)));
      pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stopper ? stopper->WakeFd() : -1, POLLIN, 0}};
      // Each poll lasts at most one second, and the deadline is checked again on every round.
      // EINTR simply loops. With no stopper the second entry is -1 and poll ignores it.
      int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0 && errno != EINTR) break;
      if (p[1].revents) return errs::Fail(errs::New(gofmt::Sprintf("dial tcp %s: stopped", addr)));
      ready = p[0].revents != 0;
    }
    // Writability only means the connect finished; SO_ERROR says whether it succeeded. A failed
    // address moves on to the next one.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = Errno(soerr);
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  return errs::Fail(errs::New(gofmt::Sprintf("dial tcp %s: connect: %s", addr, last)));
}

// Trailing '=' padding is dropped from both sides, so "SHA256:abc=" and "SHA256:abc" compare
// equal.
std::string StripPadding(std::string_view s) {
  while (s.ends_with('=')) s.remove_suffix(1);
  return std::string(s);
}

// Null when the server's key is the expected one.
errs::error CheckHostKey(ssh_session s, const std::string& expected, const std::string& addr) {
  ssh_key server = nullptr;
  if (ssh_get_server_publickey(s, &server) != SSH_OK) {
    return errs::New(gofmt::Sprintf("ssh: handshake failed: no host key from %s", addr));
  }
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(server, ssh_key_free);
  const auto mismatch = errs::New(gofmt::Sprintf("ssh: handshake failed: host key mismatch for %s", addr));
  std::string want(utils::TrimSpace(expected));
  // Fingerprint form: the server key's SHA256 hash is formatted with libssh and compared as text.
  // If the hash cannot be computed, the result is a mismatch.
  if (want.starts_with("SHA256:")) {
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(server, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) return mismatch;
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    ssh_clean_pubkey_hash(&hash);
    std::string got = fp ? fp : "";
    ssh_string_free_char(fp);
    return StripPadding(got) == StripPadding(want) ? nullptr : mismatch;
  }
  // Public-key form: only the first two words (type and base64) are read, so a trailing comment is
  // ignored. A line that does not parse gives its own error, separate from a mismatch, because
  // then the setting is at fault.
  std::istringstream words(want);
  std::string type, b64;
  words >> type >> b64;
  ssh_key key = nullptr;
  if (type.empty() || b64.empty() ||
      ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) {
    return errs::New(gofmt::Sprintf("ssh: the expected host key for %s is neither a fingerprint nor a public key", addr));
  }
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> want_key(key, ssh_key_free);
  return ssh_key_cmp(server, key, SSH_KEY_CMP_PUBLIC) == 0 ? nullptr : mismatch;
}

class Session : public SSHSession {
 public:
  Session(ssh_session s, ssh_channel ch, std::chrono::milliseconds limit) : s_(s), ch_(ch), limit_(limit) {}
  ~Session() override {
    ssh_channel_close(ch_);
    ssh_channel_free(ch_);
  }

  errs::error Run(const std::string& command, std::string& out) override {
    if (ssh_channel_request_exec(ch_, command.c_str()) != SSH_OK) {
      return errs::New(gofmt::Sprintf("ssh: command %s failed: %s", command, ssh_get_error(s_)));
    }
    // One deadline for the whole command, counted from the exec request; each read waits only for
    // the time that remains.
    const auto deadline = Clock::now() + limit_;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return errs::New("ssh: no end of the command's output in time");
      int n = ssh_channel_read_timeout(ch_, buf, sizeof buf, 0, static_cast<int>(left));
      if (n == SSH_ERROR) return errs::New(gofmt::Sprintf("ssh: %s", ssh_get_error(s_)));
      if (n > 0) {
        // Keeps at most kMaxOutput bytes; later bytes are still read and dropped, so the channel
        // keeps draining. With 65000 bytes held, a 4096-byte read adds 536.
        out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - std::min(kMaxOutput, out.size())));
        continue;
      }
      // A read of 0 means nothing arrived in time. The loop ends only on EOF or a closed channel;
      // otherwise it goes round and checks the deadline again.
      if (ssh_channel_is_eof(ch_) || !ssh_channel_is_open(ch_)) break;
    }
    // -1 means the server sent no exit status.
    int status = ssh_channel_get_exit_status(ch_);
    if (status == -1) return errs::New("wait: remote command exited without exit status or exit signal");
    if (status != 0) return errs::New(gofmt::Sprintf("Process exited with status %d", status));
    return nullptr;
  }

 private:
  ssh_session s_;
  ssh_channel ch_;
  std::chrono::milliseconds limit_;
};

class Client : public SSHClient {
 public:
  ~Client() override {
    if (s_) {
      ssh_disconnect(s_);
      ssh_free(s_);
    }
  }

  errs::Result<std::unique_ptr<SSHSession>> NewSession() override {
    ssh_channel ch = ssh_channel_new(s_);
    if (!ch) return errs::Fail(errs::New(gofmt::Sprintf("ssh: %s", ssh_get_error(s_))));
    if (ssh_channel_open_session(ch) != SSH_OK) {
      // The error text is taken before the channel is freed.
      auto err = errs::New(gofmt::Sprintf("ssh: %s", ssh_get_error(s_)));
      ssh_channel_free(ch);
      return errs::Fail(err);
    }
    // The session is not owned by the Session: only its channel is, and the Client frees the
    // session.
    return std::unique_ptr<SSHSession>(std::make_unique<Session>(s_, ch, limit_));
  }

  // Our own socket when we dialled (closed last, after the session is freed),
  // its stopper entry, then the session.
  UniqueFd own;
  std::unique_ptr<StopperEntry> entry;
  ssh_session s_ = nullptr;
  std::chrono::milliseconds limit_{30000};
};

// The handshake, the host-key check and the password over fd. libssh does not
// close a socket it is given: its owner does, after the session is freed.
errs::error Handshake(Client& client, int fd, const std::string& host, const std::string& addr,
                      const SSHClientConfig& config) {
  InitLibssh();
  // Stored in the client before any failure, so ~Client frees the session on every error path.
  client.s_ = ssh_new();
  if (!client.s_) return errs::New("ssh: cannot make a session");
  ssh_session s = client.s_;
  socket_t sock = fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, config.User.c_str());
  // Nothing of the user's own SSH set-up plays a part.
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // The limit is split for libssh: 2500 ms gives sec 2 and usec 500000. A zero limit becomes 1 ms,
  // so the timeout is never zero.
  long sec = static_cast<long>(config.ConnectLimit.count() / 1000);
  long usec = static_cast<long>(config.ConnectLimit.count() % 1000) * 1000;
  if (sec == 0 && usec == 0) usec = 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  if (ssh_connect(s) != SSH_OK) return errs::New(gofmt::Sprintf("ssh: handshake failed: %s", ssh_get_error(s)));
  // The key check comes before the password, so the password goes only to a server whose key
  // matches.
  if (auto err = CheckHostKey(s, config.HostKey, addr)) return err;
  if (ssh_userauth_password(s, nullptr, config.Password.c_str()) != SSH_AUTH_SUCCESS) {
    return errs::New("ssh: handshake failed: ssh: unable to authenticate, attempted methods [password]");
  }
  return nullptr;
}

// "[::1]" becomes "::1" for getaddrinfo and libssh; JoinHostPort adds the brackets back for
// messages.
std::string Unbracket(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // Any colon counts as an IPv6 literal: ("::1", "22") gives "[::1]:22", and ("h", "22") gives
  // "h:22".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

errs::Result<std::unique_ptr<SSHClient>> GetSSHClient(const std::string& port, lumber::Logger* logger, int conn,
                                                      const SSHClientConfig& config) {
  const std::string host = Unbracket(TunnelHost());
  const std::string addr = JoinHostPort(host, port);
  if (utils::TrimSpace(config.HostKey).empty()) {
    // Without a key to compare, the password would go to whoever answers.
    auto err = errs::New(gofmt::Sprintf("no expected SSH host key configured for %s", addr));
    logger->Debugf("%s", err.Text());
    return errs::Fail(err);
  }
  auto client = std::make_unique<Client>();
  client->limit_ = config.ConnectLimit;
  if (conn < 0) {
    auto fd = DialTCP(host, port, addr, Clock::now() + config.ConnectLimit, config.Stopper);
    errs::error err = fd ? nullptr : fd.error();
    if (fd) {
      client->own = std::move(*fd);
      // A second registration, since DialTCP's own entry ended when it returned; Stop can now shut
      // the live SSH connection down.
      client->entry = std::make_unique<StopperEntry>(config.Stopper, client->own.get());
      err = Handshake(*client, client->own.get(), host, addr, config);
    }
    if (err) {
      logger->Debugf("Failed to dial at %s  err : %s", addr, err.Text());
      return errs::Fail(err);
    }
    return std::unique_ptr<SSHClient>(std::move(client));
  }
  // The caller's socket is not stored in own and not registered here, so the caller stays in
  // charge of it.
  if (auto err = Handshake(*client, conn, host, addr, config)) {
    logger->Errorf("Error while creating ssh connection, %s", err.Text());
    return errs::Fail(err);
  }
  return std::unique_ptr<SSHClient>(std::move(client));
}

}  // namespace cindral::tunnelprobe
