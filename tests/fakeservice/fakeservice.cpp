#include "fakeservice/fakeservice.h"

#include "fakeservice/blob_shelf.h"
#include "fakeservice/identity.h"
#include "pkg/core/work_queue.h"

#include <httplib.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace cindral::fakeservice {
namespace {

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 valid input for
// std::tolower.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes standard base64 and gives an empty string for input EVP_DecodeBlock rejects. The buffer
// is as long as the input, which is at least the decoded size.
std::string DecodeBase64(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  // A second '=' removes a second padding byte: four characters ending in "==" are counted as 3
  // bytes, of which 1 is kept.
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// One scripted endpoint: a method ("*" for any) and a path, exact or a prefix, answered by handler
// when one is set, else by stepping through replies, with index naming the current reply and used
// counting its uses.
struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  std::vector<Reply> replies;
  size_t index = 0;
  int used = 0;
  Handler handler;

  bool Matches(const std::string& m, const std::string& p) const {
    if (method != "*" && method != m) return false;
    return prefix ? p.starts_with(path) : p == path;
  }
  // Returns the current reply and moves on once it has been used repeat times. The last reply
  // never moves on, and neither does one whose repeat is zero or below. With A (repeat 2) then B,
  // calls give A, A, B, B, B. Needs replies to be non-empty, which Set ensures.
  Reply Next() {
    Reply r = replies[index];
    ++used;
    if (r.repeat > 0 && used >= r.repeat && index + 1 < replies.size()) {
      ++index;
      used = 0;
    }
    return r;
  }
};

// Workers made as connections need them, up to a limit: a start as quick as
// a small pool's, and room for many parallel requests when a test makes them.
class GrowingPool : public httplib::TaskQueue {
 public:
  // max is the limit handed to the work queue; Start passes 128.
  explicit GrowingPool(size_t max) : queue_(std::make_unique<core::WorkQueue>(max)) {}
  // Refused a thread, the stand-in answers the connection here.
  void enqueue(std::function<void()> fn) override {
    // The task then runs on the thread that accepted the connection, so accepting waits until it
    // finishes.
    if (queue_->Submit(fn)) fn();
  }
  void shutdown() override { queue_.reset(); }  // runs what is queued, then joins

 private:
  std::unique_ptr<core::WorkQueue> queue_;
};

#if defined(__SANITIZE_THREAD__)
// The HTTP library builds a few tables on their first use (the request
// methods it accepts, the patterns of Range headers and form parts) in
// function-local statics; later threads pass over them through an inline
// read of the guard that ThreadSanitizer cannot see, the library not being
// instrumented, so a first use on one worker looked like a race with every
// other worker. One request of each kind through a throwaway server that
// this thread joins builds them before any worker of the stand-in exists.
void BuildLibraryTablesFirst() {
  httplib::Server warm;
  warm.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  warm.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Without a port the tables are left to be built on first real use.
  const int port = warm.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  // The jthread is declared after warm, so it is joined at return, after warm.stop() and before
  // warm is destroyed.
  std::jthread serving([&warm] { warm.listen_after_bind(); });
  // A stop before the accept loop runs would be lost.
  while (!warm.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    // The client lives in its own block so its connection closes before the server is stopped.
    httplib::Client client("127.0.0.1", port);
    client.Get("/", {{"Range", "bytes=0-0"}});
    client.Post("/", httplib::MultipartFormDataItems{{"part", "x", "", ""}});
  }
  warm.stop();
}
#endif

}  // namespace

// State behind FakeService. routes, log, log_file, blobs, uncommitted and stopping are read and
// changed only with mu held, since test threads and server workers share them.
struct FakeService::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  // PEM text of the certificate for tests that must trust it; empty for plain HTTP.
  std::string cert_pem;
  std::shared_ptr<const Identity> identity;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Set by Stop so every wait on cv ends, and cleared once the server has stopped.
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  std::ofstream log_file;
  std::map<std::string, std::string> blobs;                               // path -> bytes
  std::map<std::string, std::map<std::string, std::string>> uncommitted;  // path -> block id -> bytes
  BlobShelf blob_shelf;

  std::string BaseURL() const {
    return std::string(options.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  // Large bodies (uploads) go to the log file as their size and digest.
  static std::string LoggedBody(const std::string& body) {
    // Bodies up to 64 KiB are logged as they are; a 1 MiB upload becomes "<1048576 bytes, sha256 "
    // followed by 64 hex digits and ">".
    if (body.size() <= 64 * 1024) return body;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      hex += kHex[md[i] >> 4];
      hex += kHex[md[i] & 15];
    }
    return "<" + std::to_string(body.size()) + " bytes, sha256 " + hex + ">";
  }

  // Writes a stored blob below blob_dir; the path's "." and ".." parts are dropped.
  void WriteBlobFile(const std::string& path, const std::string& bytes) const {
    if (options.blob_dir.empty()) return;
    std::filesystem::path out(options.blob_dir);
    size_t from = 0;
    while (from <= path.size()) {
      size_t slash = path.find('/', from);
      std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (!part.empty() && part != "." && part != "..") out /= part;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    std::error_code ec;
    // A failure to create directories or write the file is not reported; requests see the
    // in-memory blob either way.
    std::filesystem::create_directories(out.parent_path(), ec);
    std::ofstream(out, std::ios::binary | std::ios::trunc) << bytes;
  }

  // What no route claims (called with mu held).
  Reply BlobStore(const RecordedRequest& rec) {
    if (rec.method == "GET") {
      if (auto it = blobs.find(rec.path); it != blobs.end()) return Reply(200, it->second).Type("application/octet-stream");
    }
    if (rec.method != "PUT") return Reply::Json(404, R"({"message":"no route for this request"})");
    auto comp = rec.params.find("comp");
    std::string kind = comp == rec.params.end() ? "" : comp->second;
    if (kind == "block") {
      auto id = rec.params.find("blockid");
      if (id == rec.params.end() || id->second.empty()) return Reply(400, "missing blockid").Type("text/plain");
      // Blocks wait under their path and id until a block list commits them; the same id sent
      // again replaces that block.
      uncommitted[rec.path][id->second] = rec.body;
      return Reply(201);
    }
    if (kind == "blocklist") {
      std::string assembled;
      auto& blocks = uncommitted[rec.path];
      // Takes the text between each Latest, Uncommitted or Committed tag and its next "</" as a
      // block id: "<BlockList><Latest>a</Latest><Latest>b</Latest></BlockList>" assembles block a
      // then block b. Other tags, closing tags included, are skipped.
      for (size_t at = rec.body.find('<'); at != std::string::npos; at = rec.body.find('<', at + 1)) {
        size_t close = rec.body.find('>', at);
        if (close == std::string::npos) break;
        std::string tag = rec.body.substr(at + 1, close - at - 1);
        if (tag != "Latest" && tag != "Uncommitted" && tag != "Committed") continue;
        size_t end = rec.body.find("</", close);
        if (end == std::string::npos) break;
        std::string id = rec.body.substr(close + 1, end - close - 1);
        auto block = blocks.find(id);
        // An unknown id refuses the whole list and leaves the waiting blocks in place.
        if (block == blocks.end()) return Reply(400, "InvalidBlockList").Type("text/plain");
        assembled += block->second;
      }
      // The blob is replaced by the assembled bytes and the waiting blocks for the path are
      // dropped; a list naming no blocks stores an empty blob.
      uncommitted.erase(rec.path);
      blobs[rec.path] = assembled;
      WriteBlobFile(rec.path, assembled);
      return Reply(201);
    }
    // Any other PUT stores the body as the whole blob. The answer is 201 when an x-ms-blob-type
    // header is present in any letter case, else 200.
    blobs[rec.path] = rec.body;
    WriteBlobFile(rec.path, rec.body);
    bool azure = false;
    for (const auto& [k, v] : rec.headers) azure = azure || Lower(k) == "x-ms-blob-type";
    return Reply(azure ? 201 : 200);
  }

  // Records the request, chooses its reply under mu, then waits and writes outside the lock except
  // for the brief waits on cv.
  void Serve(const httplib::Request& req, httplib::Response& res, std::string body_in, std::vector<FormPart> parts) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    // query keeps the raw text after '?', while params holds one value for each parsed key.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) rec.params[k] = v;
    for (const auto& [k, v] : req.headers) {
      // The server's own bookkeeping entries are not what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = std::move(body_in);
    rec.parts = std::move(parts);
    rec.remote_port = req.remote_port;

    Reply reply;
    Handler handler;
    bool found = false;
    {
      std::lock_guard lock(mu);
      // Every request is recorded before routing, so hung and faulted requests also appear in
      // Requests().
      log.push_back(rec);
      if (log_file.is_open()) {
        RecordedRequest logged = rec;
        logged.body = LoggedBody(rec.body);
        log_file << logged.JSONLine() << "\n" << std::flush;
      }
      // Routes are searched newest first. Set moves a replaced route to the end, so among
      // overlapping routes such as "/a*" and "/a/b" the one set last wins.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (!it->Matches(rec.method, rec.path)) continue;
        found = true;
        // The handler is copied out and called after the lock is released, so it may call back
        // into FakeService.
        if (it->handler) handler = it->handler;
        else reply = it->Next();
        break;
      }
      // BlobStore runs under the lock because it reads and writes blobs and uncommitted.
      if (!found) reply = BlobStore(rec);
    }
    // An unrouted request is offered to the blob shelf after BlobStore has run; if the shelf
    // answers, BlobStore's reply is dropped. The wait callback returns false once Stop has begun,
    // so shelf delays end with the service.
    if (!found && blob_shelf.Serve(rec, res, [this](std::chrono::milliseconds d) {
          std::unique_lock lock(mu);
          return !cv.wait_for(lock, d, [&] { return stopping; });
        })) {
      return;
    }
    if (handler) reply = handler(rec);

    // Waits go through cv so Stop wakes them at once. A hang ends only when the service stops, and
    // returns without setting a reply.
    if (reply.delay.count() > 0 || reply.fault == Fault::kHang) {
      std::unique_lock lock(mu);
      if (reply.fault == Fault::kHang) {
        cv.wait(lock, [&] { return stopping; });
        return;
      }
      cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    std::string body = reply.body;
    // Each {{base_url}} becomes this server's URL so replies can point the client back here. The
    // search resumes at the inserted URL, which holds no placeholder.
    for (size_t at = body.find("{{base_url}}"); at != std::string::npos; at = body.find("{{base_url}}", at)) {
      body.replace(at, 12, BaseURL());
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // A drop announces 64 bytes more than the body and sends none of it, so the connection closes
    // with the whole body still due.
    if (reply.fault == Fault::kDrop) {
      res.set_content_provider(body.size() + 64, reply.content_type,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (reply.fault == Fault::kTruncate) {
      // The full length is announced; the connection closes part-way through.
      auto text = std::make_shared<std::string>(std::move(body));
      // A 100-byte body with truncate_at 40 announces 100 bytes, sends 40, then closes. A cut past
      // the end sends the whole body and still closes.
      size_t at = std::min(reply.truncate_at, text->size());
      res.set_content_provider(text->size(), reply.content_type,
                               [text, at](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < at) sink.write(text->data() + offset, at - offset);
                                 return false;
                               });
      return;
    }
    if (reply.fault == Fault::kStream) {
      // Events and progress live in shared pointers because the provider is copied and called
      // again for each chunk until it returns false or calls done.
      auto evs = std::make_shared<std::vector<StreamEvent>>(reply.events);
      auto next = std::make_shared<size_t>(0);
      auto sent = std::make_shared<int>(0);  // copies of the current event sent so far
      StreamEnd end = reply.stream_end;
      res.set_chunked_content_provider(reply.content_type, [this, evs, next, sent, end](size_t,
                                                                                       httplib::DataSink& sink) {
        if (*next < evs->size()) {
          const StreamEvent& ev = (*evs)[*next];
          // An event's delay is waited once, before its first copy; a stop during the wait closes
          // the stream.
          if (*sent == 0) {
            std::unique_lock lock(mu);
            if (cv.wait_for(lock, ev.delay, [&] { return stopping; })) return false;
          }
          if (ev.endless) {
            // The name, then a data line without end: the line grows until
            // the client gives up on it.
            if (*sent == 0 && !sink.write(("event: " + ev.name + "\ndata: ").data(), ev.name.size() + 14)) {
              return false;
            }
            *sent = 1;
            // The opening written above is "event: " plus the name plus "\ndata: ", 14 bytes
            // besides the name. After it, 256 KiB of 'x' goes out per call with no line end, until
            // a write fails or the service stops.
            static const std::string kChunk(256 * 1024, 'x');
            {
              std::lock_guard lock(mu);
              if (stopping) return false;
            }
            return sink.write(kChunk.data(), kChunk.size());
          }
          // Copies of a repeated event go out in batches, so a long script
          // streams quickly.
          std::string text;
          // Up to 256 copies go into one chunk: a repeat of 1000 takes four calls of 256, 256, 256
          // and 232 copies.
          for (int batch = 0; batch < 256 && *sent < ev.repeat; ++batch) {
            std::string data = ev.data;
            const std::string n = std::to_string(++*sent);
            // {{n}} becomes the copy number counted from 1; the search resumes after the inserted
            // digits.
            for (size_t at = data.find("{{n}}"); at != std::string::npos; at = data.find("{{n}}", at + n.size())) {
              data.replace(at, 5, n);
            }
            text += "event: " + ev.name + "\n";
            // Each line of data becomes its own "data: " line, and the blank line added below ends
            // the event.
            for (size_t from = 0;;) {
              size_t nl = data.find('\n', from);
              text += "data: " + data.substr(from, nl == std::string::npos ? nl : nl - from) + "\n";
              if (nl == std::string::npos) break;
              from = nl + 1;
            }
            text += "\n";
          }
          // next moves on only when every copy is out, and sent restarts at 0 so the next event
          // waits out its delay.
          if (*sent >= ev.repeat) {
            ++*next;
            *sent = 0;
          }
          return sink.write(text.data(), text.size());
        }
        // Once every event is sent, a clean end finishes the chunked body, break returns false
        // inside it, and hold keeps the connection open.
        if (end == StreamEnd::kClean) {
          sink.done();
          return true;
        }
        if (end == StreamEnd::kBreak) return false;  // closes inside the chunked body
        // Hold: stay open while the client listens and the service runs; a
        // comment line now and then finds out when the client has gone.
        std::unique_lock lock(mu);
        // A stop ends the hold; otherwise ":\n" is a server-sent-events comment line the client
        // ignores, and a failed write shows the client has left.
        if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; })) return false;
        lock.unlock();
        return sink.write(":\n", 2);
      });
      return;
    }
    // A 10-byte body is repeated 6554 times into a 65540-byte chunk. An empty body first becomes a
    // single space, so the filling loop ends.
    if (reply.fault == Fault::kEndless) {
      // The body repeats without end (chunked) until the client hangs up or
      // the service stops.
      if (body.empty()) body = " ";
      // Chunks of at least 64 KiB, so a client reads megabytes quickly.
      std::string chunk = body;
      while (chunk.size() < 64 * 1024) chunk += body;
      body = std::move(chunk);
      res.set_chunked_content_provider(reply.content_type, [this, body](size_t, httplib::DataSink& sink) {
        {
          std::lock_guard lock(mu);
          if (stopping) return false;
        }
        return sink.write(body.data(), body.size());
      });
      return;
    }
    // An empty body sets no content, so only the status and headers go out.
    if (!body.empty()) res.set_content(body, reply.content_type);
  }
};

// Finds the first header whose name matches in any letter case. A missing header and an empty
// value both give "".
std::string RecordedRequest::Header(const std::string& name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

// Without a "Basic " prefix both parts are empty. Without a colon the whole decoded text is the
// user and the password is empty; text after the first colon, colons included, is the password.
std::pair<std::string, std::string> RecordedRequest::BasicAuth() const {
  std::string auth = Header("Authorization");
  if (!auth.starts_with("Basic ")) return {};
  std::string plain = DecodeBase64(auth.substr(6));
  auto colon = plain.find(':');
  if (colon == std::string::npos) return {plain, ""};
  return {plain.substr(0, colon), plain.substr(colon + 1)};
}

// One compact JSON object per request with keys in a fixed order; parts appear only for multipart
// forms.
std::string RecordedRequest::JSONLine() const {
  nlohmann::ordered_json j;
  j["method"] = method;
  j["path"] = path;
  j["query"] = query;
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  for (const auto& [k, v] : headers) {
    // Repeated header names are joined with ", " into one field, which keeps the place of its
    // first appearance.
    if (h.contains(k)) h[k] = h[k].get<std::string>() + ", " + v;
    else h[k] = v;
  }
  j["headers"] = h;
  j["body"] = body;
  if (!parts.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : parts) {
      list.push_back({{"name", p.name}, {"value", p.value}, {"filename", p.filename}, {"size", p.size}});
    }
    j["parts"] = list;
  }
  // Bytes that are not valid UTF-8, such as a binary body, become the replacement character
  // instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

FakeService::~FakeService() { Stop(); }

// Does nothing when a server already exists. Order matters: build the server, set options and
// handlers, bind, widen the backlog, start the accept thread, then wait until it runs.
bool FakeService::Start() {
  if (impl_->server) return true;
#if defined(__SANITIZE_THREAD__)
  BuildLibraryTablesFirst();
#endif
  // HTTPS makes a fresh identity each start; a failure to make it fails Start.
  if (impl_->options.https) {
    auto id = std::make_shared<Identity>();
    if (!id->Make()) return false;
    impl_->cert_pem = id->pem;
    impl_->identity = id;
    impl_->server = std::make_unique<httplib::SSLServer>(id->cert, id->key);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) return false;
  // Headers and body go out in separate writes; without this every reply waits
  // on the client's delayed acknowledgement (about 40 ms).
  impl_->server->set_tcp_nodelay(true);
  if (!impl_->options.log_path.empty()) {
    impl_->log_file.open(impl_->options.log_path, std::ios::app);
    if (!impl_->log_file) return false;
  }
  // GET, DELETE and OPTIONS pass on the body the library has already read; POST, PUT and PATCH go
  // through serve_body.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res, req.body, {}); };
  // Bodies are read here, so the parts of a multipart form keep their order
  // and a file part of any size is counted rather than kept.
  auto serve_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    std::vector<FormPart> parts;
    if (req.is_multipart_form_data()) {
      read(
          [&](const httplib::MultipartFormData& header) {
            // Each part header opens a new part; the data callbacks that follow add to the last
            // one opened.
            parts.push_back({header.name, "", header.filename, 0});
            return true;
          },
          [&](const char* data, size_t n) {
            FormPart& part = parts.back();
            part.size += n;
            // Only parts without a filename keep their value; file parts keep just their size.
            if (part.filename.empty()) part.value.append(data, n);
            return true;
          });
    } else {
      read([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
    }
    impl_->Serve(req, res, std::move(body), std::move(parts));
  };
  impl_->server->Get(".*", serve);
  impl_->server->Post(".*", serve_body);
  impl_->server->Put(".*", serve_body);
  impl_->server->Patch(".*", serve_body);
  impl_->server->Delete(".*", serve);
  impl_->server->Options(".*", serve);
  // Enough workers, and room for enough waiting connections, that a client's
  // parallel reads all reach the service at once (a full accept queue drops
  // connection attempts, which the client repeats only after a second).
  impl_->server->new_task_queue = [] { return new GrowingPool(128); };
  int listen_fd = -1;
  // The callback runs on the listening socket as it is made, keeping its descriptor for the listen
  // call below.
  impl_->server->set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  impl_->server->set_keep_alive_max_count(1000);
  // Idle kept-alive connections hold a worker until this passes, also at stop.
  impl_->server->set_keep_alive_timeout(1);
  if (impl_->options.port > 0) {
    if (!impl_->server->bind_to_port("127.0.0.1", impl_->options.port)) return false;
    impl_->port = impl_->options.port;
  } else {
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) return false;
  }
  // Calling listen again on the bound socket sets its pending-connection backlog to 128.
  if (listen_fd >= 0) ::listen(listen_fd, 128);
  // The accept loop runs on thread until Stop; requests run on the pool's workers.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // A stop before the accept loop runs would be lost, so wait for it.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// Does nothing when not started. Routes, log, blobs and the log file outlast it, so Start can run
// again with the same script.
void FakeService::Stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Waking the waiters first lets delayed, hung and streaming replies return, so stopping the
  // server and joining its thread need not wait on them.
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
  std::lock_guard lock(impl_->mu);
  // stopping is cleared so a later Start serves normally.
  impl_->stopping = false;
}

int FakeService::Port() const { return impl_->port; }
std::string FakeService::BaseURL() const { return impl_->BaseURL(); }
std::string FakeService::CertificatePEM() const { return impl_->cert_pem; }
std::shared_ptr<const Identity> FakeService::TLSIdentity() const { return impl_->identity; }

// Adds a caller-made line to the request log file under mu, so it never interleaves with request
// lines; without log_path it does nothing.
void FakeService::AppendLogLine(const std::string& json_line) {
  std::lock_guard lock(impl_->mu);
  if (impl_->log_file.is_open()) impl_->log_file << json_line << "\n" << std::flush;
}

// An empty list becomes one default Reply, so Route::Next always has a reply to return.
void FakeService::Set(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply{});
  Route r;
  r.method = method;
  r.prefix = !path.empty() && path.back() == '*';
  r.path = r.prefix ? path.substr(0, path.size() - 1) : path;
  r.replies = std::move(replies);
  std::lock_guard lock(impl_->mu);
  // A route with the same method, path and kind is replaced, so its reply position starts over.
  std::erase_if(impl_->routes,
                [&](const Route& o) { return o.method == r.method && o.path == r.path && o.prefix == r.prefix; });
  impl_->routes.push_back(std::move(r));
}

void FakeService::Set(const std::string& method, const std::string& path, Reply reply) {
  Set(method, path, std::vector<Reply>{std::move(reply)});
}

// The handler is attached to the route Set has just put at the end; Serve prefers the handler, so
// the placeholder reply is not used.
void FakeService::Handle(const std::string& method, const std::string& path, Handler handler) {
  Set(method, path, Reply{});
  std::lock_guard lock(impl_->mu);
  impl_->routes.back().handler = std::move(handler);
}

// Returns an error message, empty when accepted, as the include check reads it. Replies are built
// from each route's fields and handed to Set.
std::string FakeService::LoadScenario(const std::string& json_text, const std::string& base_dir) {
  try {
    auto j = nlohmann::json::parse(json_text);
    if (!j.is_object()) return "a scenario needs a \"routes\" list";
    const bool includes = j.contains("include");
    // Without "routes" a scenario needs "include"; with it, "routes" must be a list.
    if (j.contains("routes") ? !j["routes"].is_array() : !includes) return "a scenario needs a \"routes\" list";
    // Included scenarios come first, so this one's routes win over theirs.
    if (includes) {
      // depth counts nesting on this thread and stops at 8 levels, which also ends include cycles.
      static thread_local int depth = 0;
      if (!j["include"].is_array()) return "\"include\" needs a list of scenario files";
      if (depth >= 8) return "scenario includes nest too deep";
      for (const auto& name : j["include"]) {
        if (!name.is_string()) return "\"include\" needs a list of scenario files";
        std::filesystem::path path(name.get<std::string>());
        // Relative names resolve against the including file's directory, and nested includes
        // against their own.
        if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
        std::ifstream in(path, std::ios::binary);
        if (!in) return "cannot read included scenario \"" + path.string() + "\"";
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++depth;
        std::string refused = LoadScenario(text, path.parent_path().string());
        --depth;
        if (!refused.empty()) return path.string() + ": " + refused;
      }
    }
    // Loading stops at the first refusal; routes already set stay in place.
    for (const auto& route : j.value("routes", nlohmann::json::array())) {
      std::string method = route.value("method", "*");
      std::string path = route.value("path", "");
      if (path.empty()) return "a route needs a \"path\"";
      std::vector<Reply> replies;
      for (const auto& r : route.value("replies", nlohmann::json::array())) {
        Reply reply;
        reply.status = r.value("status", 200);
        // A body that is not a JSON string is sent as its compact JSON text.
        if (r.contains("body")) reply.body = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
        if (r.contains("body_file")) {
          std::string name = r["body_file"].get<std::string>();
          std::filesystem::path path(name);
          if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
          std::ifstream in(path, std::ios::binary);
          if (!in) return "cannot read body_file \"" + path.string() + "\"";
          reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          if (!r.contains("content_type")) reply.content_type = "application/octet-stream";
        }
        // Entries go into a stored ZIP in the order given, each body taken as text or JSON text;
        // the archive replaces any body or body_file.
        if (r.contains("zip")) {
          if (!r["zip"].is_array()) return "\"zip\" needs a list of {\"name\",\"body\"}";
          std::vector<std::pair<std::string, std::string>> entries;
          for (const auto& e : r["zip"]) {
            if (!e.is_object() || !e.contains("name")) return "a \"zip\" entry needs a \"name\"";
            const auto& b = e.value("body", nlohmann::json(""));
            entries.emplace_back(e["name"].get<std::string>(), b.is_string() ? b.get<std::string>() : b.dump());
          }
          reply.body = ZipBody(entries);
          if (!r.contains("content_type")) reply.content_type = "application/zip";
        }
        // An explicit content_type wins over the defaults set for body_file and zip.
        reply.content_type = r.value("content_type", reply.content_type);
        const nlohmann::json headers = r.value("headers", nlohmann::json::object());
        for (const auto& [k, v] : headers.items()) {
          reply.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
        }
        reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
        // repeat defaults to 1, so each listed reply answers once before the next, except the
        // last.
        reply.repeat = r.value("repeat", 1);
        std::string fault = r.value("fault", "");
        if (fault == "drop") reply.fault = Fault::kDrop;
        else if (fault == "hang") reply.fault = Fault::kHang;
        else if (fault == "endless") reply.fault = Fault::kEndless;
        else if (fault == "truncate") reply.Truncate(r.value("truncate_at", std::size_t{0}));
        else if (!fault.empty()) return "unknown fault \"" + fault + "\"";
        // A reply with events or stream_end becomes a stream reply that keeps the status, repeat,
        // delay and headers read above.
        if (r.contains("events") || r.contains("stream_end")) {
          std::vector<StreamEvent> evs;
          for (const auto& e : r.value("events", nlohmann::json::array())) {
            StreamEvent ev;
            ev.name = e.value("name", "");
            if (e.contains("data")) ev.data = e["data"].is_string() ? e["data"].get<std::string>() : e["data"].dump();
            ev.delay = std::chrono::milliseconds(e.value("delay_ms", 0));
            ev.repeat = std::max(1, e.value("repeat", 1));
            ev.endless = e.value("endless", false);
            evs.push_back(std::move(ev));
          }
          std::string end = r.value("stream_end", "clean");
          // An unknown name maps to hold here but is refused on the next line, before it is used.
          StreamEnd se = end == "clean" ? StreamEnd::kClean : end == "break" ? StreamEnd::kBreak : StreamEnd::kHold;
          if (end != "clean" && end != "break" && end != "hold") return "unknown stream_end \"" + end + "\"";
          Reply stream = Reply::Stream(std::move(evs), se);
          stream.status = reply.status;
          stream.repeat = reply.repeat;
          stream.delay = reply.delay;
          stream.headers = reply.headers;
          // Without an explicit content_type the stream keeps the type Reply::Stream gave it.
          if (r.contains("content_type")) stream.content_type = reply.content_type;
          reply = std::move(stream);
        }
        replies.push_back(std::move(reply));
      }
      Set(method, path, std::move(replies));
    }
    // Blob shelf entries from the same JSON load last, and the shelf's answer becomes the result.
    return impl_->blob_shelf.Load(j);
  } catch (const nlohmann::json::exception& e) {
    // JSON errors anywhere, included files too, come back as the library's message instead of an
    // exception.
    return e.what();
  }
}

// Blob shelf settings pass straight through; the shelf serves unrouted requests in Serve.
void FakeService::PutBlob(const std::string& path, std::string bytes) { impl_->blob_shelf.Put(path, std::move(bytes)); }
void FakeService::SetBlobPageSize(int n) { impl_->blob_shelf.SetPageSize(n); }
void FakeService::SetBlobReadDelay(std::chrono::milliseconds d) { impl_->blob_shelf.SetReadDelay(d); }
void FakeService::CutBlobReads(const std::string& path, int times) { impl_->blob_shelf.CutReads(path, times); }
int FakeService::MaxBlobsReadAtOnce() const { return impl_->blob_shelf.MaxBlobsInFlight(); }
int FakeService::MaxBlobReadsAtOnce() const { return impl_->blob_shelf.MaxReadsInFlight(); }

// Clearing routes keeps the log and stored blobs.
void FakeService::ClearRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

// Only blobs stored by PUT through BlobStore are found here, not those put on the blob shelf.
std::optional<std::string> FakeService::Blob(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->blobs.find(path);
  if (it == impl_->blobs.end()) return std::nullopt;
  return it->second;
}

// Returns a copy taken under the lock, so later requests do not change it.
std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Matches the path exactly, without the query; "*" matches any method, and a trailing '*' in path
// has no special meaning here.
std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->log) {
    if ((method == "*" || r.method == method) && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// ---- ZIP replies ---------------------------------------------------------------

namespace {

// Appends the low bytes of v, least significant first; higher bits are dropped.
void PutLe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// Writes each entry as local header, name and data, then the central records and the end record.
// One entry "a.txt" of 3 bytes: 30 + 5 + 3 = 38 bytes, a 51-byte central record at offset 38, and
// a 22-byte end record, 111 bytes in all.
std::string ZipBody(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Stored entries, no 64-bit records: replies stay small.
  std::string out, central;
  for (const auto& [name, body] : entries) {
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    // offset is where this entry's local header starts; its central record points back to it.
    std::uint64_t offset = out.size();
    auto header = [&](std::string& h, bool in_central) {
      PutLe(h, in_central ? 0x02014b50 : 0x04034b50, 4);
      if (in_central) PutLe(h, 20, 2);  // made by
      PutLe(h, 20, 2);                  // needed
      PutLe(h, 0x0800, 2);              // UTF-8 names
      PutLe(h, 0, 2);                   // stored
      PutLe(h, 0, 2);                   // time
      PutLe(h, (1 << 5) | 1, 2);        // 1980-01-01
      PutLe(h, crc, 4);
      PutLe(h, body.size(), 4);
      PutLe(h, body.size(), 4);
      PutLe(h, name.size(), 2);
      PutLe(h, 0, 2);  // extra
      if (in_central) {
        PutLe(h, 0, 2);  // comment
        PutLe(h, 0, 2);  // disk
        PutLe(h, 0, 2);  // internal attributes
        PutLe(h, 0, 4);  // external attributes
        PutLe(h, offset, 4);
      }
      h += name;
    };
    header(out, false);
    out += body;
    header(central, true);
  }
  // The end record gives the entry count twice, the central directory's size and where it starts,
  // then an empty comment.
  std::uint64_t cdAt = out.size();
  out += central;
  PutLe(out, 0x06054b50, 4);
  PutLe(out, 0, 4);  // disks
  PutLe(out, entries.size(), 2);
  PutLe(out, entries.size(), 2);
  PutLe(out, central.size(), 4);
  PutLe(out, cdAt, 4);
  PutLe(out, 0, 2);
  return out;
}

}  // namespace cindral::fakeservice
