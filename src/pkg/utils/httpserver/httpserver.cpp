#include "pkg/utils/httpserver/httpserver.h"

// Asio orders a handler's memory with fences, which ThreadSanitizer does not
// model and GCC warns about; the strands and the pool's lock give the order
// that the sanitizer checks.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "pkg/core/thread.h"
#include "pkg/core/work_queue.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kAllocationFailed =
    "the server is short of memory: it could not have the memory to answer this request; try again later";

constexpr std::string_view kNoThread = "the server is short of memory or threads: ";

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


// A request body as Beast reads it, in pieces of at most 1 MiB that grow as
// bytes arrive: an announced length is only a claim, so no memory is taken
// for it before its bytes are here. The pieces are joined at the end, each
// freed as it is copied.
struct PiecewiseBody {
  struct value_type {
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
      length_ = length;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      try {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          asio::const_buffer b = *it;
          Append(static_cast<const char*>(b.data()), b.size());
          taken += b.size();
        }
      } catch (const std::bad_alloc&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    static constexpr std::size_t kPiece = 1 << 20;

    void Append(const char* data, std::size_t n) {
      while (n > 0) {
        if (body_.pieces.empty() || body_.pieces.back().size() >= kPiece) body_.pieces.emplace_back();
        std::string& last = body_.pieces.back();
        const std::size_t take = std::min(n, kPiece - last.size());
        if (last.capacity() - last.size() < take) last.reserve(Room(last, take));
        last.append(data, take);
        body_.size += take;
        data += take;
        n -= take;
      }
    }

    // A piece is reserved whole (1 MiB, or what is left of an announced
    // length): a block that large is mapped on its own, so its pages are
    // taken only as bytes arrive and all of it goes back to the system when
    // the body is freed. Growing it by doubling would leave the smaller
    // blocks behind in the allocator's heap, the memory of a thousand bodies
    // kept after they were gone.
    std::size_t Room(const std::string& piece, std::size_t take) const {
      std::size_t want = kPiece;
      if (length_ && *length_ >= body_.size) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, piece.size() + (*length_ - body_.size)));
      }
      return std::max(want, piece.size() + take);
    }

    value_type& body_;
    boost::optional<std::uint64_t> length_;
  };
};

// How a request's body is framed (RFC 9112 section 6.3): false for a
// Transfer-Encoding whose last coding is not chunked, or that is sent with a
// Content-Length. The server could not tell where such a body ends, and a
// body taken for the next request is how requests are smuggled.
bool FramingIsClear(const Fields& headers) {
  std::vector<std::string_view> codings;
  bool length = false;
  for (const auto& [name, value] : headers) {
    if (FieldNameEquals(name, "Content-Length")) length = true;
    if (!FieldNameEquals(name, "Transfer-Encoding")) continue;
    const std::size_t before = codings.size();
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
    }
    if (codings.size() == before) return false;
  }
  if (codings.empty()) return true;
  if (length) return false;
  // chunked exactly once, and last.
  for (std::size_t i = 0; i < codings.size(); ++i) {
    if (FieldNameEquals(codings[i], "chunked") != (i + 1 == codings.size())) return false;
  }
  return true;
}

// A bare line feed where a chunk-size line or a trailer must end in CR LF:
// the parser would wait for a line end that never comes.
bool HasBareLineFeed(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

// A failure for lack of memory: an allocation, or a thread the system could
// not start. Its reason for the reply; nullopt for any other failure.
std::optional<std::string> OutOfMemory(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const MemoryShort& e) {
    return std::string(e.what());
  } catch (const std::bad_alloc&) {
    return std::string(kAllocationFailed);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory) {
      return std::string(kAllocationFailed);
    }
  } catch (...) {
  }
  return std::nullopt;
}

// The whole reply to a request that failed for lack of memory, in the form
// of the route's failures (form).
std::string ShortOfMemoryReply(const std::function<std::string(std::string_view)>& form) {
  const std::string body = form ? form(kAllocationFailed) : std::string();
  std::string out = "HTTP/1.1 503 Service Unavailable\r\n";
  if (!body.empty()) out += "Content-Type: application/json; charset=utf-8\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Where no memory is left to write a reply the usual way: as much of it as
// the socket takes at once, then the end of what the server sends.
void SendAndShutDown(int fd, const std::string& reply) noexcept {
  if (fd < 0) return;
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

std::string MiBText(std::uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return gofmt::Sprintf("%d MiB", static_cast<long long>(bytes >> 20));
  return gofmt::Sprintf("%d KiB", static_cast<long long>((bytes + 1023) >> 10));
}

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

void Request::Reserve(std::uint64_t bytes) const {
  if (budget_ == nullptr || hold_ == nullptr || bytes <= work_part_) return;
  if (!budget_->TryGrow(*hold_, body_part_ + bytes)) throw MemoryShort(budget_->ShortReason(body_part_ + bytes));
  work_part_ = bytes;
}

void Request::HoldOnly(std::uint64_t bytes) const {
  if (budget_ == nullptr || hold_ == nullptr || bytes >= body_part_) return;
  // What goes back is of what was taken: a share cut to what fits at all
  // keeps what the body and the work still hold.
  body_part_ = bytes;
  hold_->ShrinkTo(budget_->ShareOf(body_part_ + work_part_));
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

void Router::Route(std::string_view method, std::string_view path, Handler handler, RouteOptions options) {
  routes_.push_back(Entry{std::string(method), std::string(path), std::move(handler), std::move(options)});
}

void Router::SetErrorBody(std::function<std::string(std::string_view)> form) { error_body = std::move(form); }

void Router::SetScreen(std::function<bool(const Request&, Response&)> s) { screen = std::move(s); }
void Router::SetLogger(std::function<void(const Request&, const Response&)> l) { logger = std::move(l); }
void Router::SetFailureReporter(std::function<void(const Request&, std::string_view)> r) { reporter = std::move(r); }
void Router::SetAfterLongWork(std::chrono::milliseconds quiet, std::function<void()> fn) {
  long_work_quiet = quiet;
  after_long_work = std::move(fn);
}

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

namespace {

using Clock = std::chrono::steady_clock;
// Each connection's work runs in order on a strand of its own, named by its
// own type: behind the general executor type a strand does not fit in place,
// and the library copies it onto the heap where it cannot report a failed
// allocation (a short-of-memory server would end there).
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

// A body must keep arriving: a connection that sends none of it for this long
// is closed. And it must be whole within kBodyBase and a second for every
// kBodyLeastRate bytes it announces (a chunked one: its route's limit), so
// that a body trickling in holds its share for a bounded time.
constexpr auto kBodyStall = std::chrono::seconds(10);
constexpr auto kBodyBase = std::chrono::seconds(10);
constexpr std::uint64_t kBodyLeastRate = 256u << 10;
// How often a request that waits for its share, or whose long handler runs,
// is looked at: its caller may have gone.
constexpr auto kWatchEvery = std::chrono::milliseconds(200);
// After a reply that ends the connection, what the caller still sends is
// read and dropped, so that a close with unread bytes does not reset the
// connection before the caller has read the reply (a caller that sends a
// refused body whole before it reads): while it keeps coming, up to this
// long and this much, which a caller on this machine sends in a fraction of
// that time. A larger body is cut off: its caller may not see the reply.
constexpr auto kLingerAtMost = std::chrono::seconds(1);
constexpr auto kLingerQuiet = std::chrono::milliseconds(250);
constexpr std::size_t kLingerBytes = 64u << 20;
// A chunk-size line, or the trailer section, that the parser cannot take
// yet: bounded like one header field.
constexpr std::size_t kMaxChunkLine = 8 * 1024;
// Reads of 16 KiB: a larger read buffer per connection, freed in the
// allocator's heap, stayed with the process after a thousand slow bodies.
constexpr std::size_t kReadSize = 16 * 1024;

}  // namespace

struct Server::Impl {
  Impl(std::shared_ptr<const Router> r, Limits l)
      : router(std::move(r)),
        limits(l),
        budget(MemoryBudget::ForThisProcess(l.memory_budget)),
        pool(l.max_long_tasks, router->long_work_quiet, router->after_long_work),
        waits_pool(l.max_long_tasks, router->long_work_quiet, router->after_long_work),
        acceptor(io),
        guard(asio::make_work_guard(io)) {}

  void Accept();
  void Admit(Socket& socket);
  // A connection for which no room could be made: answered with the reply
  // made at the start, taking no memory.
  void TurnAway(Socket& socket) noexcept;
  void AcceptLater(std::chrono::milliseconds pause) noexcept;
  // Closes the longest-idle connections that are not in a handler, so that
  // the process keeps descriptors for new callers.
  void Shed();
  // A request started or ended; the last end after Stop lets the I/O end. No
  // request starts after Stop.
  bool Begin();
  void End();
  void Finish();  // under mu
  bool Stopping();

  std::shared_ptr<const Router> router;
  Limits limits;
  MemoryBudget budget;
  // The whole reply to a request that failed for lack of memory, for when
  // not even its reason can be made any more: made when serving starts, for
  // each route with a form of its own and for the others.
  std::unordered_map<const Router::Entry*, std::string> short_of_memory_replies;
  std::string short_of_memory_reply;
  const std::string& ShortOfMemoryReplyOf(const Router::Entry* route) const noexcept {
    auto it = short_of_memory_replies.find(route);
    return it != short_of_memory_replies.end() ? it->second : short_of_memory_reply;
  }
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  int in_progress = 0;
  bool stopping = false;
  bool running = false;
  // From a connection whose descriptor is this high on, the process is near
  // its limit (descriptors are handed out lowest first).
  int crowded_at = std::numeric_limits<int>::max();
  std::size_t shed_batch = 1;
  std::atomic<std::size_t> shedding{0};  // closes sent and not yet done
  // Long handlers, each on a thread of the pool; threads are made when work
  // waits and none is free, up to the limit, and end with the server.
  core::WorkQueue pool;
  // The same for handlers that wait on other services or on commands.
  core::WorkQueue waits_pool;
  int port = 0;
  // Last: destroyed first, with the handlers still queued on it.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What the connection is doing; the stop and the shedding read it from
  // other threads.
  enum class Phase { kWaiting, kRequest, kHandler, kWriting, kClosing };

  Connection(Server::Impl& server, Socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(server.limits.max_header_bytes + kReadSize + kMaxChunkLine) {}
  ~Connection() {
    std::lock_guard lock(server_.mu);
    server_.connections.erase(this);
  }

  void Start() {
    Touch();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Safely([&] { self->Begin(); }); });
  }

  // After Run: nothing runs on the connection any more.
  void CloseNow() { Close(); }

  // After Stop: a request whose handler has not started ends here; handlers
  // running finish and their replies go out.
  void CloseAtStop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      const Phase p = self->phase_;
      if (p != Phase::kHandler && p != Phase::kWriting) self->Abort();
    });
  }

  // Ranks the connection for shedding: nullopt while it is in a handler.
  std::optional<Clock::rep> IdleSince() const {
    if (phase_ == Phase::kHandler || doomed_) return std::nullopt;
    return last_active_.load();
  }
  void Shed() {
    doomed_ = true;
    ++server_.shedding;
    try {
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        --self->server_.shedding;
        if (self->phase_ != Phase::kHandler) return self->Abort();
        self->doomed_ = false;
      });
    } catch (...) {
      --server_.shedding;
      doomed_ = false;
    }
  }

 private:
  static std::string Text(beast::string_view s) { return std::string(s.data(), s.size()); }

  void Touch() { last_active_ = Clock::now().time_since_epoch().count(); }

  // Every step of the connection runs through here: a failure (an allocation
  // that failed, say) ends its request, never the process.
  template <class F>
  void Safely(F&& step) noexcept {
    try {
      step();
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void Fail(std::exception_ptr ep) noexcept {
    const Phase p = phase_;
    if (p == Phase::kRequest || p == Phase::kHandler) {
      try {
        return Reply(Failed(ep), false);
      } catch (...) {
      }
      // Not even room to make a reply: the one made when the server started.
      try {
        return ReplyShortOfMemory();
      } catch (...) {
      }
    }
    Abort();
  }

  void ReplyShortOfMemory() {
    StopWaiting();
    timer_.cancel();
    phase_ = Phase::kWriting;
    keep_alive_ = false;
    asio::async_write(socket_, asio::buffer(server_.ShortOfMemoryReplyOf(route_)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->Safely([&] { self->OnWritten(ec); });
                      });
  }

  void Begin() {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = peer.address().to_string();
      remote_port_ = peer.port();
    }
    ReadHeader();
  }

  // Arms the connection's timer for at; at that time, if no later step has
  // armed it again, on_expiry runs.
  template <class F>
  void Deadline(Clock::time_point at, F on_expiry) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), on_expiry](boost::system::error_code ec) {
      if (ec || self->timer_.expiry() > Clock::now()) return;
      self->Safely([&] { on_expiry(*self); });
    });
  }

  void ReadHeader() {
    phase_ = Phase::kWaiting;
    parser_.emplace();
    parser_->header_limit(server_.limits.max_header_bytes);
    // Checked once the caller is known; a chunked body gets the limit then.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The wait for a next request on a kept connection counts too.
    Deadline(Clock::now() + server_.limits.header_deadline, [](Connection& c) {
      if (c.phase_ == Phase::kWaiting) c.Close();
    });
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->Safely([&] { self->OnHeader(ec); });
    });
  }

  void OnHeader(beast::error_code ec) {
    timer_.cancel();
    // Nothing (or only part of a header) came before the end or the
    // deadline; or the server is stopping.
    if ((ec && (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || !socket_.is_open() ||
                buffer_.size() == 0)) ||
        !server_.Begin()) {
      return Close();
    }
    busy_ = true;
    phase_ = Phase::kRequest;
    Touch();
    if (ec) {
      if (ec == http::error::header_limit) {
        return Refuse(431, gofmt::Sprintf("request header too large: it may take at most %s",
                                          MiBText(server_.limits.max_header_bytes)));
      }
      return Refuse(400, "malformed request header");
    }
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
    if (req_.path.empty() || req_.path.front() != '/') return Refuse(400, "malformed request target");
    if (!FramingIsClear(req_.headers)) return Refuse(400, "the request's body framing is unclear");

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
    const std::uint64_t max_body = route_->options.max_body;
    const auto length = parser_->content_length();
    if (length && *length > max_body) return Refuse(413, TooLarge());
    parser_->body_limit(max_body);
    parser_->eager(true);
    if (parser_->is_done()) return Prepare();
    // The body and its decoding are paid for before any of it is read: for
    // its announced length, or for the route's limit (a chunked body; the
    // rest goes back once it is whole); and with them what the route's work
    // takes as far as the head tells, so that the request waits, if it must,
    // for all of its share at once, holding none of it meanwhile.
    expected_body_ = length ? *length : max_body;
    Have(expected_body_ * route_->options.body_cost + WorkShare(), [](Connection& c) { c.StartBody(); });
  }

  void StartBody() {
    // However it trickles in, the whole body has this long to arrive.
    body_deadline_ = Clock::now() + BodyWindow();
    if (auto expect = req_.Header("Expect"); expect && FieldNameEquals(*expect, "100-continue")) {
      auto line = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      return asio::async_write(socket_, asio::buffer(*line),
                               [self = shared_from_this(), line](beast::error_code wec, std::size_t) {
                                 self->Safely([&] {
                                   if (wec) return self->Abort();
                                   self->ReadBody();
                                 });
                               });
    }
    ReadBody();
  }

  // Feeds the parser what has arrived, and reads on while the body is not
  // whole.
  void ReadBody() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return BodyFailed(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return Prepare();
    // What is left is a chunk-size line or the trailer (chunk data is taken
    // as it comes).
    const std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (rest.size() > kMaxChunkLine || HasBareLineFeed(rest)) return Refuse(400, "malformed chunked body");
    const auto now = Clock::now();
    if (now >= body_deadline_) return Refuse(408, TooSlow());
    Deadline(std::min(body_deadline_, now + kBodyStall), [](Connection& c) {
      if (c.phase_ != Phase::kRequest) return;
      c.stalled_ = true;
      boost::system::error_code ignored;
      c.socket_.cancel(ignored);
    });
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->Safely([&] {
        self->buffer_.commit(n);
        if (self->stalled_) {
          if (Clock::now() >= self->body_deadline_) return self->Refuse(408, self->TooSlow());
          return self->Refuse(408, gofmt::Sprintf("the request body stopped arriving for %d s",
                                                  static_cast<int>(kBodyStall.count())));
        }
        // The caller went away, or the connection broke: no one to answer.
        if (ec) return self->Abort();
        self->Touch();
        self->ReadBody();
      });
    });
  }

  // How long the announced body has to arrive whole.
  std::chrono::seconds BodyWindow() const {
    return kBodyBase + std::chrono::seconds(static_cast<std::int64_t>(expected_body_ / kBodyLeastRate));
  }

  std::string TooSlow() const {
    return gofmt::Sprintf("the request body did not arrive within %d s", static_cast<int>(BodyWindow().count()));
  }

  void BodyFailed(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(413, TooLarge());
    if (ec == boost::system::errc::not_enough_memory) return Refuse(503, std::string(kAllocationFailed));
    // A body the parser refuses (a bad chunk size, a chunk longer than it
    // said, a bad line end).
    Refuse(400, "malformed request body");
  }

  std::string TooLarge() const {
    return gofmt::Sprintf("request body too large: %s %s takes at most %s (%d bytes)", req_.method, req_.path,
                          MiBText(route_->options.max_body), static_cast<long long>(route_->options.max_body));
  }

  // ---- The request's share of the memory budget ----

  // Makes the request's share bytes in all (cut to what large shares may
  // take at all, so that a request alone always has it), then goes on with
  // next on the strand: at once when what it lacks is free; else it gives
  // back what it holds and waits for all of it, without a thread, so that
  // no request waits while it holds a part another waiter needs. A wait
  // that lasts too long is refused (503); one whose caller has gone, or
  // that the stop reaches, ends the connection.
  void Have(std::uint64_t bytes, void (*next)(Connection&)) {
    bytes = server_.budget.ShareOf(bytes);
    if (hold_.Bytes() >= bytes) {
      hold_.ShrinkTo(bytes);
      return next(*this);
    }
    if (server_.budget.TryGrow(hold_, bytes)) return next(*this);
    hold_.Release();
    // A grant goes through the strand, so it comes after this step has
    // noted the wait.
    ticket_ = server_.budget.Wait(bytes, [weak = weak_from_this(), next](MemoryBudget::Hold share) {
      auto self = weak.lock();
      if (!self) return;  // the share goes back with its hold
      auto granted = std::make_shared<MemoryBudget::Hold>(std::move(share));
      asio::post(self->socket_.get_executor(), [self, granted, next] {
        self->Safely([&] {
          if (!self->waiting_) return;  // given up meanwhile: the share goes back
          self->waiting_ = false;
          self->timer_.cancel();
          self->hold_ = std::move(*granted);
          next(*self);
        });
      });
    });
    waiting_ = true;
    wanted_ = bytes;
    after_share_ = next;
    wait_until_ = Clock::now() + server_.limits.memory_wait;
    WatchWait();
  }

  // What the route's work takes as far as the request tells so far.
  std::uint64_t WorkShare() const { return route_->options.work_share ? route_->options.work_share(req_) : 0; }

  // While the request waits for its share: every moment, whether its caller
  // is still there and the server still serves; at the wait's bound, the
  // refusal.
  void WatchWait() {
    Deadline(std::min(wait_until_, Clock::now() + kWatchEvery), [](Connection& c) {
      if (!c.waiting_) return;
      if (c.server_.Stopping()) {
        c.StopWaiting();
        return c.Abort();
      }
      if (c.req_.ClientGone()) {
        c.StopWaiting();
        c.LogEnd(kClientGone);
        return c.Abort();
      }
      if (Clock::now() >= c.wait_until_) {
        c.StopWaiting();
        // Room made in this very instant is taken: the refusal is only for
        // a request that what the others hold leaves no room.
        if (c.server_.budget.TryGrow(c.hold_, c.wanted_)) return c.after_share_(c);
        return c.Refuse(503, c.server_.budget.ShortReason(c.wanted_));
      }
      c.WatchWait();
    });
  }

  void StopWaiting() noexcept {
    if (!std::exchange(waiting_, false)) return;
    try {
      server_.budget.Cancel(ticket_);
    } catch (...) {
      // A grant that still comes finds the wait over and gives its share back.
    }
  }

  // The body is whole: its share is made what the body brought (a chunked
  // one paid for the route's limit), and work that only the body tells of
  // (the file it names) is paid for before the handler runs.
  void Prepare() {
    timer_.cancel();
    req_.body = parser_->get().body().Join();
    keep_alive_ = parser_->get().keep_alive();
    req_.budget_ = &server_.budget;
    req_.hold_ = &hold_;
    req_.body_part_ = static_cast<std::uint64_t>(req_.body.size()) * route_->options.body_cost;
    req_.work_part_ = WorkShare();
    Have(req_.body_part_ + req_.work_part_, [](Connection& c) { c.Run(); });
  }

  void Run() {
    phase_ = Phase::kHandler;
    gone_ = std::stop_source();
    req_.gone_ = gone_.get_token();
    if (route_->options.work == Work::kQuick) return Respond();
    WatchHandler();
    auto& pool = route_->options.work == Work::kWaits ? server_.waits_pool : server_.pool;
    if (auto refused = pool.Submit([self = shared_from_this()] { self->RunLong(); }, "the request's work")) {
      RefuseWork(refused);
    }
  }

  // No thread could be had for the request's work: 503 with the reason, and
  // the server goes on.
  void RefuseWork(const errs::error& refused) {
    Response res;
    res.status = 503;
    try {
      res.headers = std::move(pre_.headers);
      const std::string reason = NoThreadReason(refused);
      if (server_.router->reporter) server_.router->reporter(req_, reason);
      ErrorBody(res, reason);
    } catch (...) {
      res.body.clear();
      res.headers.clear();
      prebuilt_ = true;
    }
    pre_ = Response{};
    std::string().swap(req_.body);
    hold_.Release();
    Reply(std::move(res), keep_alive_);
  }

  // While a long handler runs (or waits for its turn): whether its caller is
  // still there, so that the work done for it can end when it is not.
  void WatchHandler() {
    Deadline(Clock::now() + kWatchEvery, [](Connection& c) {
      if (c.phase_ != Phase::kHandler) return;
      if (c.req_.ClientGone()) {
        c.gone_.request_stop();
        return;
      }
      c.WatchHandler();
    });
  }

  // On a thread of the pool, once the request's turn has come: one whose
  // caller has gone meanwhile, or that the stop has reached, is not run.
  void RunLong() noexcept {
    const bool stopping = server_.Stopping();
    if (stopping || req_.ClientGone()) {
      return OnStrand([stopping](Connection& c) {
        if (!stopping) c.LogEnd(kClientGone);
        c.Abort();
      });
    }
    Respond();
  }

  // Runs the handler, then sends its reply from the connection's strand.
  void Respond() noexcept {
    Response res;
    try {
      res = pre_;
      route_->handler(req_, res);
    } catch (...) {
      // What the handler held is gone by now: the reply has room again.
      res = Failed(std::current_exception());
      res.headers = std::move(pre_.headers);
    }
    pre_ = Response{};
    std::string().swap(req_.body);
    hold_.Release();
    OnStrand([res = std::move(res)](Connection& c) mutable { c.Reply(std::move(res), c.keep_alive_); });
  }

  // From the handler's thread to the connection's strand.
  template <class F>
  void OnStrand(F step) noexcept {
    try {
      asio::dispatch(socket_.get_executor(), [self = shared_from_this(), step = std::move(step)]() mutable {
        self->Safely([&] { step(*self); });
      });
    } catch (...) {
      // Not even room to queue the step. Nothing else touches a connection
      // while it is in a handler, so it ends here, with the reply made at the
      // start: the request was read whole, so the close loses no reply.
      SendAndShutDown(socket_.native_handle(), server_.ShortOfMemoryReplyOf(route_));
      EndRequest();
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
  }

  // The reply to a request whose work failed: 503 with the reason for a lack
  // of memory, else 500. Under a lack of memory even the reason may not fit:
  // the reply made at the start goes then.
  Response Failed(std::exception_ptr ep) noexcept {
    Response res;
    std::optional<std::string> short_of_memory;
    try {
      short_of_memory = OutOfMemory(ep);
    } catch (...) {
      short_of_memory = std::string();
    }
    res.status = short_of_memory ? 503 : 500;
    try {
      std::string what = "unknown failure";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      if (server_.router->reporter) server_.router->reporter(req_, what);
    } catch (...) {
    }
    try {
      if (short_of_memory) {
        if (short_of_memory->empty()) throw std::bad_alloc();
        ErrorBody(res, *short_of_memory);
      }
    } catch (...) {
      res.body.clear();
      res.headers.clear();
      prebuilt_ = true;
    }
    return res;
  }

  // The reason in the form of the route's failures (or the router's).
  void ErrorBody(Response& res, std::string_view reason) const {
    const auto& form = route_ && route_->options.error_body ? route_->options.error_body : server_.router->error_body;
    if (form) res.SetContent(form(reason), "application/json; charset=utf-8");
  }

  // A request refused before its handler: its body is never read (or no
  // longer wanted), so the connection ends after the reply.
  void Refuse(int status, std::string_view reason) {
    Response res;
    res.status = status;
    try {
      ErrorBody(res, reason);
    } catch (...) {
      res.body.clear();
      res.headers.clear();
      prebuilt_ = status == 503;
    }
    hold_.Release();
    Reply(std::move(res), false);
  }

  // What the log shows for a request that ended without a reply because its
  // caller had gone.
  static constexpr int kClientGone = 499;

  void LogEnd(int status) {
    if (!server_.router->logger) return;
    Response res;
    res.status = status;
    server_.router->logger(req_, res);
  }

  void Reply(Response res, bool keep_alive) {
    // Whatever the request waited for is no longer wanted.
    StopWaiting();
    timer_.cancel();
    if (phase_ == Phase::kWriting || phase_ == Phase::kClosing) return Abort();
    if (std::exchange(prebuilt_, false)) return ReplyShortOfMemory();
    // The log line is no reason to leave a caller without its reply.
    try {
      if (server_.router->logger) server_.router->logger(req_, res);
    } catch (...) {
    }
    if (server_.Stopping()) keep_alive = false;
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
    phase_ = Phase::kWriting;
    Touch();
    asio::async_write(socket_, pieces, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->Safely([&] { self->OnWritten(ec); });
    });
  }

  void OnWritten(beast::error_code ec) {
    std::string().swap(out_);
    std::string().swap(out_body_);
    req_ = Request{};
    route_ = nullptr;
    EndRequest();
    if (ec) return Close();
    Touch();
    if (!keep_alive_) return Linger();
    ReadHeader();
  }

  // Closing at once with a body still arriving would reset the connection,
  // and the client could lose the reply before reading it: the sending side
  // closes first, and what still arrives is read and dropped while it keeps
  // coming (a refused 64 MiB body takes a while on a busy machine), within
  // an overall bound.
  void Linger() {
    phase_ = Phase::kClosing;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    linger_end_ = Clock::now() + kLingerAtMost;
    lingered_ = 0;
    Drain();
  }

  void Drain() {
    buffer_.clear();
    if (lingered_ >= kLingerBytes) return Close();
    Deadline(std::min(linger_end_, Clock::now() + kLingerQuiet), [](Connection& c) { c.Close(); });
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->Safely([&] {
        if (ec) return self->Close();
        self->lingered_ += n;
        self->Drain();
      });
    });
  }

  void EndRequest() noexcept {
    if (!busy_) return;
    busy_ = false;
    server_.End();
  }

  // The end of a connection, with or without a request in progress.
  void Abort() noexcept {
    EndRequest();
    Close();
  }

  void Close() noexcept {
    StopWaiting();
    phase_ = Phase::kClosing;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Server::Impl& server_;
  Socket socket_;
  Timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<PiecewiseBody>> parser_;
  Request req_;
  Response pre_;
  MemoryBudget::Hold hold_;  // the request's share of the budget
  bool prebuilt_ = false;    // the reply is the one made at the start (no room for another)
  const Router::Entry* route_ = nullptr;
  std::string out_;
  std::string out_body_;
  std::string remote_addr_;
  int remote_port_ = 0;
  Clock::time_point linger_end_{};
  std::size_t lingered_ = 0;
  // The body announced (a chunked one: the route's limit), and when it must
  // be whole.
  std::uint64_t expected_body_ = 0;
  Clock::time_point body_deadline_{};
  // A wait for a share: its ticket, what it waits for, until when.
  bool waiting_ = false;
  MemoryBudget::Ticket ticket_ = 0;
  std::uint64_t wanted_ = 0;
  void (*after_share_)(Connection&) = nullptr;
  Clock::time_point wait_until_{};
  // Stopped when the caller of a running handler has gone.
  std::stop_source gone_{std::nostopstate};
  bool busy_ = false;  // a request in progress: counted by the server
  bool keep_alive_ = false;
  bool stalled_ = false;
  std::atomic<Phase> phase_{Phase::kWaiting};
  std::atomic<Clock::rep> last_active_{0};
  std::atomic<bool> doomed_{false};
};

void Server::Impl::Accept() {
  acceptor.async_accept(Strand(io.get_executor()), [this](boost::system::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: idle connections make room, and the
      // server goes on after a pause.
      const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (out_of_descriptors) {
        try {
          Shed();
        } catch (...) {
        }
      }
      return AcceptLater(std::chrono::milliseconds(out_of_descriptors ? 10 : 50));
    }
    try {
      Admit(socket);
    } catch (...) {
      // No room for the connection: it is told so, and closes with its socket.
      TurnAway(socket);
    }
    try {
      Accept();
    } catch (...) {
      AcceptLater(std::chrono::milliseconds(50));
    }
  });
}

void Server::Impl::AcceptLater(std::chrono::milliseconds pause) noexcept {
  try {
    auto timer = std::make_shared<asio::steady_timer>(io, pause);
    timer->async_wait([this, timer](boost::system::error_code) {
      if (acceptor.is_open()) Accept();
    });
  } catch (...) {
    try {
      Accept();
    } catch (...) {
    }
  }
}

void Server::Impl::TurnAway(Socket& socket) noexcept {
  if (!socket.is_open()) return;
  const int fd = socket.native_handle();
  // The request line names the route whose form the reply takes: it is
  // waited for a moment, as the caller may not have sent it yet. What has
  // come is then read, so that the close is no reset that could take the
  // reply with it.
  char head[4096];
  const Router::Entry* route = nullptr;
  pollfd waiting{fd, POLLIN, 0};
  (void)::poll(&waiting, 1, 100);
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    std::string_view line(head, static_cast<std::size_t>(n));
    line = line.substr(0, line.find("\r\n"));
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a != std::string_view::npos && b != std::string_view::npos) {
      const std::string_view target = line.substr(a + 1, b - a - 1);
      route = router->Find(line.substr(0, a), target.substr(0, target.find('?')));
    }
  }
  while (::recv(fd, head, sizeof head, MSG_DONTWAIT) > 0) {
  }
  SendAndShutDown(fd, ShortOfMemoryReplyOf(route));
}

void Server::Impl::Admit(Socket& socket) {
  boost::system::error_code nodelay;
  socket.set_option(tcp::no_delay(true), nodelay);
  if (socket.native_handle() >= crowded_at && shedding == 0) Shed();
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard lock(mu);
    connections.emplace(conn.get(), conn);
  }
  conn->Start();
}

void Server::Impl::Shed() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    open.reserve(connections.size());
    for (auto& [_, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  std::vector<std::pair<Clock::rep, Connection*>> idle;
  idle.reserve(open.size());
  for (auto& c : open) {
    if (auto since = c->IdleSince()) idle.emplace_back(*since, c.get());
  }
  const std::size_t n = std::min(idle.size(), shed_batch);
  std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end());
  for (std::size_t i = 0; i < n; ++i) idle[i].second->Shed();
}

bool Server::Impl::Begin() {
  std::lock_guard lock(mu);
  if (stopping) return false;
  ++in_progress;
  return true;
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

bool Server::Impl::Stopping() {
  std::lock_guard lock(mu);
  return stopping;
}

namespace {

// The I/O loop of one thread: a failure that leaves a handler ends that
// handler only, never the process.
void RunIo(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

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
  // Near the descriptor limit, connections that wait make room for new ones:
  // a program holding many open must not keep the next caller out. The last
  // eighth of the descriptors stays for the rest of the process.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    const auto limit = static_cast<std::size_t>(std::min<rlim_t>(nofile.rlim_cur, 1u << 30));
    impl->crowded_at = static_cast<int>(limit - std::clamp<std::size_t>(limit / 8, 1, 4096));
    impl->shed_batch = std::clamp<std::size_t>(limit / 16, 1, 1024);
  }
  impl->short_of_memory_reply = ShortOfMemoryReply(impl->router->error_body);
  for (const auto& route : impl->router->Routes()) {
    if (route.options.error_body) {
      impl->short_of_memory_replies.emplace(&route, ShortOfMemoryReply(route.options.error_body));
    }
  }
  // Handlers queued on the server's own I/O hold it by address: one that
  // never runs (the server stopped first) must not keep the server alive.
  asio::post(impl->io, [p = impl.get()] {
    if (p->acceptor.is_open()) p->Accept();
  });
  unsigned threads = impl->limits.io_threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  {
    // Refused threads leave the server with those it has, at least this one.
    std::vector<std::jthread> others;
    others.reserve(threads);
    for (unsigned i = 1; i < threads; ++i) {
      auto other = core::StartThread("the server's connections", [impl] { RunIo(impl->io); });
      if (!other) break;
      others.push_back(std::move(*other));
    }
    RunIo(impl->io);
  }
  // The long handlers still running end before the server does; their
  // replies are not sent any more.
  impl->pool.Stop();
  impl->waits_pool.Stop();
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

std::string NoThreadReason(const errs::error& refused) {
  return std::string(kNoThread) + refused.Text() + "; try again later";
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
  for (auto& c : open) c->CloseAtStop();
  if (!running) {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  }
}

}  // namespace cindral::httpserver
