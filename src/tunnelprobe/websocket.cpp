#include "tunnelprobe/websocket.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cerrno>
#include <thread>

#include "pkg/core/thread.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/httpclient/raw_connection.h"
#include "pkg/utils/url.h"
#include "tunnelprobe/socket_stopper.h"

namespace cindral::tunnelprobe {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using httpclient::RawConnection;

constexpr std::size_t kMaxReplyHeader = 16 * 1024;

// Waits until fd is ready for events, the deadline passes or the stopper
// wakes; true when fd is ready.
bool WaitFor(int fd, short events, Clock::time_point deadline, SocketStopper* stopper) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopper ? stopper->WakeFd() : -1, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

class Conn : public WebSocketConn {
 public:
  Conn(std::unique_ptr<RawConnection> raw, SocketStopper* stopper) : raw_(std::move(raw)), stopper_(stopper) {}
  ~Conn() override {
    if (close_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(close_[1], &b, 1);
    }
    if (relay_.joinable()) relay_.join();
    for (int fd : {pair_[0], pair_[1]}) {
      if (fd < 0) continue;
      if (stopper_) stopper_->Remove(fd);
      ::close(fd);
    }
    for (int fd : close_) {
      if (fd >= 0) ::close(fd);
    }
  }

  int Socket() const override { return pair_[1]; }

  errs::error StartRelay() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0 ||
        ::pipe2(close_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return errs::New(gofmt::Sprintf("socket pair: %s", std::strerror(errno)));
    }
    ::fcntl(pair_[0], F_SETFL, ::fcntl(pair_[0], F_GETFL) | O_NONBLOCK);
    if (stopper_) {
      stopper_->Add(pair_[0]);
      stopper_->Add(pair_[1]);
    }
    auto relay = core::StartThread("the WebSocket relay", [this] { Relay(); });
    if (!relay) return relay.error();
    relay_ = std::move(*relay);
    return nullptr;
  }

 private:
  // Copies both ways until either side ends, then closes the SSH side.
  void Relay() {
    const int c = raw_->Socket(), a = pair_[0];
    std::string to_a, to_c;
    char buf[16 * 1024];
    bool c_end = false, a_end = false;
    for (;;) {
      bool moved = false;
      if (to_a.empty() && !c_end) {
        auto io = raw_->Read(buf, sizeof buf);
        if (io.err) break;
        if (io.end) c_end = true;
        if (io.n > 0) {
          to_a.assign(buf, io.n);
          moved = true;
        }
      }
      if (!to_a.empty()) {
        ssize_t n = ::send(a, to_a.data(), to_a.size(), MSG_NOSIGNAL);
        if (n > 0) {
          to_a.erase(0, static_cast<std::size_t>(n));
          moved = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          break;
        }
      }
      if (to_c.empty() && !a_end) {
        ssize_t n = ::recv(a, buf, sizeof buf, 0);
        if (n > 0) {
          to_c.assign(buf, static_cast<std::size_t>(n));
          moved = true;
        } else if (n == 0) {
          a_end = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          break;
        }
      }
      if (!to_c.empty()) {
        auto io = raw_->Write(to_c);
        if (io.err) break;
        if (io.n > 0) {
          to_c.erase(0, io.n);
          moved = true;
        }
      }
      if ((c_end && to_a.empty()) || (a_end && to_c.empty())) break;
      if (moved) continue;
      short ce = static_cast<short>((to_a.empty() && !c_end ? POLLIN : 0) | (to_c.empty() ? 0 : POLLOUT));
      short ae = static_cast<short>((to_c.empty() && !a_end ? POLLIN : 0) | (to_a.empty() ? 0 : POLLOUT));
      // A side with nothing to wait for is left out: a hung-up socket would
      // otherwise wake the poll at once, again and again.
      pollfd p[4] = {{ce ? c : -1, ce, 0},
                     {ae ? a : -1, ae, 0},
                     {close_[0], POLLIN, 0},
                     {stopper_ ? stopper_->WakeFd() : -1, POLLIN, 0}};
      if (::poll(p, 4, -1) < 0 && errno != EINTR) break;
      if (p[2].revents || p[3].revents) break;
      if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) break;
    }
    ::shutdown(a, SHUT_RDWR);
  }

  std::unique_ptr<RawConnection> raw_;
  SocketStopper* stopper_;
  int pair_[2] = {-1, -1};
  int close_[2] = {-1, -1};
  std::jthread relay_;
};

errs::error SendAll(RawConnection& raw, std::string_view data, Clock::time_point deadline, SocketStopper* stopper) {
  while (!data.empty()) {
    auto io = raw.Write(data);
    if (io.err) return io.err;
    data.remove_prefix(io.n);
    if (io.again && !WaitFor(raw.Socket(), POLLOUT, deadline, stopper)) return errs::New("i/o timeout");
  }
  return nullptr;
}

// Reads the reply's header one byte at a time, so not one byte of what the
// server sends after it (the SSH banner) is taken from the stream.
errs::Result<std::string> ReadReplyHeader(RawConnection& raw, Clock::time_point deadline, SocketStopper* stopper) {
  std::string header;
  while (!header.ends_with("\r\n\r\n")) {
    if (header.size() >= kMaxReplyHeader) return errs::Fail(errs::New("reply header too long"));
    char ch;
    auto io = raw.Read(&ch, 1);
    if (io.err) return errs::Fail(io.err);
    if (io.end) return errs::Fail(errs::New("unexpected EOF"));
    if (io.n == 1) {
      header += ch;
      continue;
    }
    if (!WaitFor(raw.Socket(), POLLIN, deadline, stopper)) return errs::Fail(errs::New("i/o timeout"));
  }
  return header;
}

errs::error CheckReply(const std::string& header, const std::string& key) {
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 reply has no body, whatever its fields say
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(header.data(), header.size()), ec);
  if (ec || !parser.is_header_done()) return errs::New("malformed HTTP response");
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    return errs::New(gofmt::Sprintf("bad handshake (status %d)", res.result_int()));
  }
  bool upgrade = false;
  for (const auto& token : http::token_list(res[http::field::connection])) {
    upgrade = upgrade || boost::beast::iequals(token, "upgrade");
  }
  if (!upgrade || !boost::beast::iequals(res[http::field::upgrade], "websocket")) {
    return errs::New("bad handshake (no upgrade to websocket)");
  }
  if (res[http::field::sec_websocket_accept] != WebSocketAccept(key)) {
    return errs::New("bad handshake (wrong Sec-WebSocket-Accept)");
  }
  return nullptr;
}

}  // namespace

std::string WebSocketAccept(const std::string& key) {
  std::string text = key + kWebSocketGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return utils::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

errs::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const std::string& url, std::chrono::milliseconds limit,
                                                           bool use_proxy, SocketStopper* stopper) {
  const auto deadline = Clock::now() + limit;
  const std::string shown = httpclient::RedactURL(url);
  auto parsed = utils::ParseURL(url);
  if (!parsed || (parsed->Scheme != "ws" && parsed->Scheme != "wss") || parsed->Host.empty()) {
    return errs::Fail(errs::New(gofmt::Sprintf("malformed ws or wss URL %q", shown)));
  }
  utils::URL target = *parsed;
  target.Scheme = parsed->Scheme == "wss" ? "https" : "http";

  RawConnection::Hooks hooks;
  if (stopper) {
    hooks.opened = [stopper](int fd) { stopper->Add(fd); };
    hooks.closing = [stopper](int fd) { stopper->Remove(fd); };
    hooks.cancelled = [stopper] { return stopper->Stopped(); };
  }
  auto raw = RawConnection::Dial(target.String(), limit, use_proxy, std::move(hooks), url);
  if (!raw) return errs::Fail(raw.error());

  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = utils::Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  std::string path = parsed->Path.empty() ? "/" : parsed->Path;
  if (!parsed->RawQuery.empty()) path += "?" + parsed->RawQuery;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + parsed->Host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto fail = [&](const errs::error& err) {
    return errs::Fail(errs::New(gofmt::Sprintf("websocket %q: %s", shown, httpclient::RedactURLsIn(err.Text()))));
  };
  if (auto err = SendAll(**raw, request, deadline, stopper)) return fail(err);
  auto header = ReadReplyHeader(**raw, deadline, stopper);
  if (!header) return fail(header.error());
  if (auto err = CheckReply(*header, key)) return fail(err);

  auto conn = std::make_unique<Conn>(std::move(*raw), stopper);
  if (auto err = conn->StartRelay()) return fail(err);
  return std::unique_ptr<WebSocketConn>(std::move(conn));
}

}  // namespace cindral::tunnelprobe
