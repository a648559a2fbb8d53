/*
 * Runs a minimal HTTP/1.1 server on a loopback port chosen by the kernel. It answers one request
 * per connection with scripted replies and logs each request it parses. Start binds and spawns a
 * jthread that polls the listener and serves accepted connections one at a time on that thread, so
 * a slow client delays the next one. Set, Next and Requests share the Impl mutex with that loop,
 * and the destructor joins the loop before closing the listener.
 */
#include "fakeservice/body_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace cindral::fakeservice {

struct BodyServer::Impl {
  int listener = -1;
  int port = 0;
  std::jthread loop;
  mutable std::mutex mu;
  // Until Set is called, every request gets 200 with "{}".
  std::vector<Reply> replies{Reply(200, "{}")};
  size_t index = 0;
  int used = 0;
  std::vector<RecordedRequest> log;

  Reply Next() {
    std::lock_guard lock(mu);
    Reply r = replies[index];
    // A reply with repeat above zero is sent that many times before moving on; the last reply is
    // repeated forever. Replies {A repeat 2, B} give A, A, B, B, and so on.
    if (r.repeat > 0 && ++used >= r.repeat && index + 1 < replies.size()) {
      ++index;
      used = 0;
    }
    return r;
  }

  // Reads until the head is complete and then the body's Content-Length bytes.
  static bool ReadRequest(int fd, RecordedRequest& rec) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = data.substr(0, head_end);
          size_t line_end = head.find("\r\n");
          std::string line = head.substr(0, line_end);
          // The target is everything between the first and the last space of the request line.
          size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
          if (sp1 == std::string::npos || sp2 <= sp1) return false;
          rec.method = line.substr(0, sp1);
          std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
          size_t q = target.find('?');
          rec.path = target.substr(0, q);
          if (q != std::string::npos) rec.query = target.substr(q + 1);
          // Each header line starts two characters past the previous CRLF. Lines without a colon
          // are skipped, and leading spaces of the value are trimmed.
          for (size_t at = line_end; at != std::string::npos && at < head.size();) {
            size_t next = head.find("\r\n", at + 2);
            std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
              std::string value = h.substr(colon + 1);
              while (!value.empty() && value.front() == ' ') value.erase(0, 1);
              rec.headers.emplace_back(h.substr(0, colon), value);
            }
            at = next;
          }
          std::string cl = rec.Header("Content-Length");
          length = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
        }
      }
      // Bytes beyond the declared body are ignored.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
        rec.body = data.substr(head_end + 4, length);
        return true;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A closed connection, an error, or the 5-second receive timeout set by the loop ends the
      // request with no reply.
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  void Serve(int fd) {
    RecordedRequest rec;
    if (ReadRequest(fd, rec)) {
      {
        std::lock_guard lock(mu);
        log.push_back(rec);
      }
      Reply r = Next();
      // Every reply closes the connection, so each request needs a new one.
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Reply\r\nContent-Type: " + r.content_type +
                        "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        r.body;
      for (size_t sent = 0; sent < out.size();) {
        // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE; a failed send drops the
        // rest.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  }
};

BodyServer::BodyServer() : impl_(std::make_unique<Impl>()) {}

BodyServer::~BodyServer() {
  // The loop is stopped first so the thread no longer polls the listener when it is closed.
  if (impl_->loop.joinable()) {
    impl_->loop.request_stop();
    impl_->loop.join();
  }
  if (impl_->listener >= 0) ::close(impl_->listener);
}

bool BodyServer::Start() {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // On failure the listener stays open until the destructor closes it.
    return false;
  }
  impl_->port = ntohs(addr.sin_port);
  // The loop keeps a raw Impl pointer, which outlives the thread because the destructor joins it
  // first.
  impl_->loop = std::jthread([impl = impl_.get()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{impl->listener, POLLIN, 0};
      // The 50 ms poll timeout bounds how long a stop request waits.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that connects and sends nothing cannot hold the server.
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      impl->Serve(fd);
    }
  });
  return true;
}

std::string BodyServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void BodyServer::Set(std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  // An empty list falls back to the default reply, so Next always has one to index.
  if (replies.empty()) replies.push_back(Reply(200, "{}"));
  impl_->replies = std::move(replies);
  impl_->index = 0;
  impl_->used = 0;
}

std::vector<RecordedRequest> BodyServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace cindral::fakeservice
