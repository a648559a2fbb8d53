#include "fakeservice/ssh_standin.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "fakeservice/identity.h"

namespace cindral::fakeservice {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Exec output in every mode but shell, sent with exit status 1.
constexpr const char* kNologinText = "This account is currently not available.\n";
// Bounds WriteAll, ReadHeader and the wait for the first SSH bytes after an upgrade.
constexpr auto kHandshakeWait = 10s;

// One side of a relay. Read and Write never wait: > 0 bytes moved, 0 the end
// of the stream (reads), -1 nothing can move now, -2 a failure.
class End {
 public:
  virtual ~End() = default;
  virtual int fd() const = 0;
  virtual long Read(char* buf, size_t n) = 0;
  virtual long Write(const char* data, size_t n) = 0;
};

class FdEnd : public End {
 public:
  explicit FdEnd(int fd) : fd_(fd) {}
  int fd() const override { return fd_; }
  long Read(char* buf, size_t n) override {
    // MSG_DONTWAIT keeps a call from blocking even on a blocking socket, so FdEnd meets the
    // never-wait contract; a recv of 0 passes through as the end of the stream.
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<long>(r);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }
  long Write(const char* data, size_t n) override {
    // With MSG_NOSIGNAL a vanished peer gives EPIPE, mapped to -2, instead of a signal.
    ssize_t r = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
  }

 private:
  int fd_;
};

class SslEnd : public End {
 public:
  SslEnd(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  int fd() const override { return fd_; }
  // Works only once fd is non-blocking, so OpenSSL reports WANT_READ or WANT_WRITE rather than
  // waiting.
  long Read(char* buf, size_t n) override {
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return static_cast<long>(got);
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
    // ZERO_RETURN is the peer's TLS close, the clean end; other errors are failures.
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
  }
  long Write(const char* data, size_t n) override {
    size_t put = 0;
    if (SSL_write_ex(ssl_, data, n, &put) == 1) return static_cast<long>(put);
    int e = SSL_get_error(ssl_, 0);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : -2;
  }

 private:
  SSL* ssl_;
  int fd_;
};

// Waits for fd (or wake); false at the deadline or on wake.
bool WaitFd(int fd, short events, int wake, Clock::time_point deadline) {
  // Polls in steps of at most 500 ms and recomputes what is left each round; an interrupted poll
  // just loops.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(std::min<long long>(left, 500))) < 0 && errno != EINTR) return false;
    // The wake pipe is checked first, so a stop wins even when fd is also ready.
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

bool WriteAll(End& end, const std::string& data, int wake) {
  size_t off = 0;
  auto deadline = Clock::now() + kHandshakeWait;
  while (off < data.size()) {
    long n = end.Write(data.data() + off, data.size() - off);
    if (n == -2) return false;
    if (n > 0) off += static_cast<size_t>(n);
    else if (!WaitFd(end.fd(), POLLOUT, wake, deadline)) return false;
  }
  return true;
}

// The request header, read one byte at a time so nothing after it is taken.
bool ReadHeader(End& end, int wake, std::string& out) {
  auto deadline = Clock::now() + kHandshakeWait;
  // One byte per read leaves whatever follows the blank line in the socket or TLS buffer for the
  // relay that reads next.
  while (!out.ends_with("\r\n\r\n")) {
    // Headers beyond 16 KiB are refused.
    if (out.size() > 16 * 1024) return false;
    char ch;
    long n = end.Read(&ch, 1);
    if (n == 0 || n == -2) return false;
    if (n == 1) out += ch;
    else if (!WaitFd(end.fd(), POLLIN, wake, deadline)) return false;
  }
  return true;
}

// Copies both ways until either side ends, a side fails or wake turns readable.
void Relay(End& x, End& y, int wake) {
  // At most one pending chunk per direction: a side is not read again until its chunk is fully
  // written, so a slow writer holds back its reader.
  std::string to_y, to_x;
  char buf[16 * 1024];
  bool x_end = false, y_end = false;
  for (;;) {
    bool moved = false;
    auto pull = [&](End& from, std::string& pending, bool& ended) {
      if (!pending.empty() || ended) return true;
      long n = from.Read(buf, sizeof buf);
      if (n > 0) {
        pending.assign(buf, static_cast<size_t>(n));
        moved = true;
      } else if (n == 0) {
        ended = true;
      }
      return n != -2;
    };
    auto push = [&](End& to, std::string& pending) {
      if (pending.empty()) return true;
      long n = to.Write(pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
        moved = true;
      }
      return n != -2;
    };
    // A -2 from any read or write ends the relay.
    if (!pull(x, to_y, x_end) || !push(y, to_y) || !pull(y, to_x, y_end) || !push(x, to_x)) return;
    // Ends once one side has reached its end and everything read from it has been delivered; e.g.
    // x closes with 100 bytes still pending for y, so the loop runs until those are written.
    if ((x_end && to_y.empty()) || (y_end && to_x.empty())) return;
    if (moved) continue;
    // A side is polled for reading only when its outgoing chunk is empty and it has not ended, and
    // for writing only when bytes wait for it; a side with neither gets fd -1, which poll ignores.
    const auto xe = static_cast<short>((to_y.empty() && !x_end ? POLLIN : 0) | (to_x.empty() ? 0 : POLLOUT));
    const auto ye = static_cast<short>((to_x.empty() && !y_end ? POLLIN : 0) | (to_y.empty() ? 0 : POLLOUT));
    pollfd p[3] = {{xe ? x.fd() : -1, xe, 0}, {ye ? y.fd() : -1, ye, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 3, 500) < 0 && errno != EINTR) return;
    if (p[2].revents) return;
    // POLLHUP is not treated here; a hangup shows up as a read of 0.
    if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) return;
  }
}

// These names are the values ParseTunnelProbeSpec accepts.
const char* ModeName(SSHMode m) {
  switch (m) {
    case SSHMode::kNologin: return "nologin";
    case SSHMode::kShell: return "shell";
    case SSHMode::kRefuse: return "refuse";
    case SSHMode::kSilent: return "silent";
    case SSHMode::kClosed: return "closed";
    case SSHMode::kNoUpgrade: return "no-upgrade";
  }
  return "";
}

std::string Base64(const unsigned char* data, size_t n) {
  // Room for 4 characters per 3 input bytes rounded up, plus the NUL EVP_EncodeBlock writes; e.g.
  // SHA-1's 20 bytes need 29 and yield 28 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// A listening (or, for "closed", bound but not listening) socket on 127.0.0.1.
int OpenListener(bool listening, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; getsockname reads the chosen port back. A bound socket that
  // never listens keeps its port taken while connections to it are refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listening && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// Splits on whitespace into key=value words, cutting at the first '='; e.g. "password=pw
// ssh22=shell ws=no-upgrade" sets the password, ssh22 to kShell and ws to kNoUpgrade. Keys not
// named keep the values already in out; the first bad word ends parsing with its reason.
std::string ParseTunnelProbeSpec(const std::string& spec, SSHStandInOptions& out) {
  std::istringstream words(spec);
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) return "not key=value: " + word;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "password") {
      out.password = value;
      continue;
    }
    SSHMode* target = key == "ssh22" ? &out.ssh22 : key == "ssh443" ? &out.ssh443 : key == "ws" ? &out.ws : nullptr;
    if (!target) return "unknown listener " + key;
    bool found = false;
    for (SSHMode m : {SSHMode::kNologin, SSHMode::kShell, SSHMode::kRefuse, SSHMode::kSilent, SSHMode::kClosed,
                      SSHMode::kNoUpgrade}) {
      // no-upgrade is accepted for the ws listener only; for ssh22 or ssh443 it yields the
      // unknown-behaviour message.
      if (value == ModeName(m) && (m != SSHMode::kNoUpgrade || key == "ws")) {
        *target = m;
        found = true;
      }
    }
    if (!found) return "unknown behaviour " + value + " for " + key;
  }
  return "";
}

struct SSHStandIn::Impl {
  SSHStandInOptions opt;
  // One bind holding the host key serves every SSH conversation; bind_mu keeps ssh_bind_accept_fd
  // calls on it one at a time.
  ssh_bind bind = nullptr;
  std::mutex bind_mu;
  std::string fingerprint, key_line;
  std::shared_ptr<const Identity> identity;
  SSL_CTX* tls = nullptr;
  // Once Stop writes a byte, the read end stays readable because nothing drains it, so every later
  // poll that watches it returns at once.
  int wake[2] = {-1, -1};

  struct Listener {
    std::string name;
    SSHMode mode = SSHMode::kClosed;
    int fd = -1;
    int port = 0;
    std::jthread acceptor;
  };
  Listener l22, l443, lws;

  // Guards stopping, live, conns, events and event_docs.
  mutable std::mutex mu;
  bool stopping = false;
  // Sockets Stop shuts down so that threads blocked on them return.
  std::set<int> live;
  std::list<std::jthread> conns;
  std::vector<std::string> events;
  std::vector<nlohmann::json> event_docs;

  // The log callback runs after the lock is released.
  void Record(nlohmann::json doc) {
    std::string line = doc.dump();
    {
      std::lock_guard lock(mu);
      events.push_back(line);
      event_docs.push_back(std::move(doc));
    }
    if (opt.log) opt.log(line);
  }

  // Keeps fd where Stop can shut it down; false when stopping already.
  bool Track(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    live.insert(fd);
    return true;
  }
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    live.erase(fd);
  }
  // The thread starts under the lock, so once Stop has set stopping no new thread can join the
  // list unseen.
  bool Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    conns.emplace_back(std::move(fn));
    return true;
  }

  bool Open(Listener& l, const char* name, SSHMode mode) {
    l.name = name;
    l.mode = mode;
    l.fd = OpenListener(mode != SSHMode::kClosed, l.port);
    if (l.fd < 0) return false;
    // Capturing l by reference holds because l is a member of Impl, which outlives the acceptor
    // joined in Stop.
    if (mode != SSHMode::kClosed) l.acceptor = std::jthread([this, &l] { Accept(l); });
    return true;
  }

  void Accept(Listener& l) {
    for (;;) {
      pollfd p[2] = {{l.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Record({{"listener", l.name}, {"event", "connection"}});
      // Once stopping, the new socket is closed and the acceptor ends.
      if (!Track(fd)) {
        ::close(fd);
        return;
      }
      const std::string name = l.name;
      const SSHMode mode = l.mode;
      bool spawned = Spawn([this, name, mode, fd] {
        // A silent listener accepts and then sends nothing until the wake pipe turns readable; an
        // interrupted poll is retried.
        if (mode == SSHMode::kSilent) {
          pollfd w = {wake[0], POLLIN, 0};
          while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
          }
          Untrack(fd);
          ::close(fd);
        } else if (name == "ws") {
          ServeWebSocket(fd);
        } else {
          ServeSSH(name, mode, fd);
        }
      });
      if (!spawned) {
        Untrack(fd);
        ::close(fd);
      }
    }
  }

  // Lives on ServeSSH's stack; its address is the userdata of the libssh callbacks, which run only
  // inside that function's key exchange and poll loop.
  struct Conversation {
    Impl* impl;
    std::string listener;
    SSHMode mode;
    ssh_channel channel = nullptr;
    bool exec = false;
    ssh_channel_callbacks_struct channel_cb{};
  };

  static int OnPassword(ssh_session, const char* user, const char* password, void* data) {
    auto* c = static_cast<Conversation*>(data);
    // Only when the mode is not refuse and both user and password equal the options; every attempt
    // is recorded with its outcome.
    const bool ok = c->mode != SSHMode::kRefuse && c->impl->opt.user == user && c->impl->opt.password == password;
    c->impl->Record({{"listener", c->listener}, {"event", "password"}, {"user", user}, {"accepted", ok}});
    return ok ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
  }
  // Only flags the request; the answer is written from ServeSSH's poll loop. Returning 0 accepts
  // it.
  static int OnExec(ssh_session, ssh_channel, const char*, void* data) {
    static_cast<Conversation*>(data)->exec = true;
    return 0;
  }
  static ssh_channel OnSessionChannel(ssh_session s, void* data) {
    auto* c = static_cast<Conversation*>(data);
    // A conversation takes a single session channel; later opens get null and are refused.
    if (c->channel) return nullptr;
    c->channel = ssh_channel_new(s);
    c->channel_cb.userdata = c;
    c->channel_cb.channel_exec_request_function = &OnExec;
    ssh_callbacks_init(&c->channel_cb);
    ssh_set_channel_callbacks(c->channel, &c->channel_cb);
    return c->channel;
  }

  // One SSH conversation on fd (tracked; libssh closes it).
  void ServeSSH(const std::string& listener, SSHMode mode, int fd) {
    ssh_session s = ssh_new();
    int rc;
    {
      std::lock_guard lock(bind_mu);
      rc = ssh_bind_accept_fd(bind, s, fd);
    }
    if (rc != SSH_OK) {
      Untrack(fd);
      // After a failed accept, fd is closed here only when the session has not taken it over, so
      // it is not closed twice.
      bool taken = ssh_get_fd(s) == fd;
      ssh_free(s);
      if (!taken) ::close(fd);
      return;
    }
    Conversation c{this, listener, mode};
    ssh_server_callbacks_struct cb{};
    cb.userdata = &c;
    cb.auth_password_function = &OnPassword;
    cb.channel_open_request_session_function = &OnSessionChannel;
    ssh_callbacks_init(&cb);
    ssh_set_server_callbacks(s, &cb);
    // Password is the only method offered.
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);
    if (ssh_handle_key_exchange(s) == SSH_OK) {
      ssh_event ev = ssh_event_new();
      ssh_event_add_session(ev, s);
      bool answered = false;
      // A conversation lasts at most 30 s and ends sooner on stop, on a poll error or once the
      // session closes.
      auto until = Clock::now() + 30s;
      while (Clock::now() < until && !Stopping()) {
        if (ssh_event_dopoll(ev, 100) == SSH_ERROR) break;
        // Answers the exec once: shell mode writes the configured user name with exit status 0,
        // others the nologin text with 1, then EOF and close.
        if (c.exec && !answered) {
          answered = true;
          const bool shell = mode == SSHMode::kShell;
          std::string text = shell ? opt.user + "\n" : kNologinText;
          ssh_channel_write(c.channel, text.data(), static_cast<uint32_t>(text.size()));
          ssh_channel_request_send_exit_status(c.channel, shell ? 0 : 1);
          ssh_channel_send_eof(c.channel);
          ssh_channel_close(c.channel);
        }
        if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;
      }
      ssh_event_remove_session(ev, s);
      ssh_event_free(ev);
    }
    // Untracks before ssh_disconnect and ssh_free, where libssh closes fd.
    if (c.channel) ssh_channel_free(c.channel);
    Untrack(fd);
    ssh_disconnect(s);
    ssh_free(s);
  }

  // The WebSocket listener: the upgrade, then SSH over the upgraded stream.
  void ServeWebSocket(int fd) {
    SSL* ssl = nullptr;
    std::unique_ptr<End> conn;
    // Releases in order: the End (an SslEnd points at ssl) before SSL_free, then untrack and close
    // fd.
    auto finish = [&] {
      conn.reset();
      if (ssl) SSL_free(ssl);
      Untrack(fd);
      ::close(fd);
    };
    if (tls) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      // The handshake still runs on a blocking socket; a 10 s receive timeout bounds a peer that
      // never speaks.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (SSL_accept(ssl) != 1) return finish();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // Non-blocking only after the handshake, so SslEnd's calls return WANT_* instead of waiting.
      conn = std::make_unique<SslEnd>(ssl, fd);
    } else {
      conn = std::make_unique<FdEnd>(fd);
    }
    std::string header;
    if (!ReadHeader(*conn, wake[0], header)) return finish();
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code ec;
    // A parse error stays in ec and is checked after the no-upgrade case, so no-upgrade answers
    // 403 to any request, valid or not.
    parser.put(boost::asio::buffer(header.data(), header.size()), ec);
    const std::string key(parser.get()[http::field::sec_websocket_key]);
    if (lws.mode == SSHMode::kNoUpgrade) {
      WriteAll(*conn, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", wake[0]);
      return finish();
    }
    // 400 when the header does not parse, Upgrade is not "websocket" in any case, or the key is
    // missing.
    if (ec || !boost::beast::iequals(parser.get()[http::field::upgrade], "websocket") || key.empty()) {
      WriteAll(*conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", wake[0]);
      return finish();
    }
    // Sec-WebSocket-Accept is Base64 of SHA-1 over the client key joined with the fixed WebSocket
    // GUID, as the handshake defines.
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    const std::string accept = Base64(digest, sizeof digest);

    // pair[1] becomes the SSH session's socket; pair[0] is relayed to the client.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return finish();
    if (!Track(pair[0]) || !Track(pair[1])) {
      Untrack(pair[0]);
      ::close(pair[0]);
      ::close(pair[1]);
      return finish();
    }
    const SSHMode mode = lws.mode;
    // If no thread can start, pair[1] is closed and pair[0] soon reads the end of the stream.
    if (!Spawn([this, mode, sshfd = pair[1]] { ServeSSH("ws", mode, sshfd); })) {
      Untrack(pair[1]);
      ::close(pair[1]);
    }
    // The 101 and the server's first SSH bytes leave in one write, so a client
    // that reads past the blank line would lose the banner.
    std::string first;
    FdEnd side(pair[0]);
    // Waits up to kHandshakeWait for the server's opening bytes and takes one read of them; if
    // none come, the 101 goes alone.
    if (WaitFd(pair[0], POLLIN, wake[0], Clock::now() + kHandshakeWait)) {
      char buf[4096];
      long n = side.Read(buf, sizeof buf);
      if (n > 0) first.assign(buf, static_cast<size_t>(n));
    }
    if (WriteAll(*conn,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + first,
                 wake[0])) {
      // Bytes after the 101 are copied as they are, without WebSocket frames.
      Relay(*conn, side, wake[0]);
    }
    ::shutdown(pair[0], SHUT_RDWR);
    Untrack(pair[0]);
    ::close(pair[0]);
    finish();
  }

  bool Stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }
};

SSHStandIn::SSHStandIn(SSHStandInOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}

SSHStandIn::~SSHStandIn() { Stop(); }

// A second call returns true without doing anything while the bind exists.
bool SSHStandIn::Start() {
  Impl& m = *impl_;
  if (m.bind) return true;
  // A peer that goes away mid-write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // Non-blocking, so Stop's single write never waits.
  if (::pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  ssh_init();
  ssh_key key = nullptr;
  // A new Ed25519 host key each Start, so the fingerprint differs between runs.
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return false;
  char* b64 = nullptr;
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK ||
      ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) {
    ssh_key_free(key);
    return false;
  }
  // "ssh-ed25519 <base64>", a known_hosts style key line.
  m.key_line = std::string("ssh-ed25519 ") + b64;
  ssh_string_free_char(b64);
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  m.fingerprint = fp;
  ssh_string_free_char(fp);
  ssh_clean_pubkey_hash(&hash);

  m.bind = ssh_bind_new();
  bool no = false;
  // Keeps the bind from reading system SSH server configuration files.
  ssh_bind_options_set(m.bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  ssh_bind_options_set(m.bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now

  // The TLS listener presents the identity given in the options, or one made here, which
  // CertificatePEM then returns.
  if (m.opt.ws_tls) {
    m.identity = m.opt.identity;
    if (!m.identity) {
      auto made = std::make_shared<Identity>();
      if (!made->Make()) return false;
      m.identity = made;
    }
    m.tls = SSL_CTX_new(TLS_server_method());
    if (!m.tls || SSL_CTX_use_certificate(m.tls, m.identity->cert) != 1 ||
        SSL_CTX_use_PrivateKey(m.tls, m.identity->key) != 1) {
      return false;
    }
  }
  // Opened in order; the first failure stops the rest and Start returns false.
  return m.Open(m.l22, "ssh22", m.opt.ssh22) && m.Open(m.l443, "ssh443", m.opt.ssh443) &&
         m.Open(m.lws, "ws", m.opt.ws);
}

// Order: flag and shutdowns under the lock, the wake byte, join the acceptors, join the connection
// threads, then free sockets, bind, TLS context and pipe that those threads used.
void SSHStandIn::Stop() {
  Impl& m = *impl_;
  if (!m.bind) return;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    for (int fd : m.live) ::shutdown(fd, SHUT_RDWR);
  }
  char b = 1;
  [[maybe_unused]] auto n = ::write(m.wake[1], &b, 1);
  for (auto* l : {&m.l22, &m.l443, &m.lws}) {
    if (l->acceptor.joinable()) l->acceptor.join();
  }
  // Joins outside the lock, since exiting threads take mu in Untrack; repeats until the list stays
  // empty.
  for (;;) {
    std::list<std::jthread> batch;
    {
      std::lock_guard lock(m.mu);
      if (m.conns.empty()) break;
      batch.swap(m.conns);
    }
    batch.clear();
  }
  for (auto* l : {&m.l22, &m.l443, &m.lws}) {
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
  }
  ssh_bind_free(m.bind);
  m.bind = nullptr;
  if (m.tls) SSL_CTX_free(m.tls);
  m.tls = nullptr;
  for (int& fd : m.wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int SSHStandIn::Port22() const { return impl_->l22.port; }
int SSHStandIn::Port443() const { return impl_->l443.port; }
// The path is fixed; the ws listener reads the upgrade header without looking at its target.
std::string SSHStandIn::WSURL() const {
  return std::string(impl_->opt.ws_tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->lws.port) +
         "/ssh/echo";
}
std::string SSHStandIn::HostKeyFingerprint() const { return impl_->fingerprint; }
std::string SSHStandIn::HostKeyLine() const { return impl_->key_line; }
std::string SSHStandIn::CertificatePEM() const { return impl_->identity ? impl_->identity->pem : ""; }

// ordered_json keeps the keys in insertion order, as in the line main prints.
std::string SSHStandIn::SummaryJSON() const {
  nlohmann::ordered_json j;
  j["ssh22"] = Port22();
  j["ssh443"] = Port443();
  j["ws"] = WSURL();
  j["host_key"] = HostKeyFingerprint();
  return j.dump();
}

std::string SSHStandIn::ProbeSeam() const {
  return "host=127.0.0.1 ssh22=" + std::to_string(Port22()) + " ssh443=" + std::to_string(Port443()) +
         " ws=" + WSURL();
}

std::vector<std::string> SSHStandIn::Events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

// An empty listener counts the event across all listeners; e.g. Count("", "password") gives every
// password attempt.
int SSHStandIn::Count(const std::string& listener, const std::string& event) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& d : impl_->event_docs) {
    if ((listener.empty() || d["listener"] == listener) && d["event"] == event) ++n;
  }
  return n;
}

// ---- The CONNECT proxy -----------------------------------------------------

struct ConnectProxy::Impl {
  int fd = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  std::jthread acceptor;
  mutable std::mutex mu;
  bool stopping = false;
  std::set<int> live;
  std::list<std::jthread> conns;
  // The request target of every header read, CONNECT or not.
  std::vector<std::string> targets;

  // The port comes after the last ':', e.g. "example:2222" gives 2222; the host part is ignored
  // and the tunnel always goes to 127.0.0.1. A target without a port gives 0, answered with 405.
  void Serve(int client) {
    FdEnd c(client);
    std::string header;
    int upstream = -1;
    if (ReadHeader(c, wake[0], header)) {
      std::istringstream line(header);
      std::string method, target;
      line >> method >> target;
      {
        std::lock_guard lock(mu);
        targets.push_back(target);
      }
      auto colon = target.rfind(':');
      int to_port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
      if (method == "CONNECT" && to_port > 0) {
        upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        bool tracked = false;
        {
          std::lock_guard lock(mu);
          // upstream is tracked only while not stopping; otherwise the client gets 502.
          if (!stopping) tracked = live.insert(upstream).second;
        }
        if (tracked && ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            WriteAll(c, "HTTP/1.1 200 Connection established\r\n\r\n", wake[0])) {
          FdEnd u(upstream);
          Relay(c, u, wake[0]);
        } else {
          WriteAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", wake[0]);
        }
      } else {
        WriteAll(c, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", wake[0]);
      }
    }
    // Untracking and closing happen under the lock Stop holds while shutting down live sockets, so
    // Stop never acts on a number already closed here.
    std::lock_guard lock(mu);
    for (int s : {client, upstream}) {
      if (s < 0) continue;
      live.erase(s);
      ::close(s);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}
ConnectProxy::~ConnectProxy() { Stop(); }

bool ConnectProxy::Start() {
  Impl& m = *impl_;
  if (m.fd >= 0) return true;
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  m.fd = OpenListener(true, m.port);
  if (m.fd < 0) return false;
  // Adds each accepted socket to live and starts its thread under the lock, so Stop's shutdown and
  // join cover it.
  m.acceptor = std::jthread([&m] {
    for (;;) {
      pollfd p[2] = {{m.fd, POLLIN, 0}, {m.wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      int c = ::accept4(m.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(m.mu);
      if (m.stopping) {
        ::close(c);
        return;
      }
      m.live.insert(c);
      m.conns.emplace_back([&m, c] { m.Serve(c); });
    }
  });
  return true;
}

void ConnectProxy::Stop() {
  Impl& m = *impl_;
  if (m.fd < 0) return;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    for (int s : m.live) ::shutdown(s, SHUT_RDWR);
  }
  char b = 1;
  [[maybe_unused]] auto n = ::write(m.wake[1], &b, 1);
  if (m.acceptor.joinable()) m.acceptor.join();
  std::list<std::jthread> all;
  {
    std::lock_guard lock(m.mu);
    // One swap suffices: after the acceptor has joined, nothing adds to conns; clearing the list
    // joins each jthread.
    all.swap(m.conns);
  }
  all.clear();
  ::close(m.fd);
  m.fd = -1;
  for (int& fd : m.wake) {
    ::close(fd);
    fd = -1;
  }
}

int ConnectProxy::Port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace cindral::fakeservice
