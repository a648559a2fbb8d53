#include "pkg/utils/httpserver/httpserver.h"

// Asio orders a handler's memory with fences, which ThreadSanitizer does not
// model and GCC warns about; the strands and the pool's lock give the order
// that the sanitizer checks.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/core/work_queue.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool FieldNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded (a malformed escape stays as it is); plus_is_space for queries.
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

Fields ParseQueryFields(std::string_view query) {
  Fields out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(PercentDecode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true));
  }
  return out;
}


// A request body as Beast reads it. A body of known length goes into one text
// of that size; one in chunks into pieces of 1 MiB, joined at the end while
// each piece is freed as it is copied. Growing one text by doubling would
// hold the old and the new block at once, half again as much as the body.
struct PiecewiseBody {
  struct value_type {
    std::uint64_t limit = 0;  // never reserve more than this
    std::uint64_t size = 0;
    std::vector<std::string> pieces;

    std::string Join() {
      if (pieces.size() == 1) return std::move(pieces.front());
      std::string out;
      out.reserve(size);
      for (auto& piece : pieces) {
        out += piece;
        std::string().swap(piece);
      }
      pieces.clear();
      return out;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      body_.pieces.clear();
      body_.size = 0;
      if (length && *length <= body_.limit) {
        known_ = true;
        body_.pieces.emplace_back().reserve(static_cast<std::size_t>(*length));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        Append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    static constexpr std::size_t kPiece = 1 << 20;

    void Append(const char* data, std::size_t n) {
      body_.size += n;
      while (n > 0) {
        if (body_.pieces.empty() || (!known_ && body_.pieces.back().size() >= kPiece)) {
          body_.pieces.emplace_back().reserve(kPiece);
        }
        std::string& last = body_.pieces.back();
        std::size_t take = known_ ? n : std::min(n, kPiece - last.size());
        last.append(data, take);
        data += take;
        n -= take;
      }
    }

    value_type& body_;
    bool known_ = false;
  };
};

std::string BindErrorText(int code) {
  std::string text = code ? std::strerror(code) : "cannot bind";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// ---- Request, Response, Router ---------------------------------------------------

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (FieldNameEquals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return FieldNameEquals(h.first, name); }));
}

std::optional<std::string_view> Request::Param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

bool Request::ClientGone() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  if (p.revents & POLLIN) {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return false;
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return FieldNameEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::SetContent(std::string content, std::string_view type) {
  body = std::move(content);
  SetHeader("Content-Type", std::string(type));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (FieldNameEquals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Router::Route(std::string_view method, std::string_view path, Handler handler, Work work) {
  routes_.push_back(Entry{std::string(method), std::string(path), std::move(handler), work});
}

void Router::SetScreen(std::function<bool(const Request&, Response&)> s) { screen = std::move(s); }
void Router::SetLogger(std::function<void(const Request&, const Response&)> l) { logger = std::move(l); }
void Router::SetFailureReporter(std::function<void(const Request&, std::string_view)> r) { reporter = std::move(r); }

const Router::Entry* Router::Find(std::string_view method, std::string_view path) const {
  auto find = [&](std::string_view m) -> const Entry* {
    for (const auto& e : routes_) {
      if (e.path == path && (e.method == m || e.method == "*")) return &e;
    }
    return nullptr;
  };
  const Entry* e = find(method);
  if (!e && method == "HEAD") e = find("GET");
  return e;
}

// ---- Server ------------------------------------------------------------------------

class Connection;

struct Server::Impl {
  Impl(std::shared_ptr<const Router> r, Limits l)
      : router(std::move(r)), limits(l), pool(l.max_long_tasks), acceptor(io), guard(asio::make_work_guard(io)) {}

  void Accept();
  // A request started or ended; the last end after Stop lets the I/O end.
  void Begin();
  void End();
  void Finish();  // under mu

  std::shared_ptr<const Router> router;
  Limits limits;
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  int in_progress = 0;
  bool stopping = false;
  bool running = false;
  // Long handlers, each on a thread of the pool; threads are made when work
  // waits and none is free, up to the limit, and end with the server.
  core::WorkQueue pool;
  int port = 0;
  // Last: destroyed first, with the handlers still queued on it.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  ~Connection() {
    std::lock_guard lock(server_.mu);
    server_.connections.erase(this);
  }

  void Start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Begin(); });
  }

  // After Run: nothing runs on the connection any more.
  void CloseNow() { Close(); }

 private:
  static std::string Text(beast::string_view s) { return std::string(s.data(), s.size()); }

  void Begin() {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = peer.address().to_string();
      remote_port_ = peer.port();
    }
    ReadHeader();
  }

 public:
  // After Stop: a connection waiting for a request has none in progress.
  void CloseIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->get().body().limit = server_.limits.max_body_bytes;
    parser_->header_limit(server_.limits.max_header_bytes);
    // Checked once the caller is known; a chunked body gets the limit then.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    timer_.expires_after(server_.limits.header_deadline);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->busy_) self->Close();
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    timer_.cancel();
    if (ec) {
      // Nothing (or only part of a header) came before the end or the deadline.
      if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || !socket_.is_open() ||
          buffer_.size() == 0) {
        return Close();
      }
      busy_ = true;
      server_.Begin();
      return Refuse(ec == http::error::header_limit ? 431 : 400);
    }
    busy_ = true;
    server_.Begin();
    const auto& msg = parser_->get();
    req_ = Request{};
    req_.method = Text(msg.method_string());
    req_.target = Text(msg.target());
    std::string_view target = req_.target;
    auto q = target.find('?');
    req_.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req_.params = ParseQueryFields(target.substr(q + 1));
    for (const auto& f : msg) req_.headers.emplace_back(Text(f.name_string()), Text(f.value()));
    req_.remote_addr = remote_addr_;
    req_.remote_port = remote_port_;
    req_.fd_ = socket_.native_handle();
    if (req_.path.empty() || req_.path.front() != '/') return Refuse(400);

    const Router& router = *server_.router;
    // What the screen puts on a request it lets through (cross-origin
    // headers) goes with every reply to it.
    pre_ = Response{};
    if (router.screen) {
      bool answered = false;
      try {
        answered = router.screen(req_, pre_);
      } catch (...) {
        answered = true;
        pre_ = Failed(std::current_exception());
      }
      if (answered) return Reply(std::move(pre_), false);
    }
    route_ = router.Find(req_.method, req_.path);
    if (!route_) {
      Response res = std::move(pre_);
      res.status = 404;
      return Reply(std::move(res), false);
    }
    // The body's limit holds for every transfer coding.
    if (auto length = parser_->content_length(); length && *length > server_.limits.max_body_bytes) {
      return Refuse(413);
    }
    parser_->body_limit(server_.limits.max_body_bytes);
    if (parser_->is_done()) return Dispatch();
    if (auto expect = req_.Header("Expect"); expect && FieldNameEquals(*expect, "100-continue")) {
      auto line = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      return asio::async_write(socket_, asio::buffer(*line),
                               [self = shared_from_this(), line](beast::error_code wec, std::size_t) {
                                 if (wec) return self->Abort();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->Refuse(413);
      if (ec) return self->Abort();
      self->Dispatch();
    });
  }

  void Dispatch() {
    req_.body = parser_->get().body().Join();
    keep_alive_ = parser_->get().keep_alive();
    if (route_->work == Work::kQuick) {
      Respond();
      return;
    }
    server_.pool.Submit([self = shared_from_this()] { self->Respond(); });
  }

  // Runs the handler, then sends its reply from the connection's strand.
  void Respond() {
    Response res = pre_;
    try {
      route_->handler(req_, res);
    } catch (...) {
      res = Failed(std::current_exception());
      res.headers = std::move(pre_.headers);
    }
    pre_ = Response{};
    req_.body.clear();
    req_.body.shrink_to_fit();
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->Reply(std::move(res), self->keep_alive_);
    });
  }

  Response Failed(std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (server_.router->reporter) server_.router->reporter(req_, what);
    Response res;
    res.status = 500;
    return res;
  }

  // A request refused before its route: its body is never read, so the
  // connection ends after the reply.
  void Refuse(int status) {
    Response res;
    res.status = status;
    Reply(std::move(res), false);
  }

  void Reply(Response res, bool keep_alive) {
    if (server_.router->logger) server_.router->logger(req_, res);
    {
      std::lock_guard lock(server_.mu);
      if (server_.stopping) keep_alive = false;
    }
    keep_alive_ = keep_alive;
    const bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    const bool head = req_.method == "HEAD";
    std::string out = gofmt::Sprintf("HTTP/1.1 %d %s\r\n", res.status,
                                     Text(http::obsolete_reason(static_cast<http::status>(res.status))));
    for (const auto& [name, value] : res.headers) {
      if (FieldNameEquals(name, "Content-Length") || FieldNameEquals(name, "Connection")) continue;
      out += name + ": " + value + "\r\n";
    }
    if (!no_body) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out_ = std::move(out);
    // The body goes out as it is, without a copy behind the header.
    if (!no_body && !head) out_body_ = std::move(res.body);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(out_), asio::buffer(out_body_)};
    asio::async_write(socket_, pieces, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      std::string().swap(self->out_);
      std::string().swap(self->out_body_);
      self->req_ = Request{};
      self->route_ = nullptr;
      self->busy_ = false;
      self->server_.End();
      if (ec) return self->Close();
      if (!self->keep_alive_) return self->Linger();
      self->ReadHeader();
    });
  }

  // Closing at once with a body still arriving would reset the connection,
  // and the client could lose the reply before reading it: the sending side
  // closes first, and what still arrives is read and dropped for a moment.
  void Linger() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    Drain();
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  // The end of a connection with a request in progress.
  void Abort() {
    Close();
    if (busy_) {
      busy_ = false;
      server_.End();
    }
  }

  void Close() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Server::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<PiecewiseBody>> parser_;
  Request req_;
  Response pre_;
  const Router::Entry* route_ = nullptr;
  std::string out_;
  std::string out_body_;
  std::string remote_addr_;
  int remote_port_ = 0;
  bool busy_ = false;
  bool keep_alive_ = false;
};

void Server::Impl::Accept() {
  // Each connection's work runs in order on a strand of its own.
  acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: the server goes on after a pause.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (acceptor.is_open()) Accept();
      });
      return;
    }
    boost::system::error_code nodelay;
    socket.set_option(tcp::no_delay(true), nodelay);
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(mu);
      connections.emplace(conn.get(), conn);
    }
    conn->Start();
    Accept();
  });
}

void Server::Impl::Begin() {
  std::lock_guard lock(mu);
  ++in_progress;
}

void Server::Impl::End() {
  std::lock_guard lock(mu);
  --in_progress;
  if (stopping && in_progress == 0) Finish();
}

void Server::Impl::Finish() {
  guard.reset();
  io.stop();
}

Server::Server(std::shared_ptr<const Router> router, Limits limits)
    : impl_(std::make_shared<Impl>(std::move(router), limits)) {}

Server::~Server() { Stop(); }

errs::error Server::Bind(const std::string& host, int port) {
  const std::string address = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return errs::New(gofmt::Sprintf("listen tcp %s: invalid address", address));
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Not SO_REUSEPORT: with it another program could bind the port too and
  // take connections meant for this server.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return errs::New(gofmt::Sprintf("listen tcp %s: bind: %s", address, BindErrorText(ec.value())));
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  return nullptr;
}

int Server::Port() const { return impl_->port; }

void Server::Run() {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopping || impl->running) return;
    impl->running = true;
  }
  // Handlers queued on the server's own I/O hold it by address: one that
  // never runs (the server stopped first) must not keep the server alive.
  asio::post(impl->io, [p = impl.get()] {
    if (p->acceptor.is_open()) p->Accept();
  });
  unsigned threads = impl->limits.io_threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  {
    std::vector<std::jthread> others;
    for (unsigned i = 1; i < threads; ++i) others.emplace_back([impl] { impl->io.run(); });
    impl->io.run();
  }
  // The long handlers still running end before the server does; their
  // replies are not sent any more.
  impl->pool.Stop();
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl->mu);
    for (auto& [_, weak] : impl->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->CloseNow();
}

void Server::Stop() {
  auto impl = impl_;
  std::vector<std::shared_ptr<Connection>> open;
  bool running = false;
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopping) return;
    running = impl->running;
    impl->stopping = true;
    for (auto& [_, weak] : impl->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    if (impl->in_progress == 0) impl->Finish();
  }
  asio::post(impl->io, [p = impl.get()] {
    boost::system::error_code ignored;
    p->acceptor.close(ignored);
  });
  for (auto& c : open) c->CloseIfIdle();
  if (!running) {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  }
}

}  // namespace cindral::httpserver
