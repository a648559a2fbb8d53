// A local stand-in of the cloud service for tests: HTTP (or HTTPS with a
// certificate made at start) on 127.0.0.1, routes that answer from a scenario,
// and a log of every request received (also written as JSON lines).
//
//   fakeservice::FakeService svc;            // or FakeService(Options::Https())
//   ASSERT_TRUE(svc.Start());
//   svc.Set("GET", "/api/user/auth", Reply(200, R"({"orgID":7})"));
//   svc.Set("GET", "/v1.0/*", {Reply(503).Repeat(2), Reply(200, "{}")});
//   ... svc.BaseURL() ...
//   auto seen = svc.RequestsTo("GET", "/api/user/auth");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cindral::fakeservice {

struct Identity;

enum class Fault {
  kNone,
  kDrop,  // send the status line and headers, then close before the body
  kHang,  // never answer (until the service stops)
  kEndless,  // a chunked body that repeats the reply's body (or blanks) without end
  kStream,   // an event stream: the reply's events, then its stream_end
  kTruncate,  // announce the whole body's length, close after truncate_at bytes of it
};

// One event of a scripted event stream, sent after `delay`. With `repeat`
// above 1 it is sent that many times in a row, "{{n}}" in its data counting
// 1, 2, ... (the delay comes before the first only). An `endless` event sends
// its name and then one data line that never ends, until the client goes.
struct StreamEvent {
  std::string name;
  std::string data;
  std::chrono::milliseconds delay{0};
  int repeat = 1;
  bool endless = false;
};

// How a scripted event stream ends: the body ends, the connection closes
// inside a chunk, or it stays open until the client goes or the service stops.
enum class StreamEnd { kClean, kBreak, kHold };

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  int repeat = 1;  // how many requests this reply answers; 0: all further ones
  Fault fault = Fault::kNone;
  std::vector<StreamEvent> events;  // with Fault::kStream
  StreamEnd stream_end = StreamEnd::kClean;
  std::size_t truncate_at = 0;  // with Fault::kTruncate

  Reply() = default;
  // An event stream (status 200, "text/event-stream"); each new connection
  // takes the route's next reply, so a script can break one stream and feed the next.
  static Reply Stream(std::vector<StreamEvent> evs, StreamEnd end) {
    Reply r(200);
    r.content_type = "text/event-stream";
    r.fault = Fault::kStream;
    r.events = std::move(evs);
    r.stream_end = end;
    return r;
  }
  explicit Reply(int s, std::string b = "") : status(s), body(std::move(b)) {}
  static Reply Json(int status, std::string body) { return Reply(status, std::move(body)); }

  Reply& Body(std::string b) { body = std::move(b); return *this; }
  Reply& Type(std::string t) { content_type = std::move(t); return *this; }
  Reply& Header(std::string k, std::string v) { headers.emplace_back(std::move(k), std::move(v)); return *this; }
  Reply& Delay(std::chrono::milliseconds d) { delay = d; return *this; }
  Reply& Repeat(int n) { repeat = n; return *this; }
  Reply& Forever() { repeat = 0; return *this; }
  Reply& Drop() { fault = Fault::kDrop; return *this; }
  Reply& Hang() { fault = Fault::kHang; return *this; }
  Reply& Endless() { fault = Fault::kEndless; return *this; }
  Reply& Truncate(std::size_t at) {
    fault = Fault::kTruncate;
    truncate_at = at;
    return *this;
  }
};

// A ZIP archive holding the entries (name, content) uncompressed, for replies
// that hand out archives, such as the digest of a stored project.
std::string ZipBody(const std::vector<std::pair<std::string, std::string>>& entries);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  std::map<std::string, std::string> params;  // decoded query (last value per key)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart (reuse)

  std::string Header(const std::string& name) const;  // first value, any case, or ""
  // The decoded "Authorization: Basic" pair, or empty texts.
  std::pair<std::string, std::string> BasicAuth() const;
  // {"method","path","query","headers","body"} on one line.
  std::string JSONLine() const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct Options {
  bool https = false;
  int port = 0;          // 0: any free port
  std::string log_path;  // also append each request as a JSON line here
  std::string blob_dir;  // also write each stored blob below this folder (its path as relative path)

  static Options Https() {
    Options o;
    o.https = true;
    return o;
  }
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; false when that fails.
  bool Start();
  void Stop();
  int Port() const;
  // "http://127.0.0.1:PORT" (or https). Reply bodies may say "{{base_url}}" for it.
  std::string BaseURL() const;
  // The certificate of the https service, PEM.
  std::string CertificatePEM() const;
  // The https service's certificate and key (null for plain http), for other
  // TLS listeners of the stand-in that one CA file should cover.
  std::shared_ptr<const Identity> TLSIdentity() const;
  // Appends one line to the request log file (other listeners of the
  // stand-in record what they saw there).
  void AppendLogLine(const std::string& json_line);

  // A route for method ("*": any) and path (exact, or a prefix ending in "*").
  // Replies are used in order, each `repeat` times; the last one then keeps
  // answering. Setting a route again replaces it; later routes win over
  // earlier ones that also match.
  void Set(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void Set(const std::string& method, const std::string& path, Reply reply);
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Adds the routes of a scenario text:
  // {"routes":[{"method":"GET","path":"/x","replies":[{"status":200,"body":{..} or "text",
  //   "content_type":"..","headers":{"K":"V"},"delay_ms":0,"repeat":1,"fault":"drop|hang"}]}]}
  // "fault":"truncate" with "truncate_at":N announces the whole body and
  // closes the connection after its first N bytes.
  // A reply with "events":[{"name":"..","data":{..} or "text","delay_ms":0}] and
  // "stream_end":"clean|break|hold" is an event stream.
  // A reply's "body_file" names a file whose bytes are the body (relative names
  // are taken from base_dir, the scenario file's folder).
  // A reply's "zip":[{"name":"..","body":{..} or "text"}] makes the body a ZIP
  // archive of those entries (ZipBody).
  // "include":["other.json", ...] loads those scenario files first (relative
  // names from base_dir), so the including scenario's routes win.
  // Returns "" or the reason the text was refused.
  std::string LoadScenario(const std::string& json_text, const std::string& base_dir = "");
  void ClearRoutes();

  // The blob store answers what no route claims: PUT stores a blob (Azure Put
  // Blob, Put Block and Put Block List, assembled in list order, answer 201; a
  // plain PUT as S3 or GCS take it answers 200), GET gives a stored blob back.
  // The stored bytes under path (without query), or nothing.
  std::optional<std::string> Blob(const std::string& path) const;

  // ---- Blobs for reading: a container listing (GET /<container>?restype=
  // container&comp=list&prefix=&marker=) and ranged reads of the blobs put here
  // (path "container/name"; scenarios: "blobs", "blob_page_size",
  // "blob_read_delay_ms", "blob_cuts"). Unclaimed by the routes only.
  void PutBlob(const std::string& path, std::string bytes);
  void SetBlobPageSize(int n);
  // Each read waits this long before its body, so overlapping reads show.
  void SetBlobReadDelay(std::chrono::milliseconds d);
  // The next `times` ranged reads of the blob send half the range, then close.
  void CutBlobReads(const std::string& path, int times);
  // The most blobs (and reads) being read at the same moment so far.
  int MaxBlobsReadAtOnce() const;
  int MaxBlobReadsAtOnce() const;

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearLog();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cindral::fakeservice
