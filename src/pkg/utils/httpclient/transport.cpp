#include "pkg/utils/httpclient/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/core/work_environment.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/text.h"
#include "platform/environment.h"
#include "platform/proxy.h"

namespace cindral::httpclient {
namespace {

// The DNS cache and the TLS sessions of the whole process, and the idle easy
// handles that keep its connections. The library's shared connection cache
// is not safe to use from several threads at once, so connections are not
// shared: each easy handle keeps its own, and a transfer takes a handle that
// no other transfer uses until it is given back. Kept-alive connections are
// thus reused one transfer at a time, the last handle given back first.
// A transfer holds the share it started with, so CloseIdleConnections can put
// a fresh one in place: the old one closes its idle handles at once and the
// busy ones as they come back.
class Share {
 public:
  // The idle handles kept: more transfers at once than this use fresh handles
  // that are closed when their transfer ends.
  static constexpr std::size_t kMaxIdleHandles = 16;

  Share() {
    handle_ = curl_share_init();
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // An easy handle for one transfer: the idle one given back last, with its
  // connections, or a fresh one; null when none can be made.
  CURL* Take() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h) curl_easy_setopt(h, CURLOPT_SHARE, handle_);
    return h;
  }
  // A handle back from its transfer, without the settings that point into
  // it: kept while this share is current and has room, else closed.
  void Give(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(idle_mutex_);
      if (!retired_ && idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static std::shared_ptr<Share> Current() {
    std::lock_guard lock(CurrentMutex());
    auto& cur = CurrentRef();
    if (!cur) {
      InitCurl();
      cur = std::make_shared<Share>();
    }
    return cur;
  }
  static void Renew() {
    std::shared_ptr<Share> old;
    {
      std::lock_guard lock(CurrentMutex());
      old.swap(CurrentRef());
    }
    if (old) old->Retire();
  }

 private:
  void Retire() {
    std::vector<CURL*> idle;
    {
      std::lock_guard lock(idle_mutex_);
      retired_ = true;
      idle.swap(idle_);
    }
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  static std::mutex& CurrentMutex() {
    static std::mutex mu;
    return mu;
  }
  // Never destroyed: transfers on other threads may outlive static destruction.
  static std::shared_ptr<Share>& CurrentRef() {
    static auto* cur = new std::shared_ptr<Share>();
    return *cur;
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* handle_ = nullptr;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
  bool retired_ = false;
};

// An easy handle taken from a share for one transfer, given back at the end.
class Lease {
 public:
  Lease() : share_(Share::Current()), handle_(share_->Take()) {}
  ~Lease() {
    if (handle_) share_->Give(handle_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handle_; }

 private:
  std::shared_ptr<Share> share_;  // outlives the handle
  CURL* handle_;
};

struct UrlParts {
  std::string scheme, host, port;  // port: the scheme's default when none is given

  // The same origin: credentials may go along.
  bool SameOrigin(const UrlParts& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

std::optional<UrlParts> ParseParts(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    UrlParts p;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) p.scheme = utils::ToLower(scheme);
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) p.host = utils::ToLower(host);
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') {
      p.host = p.host.substr(1, p.host.size() - 2);
    }
    out = p;
  }
  curl_url_cleanup(u);
  return out;
}

// Resolves a "Location" value against the address that sent it.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool EnvInsecureHostMatches(const std::string& host) {
  for (const auto& allowed : InsecureHosts()) {
    if (allowed == host) return true;
  }
  return false;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

errs::error Permanent(std::string text) {
  return errs::error(std::make_shared<TransportError>(std::move(text), true));
}
errs::error Retryable(std::string text) {
  return errs::error(std::make_shared<TransportError>(std::move(text), false));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
  const Request* req = nullptr;
  const AttemptOptions* opt = nullptr;
  std::string method, url, body;
  bool use_body_file = false;
  std::FILE* body_file = nullptr;
  std::vector<FormPart> form;
  std::string authorization;  // "" when none
  bool follow_redirects = true;

  // Filled while the transfer runs.
  Response resp;
  int status_seen = 0;
  bool decided = false;
  bool to_sink = false;
  bool sink_started = false;
  bool sink_refused = false;
  bool ctx_abort = false;
  bool too_large = false;
  bool body_skipped = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    hop->resp.Headers = Header();  // a new reply (after 1xx or a proxy's answer)
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) hop->status_seen = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    hop->resp.Headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  size_t len = size * n;
  if (hop->req->SkipBody) {
    hop->body_skipped = true;
    return 0;
  }
  if (!hop->decided) {
    hop->decided = true;
    int status = hop->status_seen;
    bool followed = hop->follow_redirects && IsRedirect(status) && hop->resp.Headers.Has("Location");
    bool may_retry = hop->opt->may_retry_status && hop->opt->may_retry_status(status);
    hop->to_sink = hop->req->BodySink && !followed && !may_retry;
    if (hop->to_sink && hop->req->BodyHead) hop->req->BodyHead(status, hop->resp.Headers);
  }
  if (hop->to_sink) {
    hop->sink_started = true;
    if (!hop->req->BodySink(std::string_view(data, len))) {
      hop->sink_refused = true;
      return 0;
    }
    return len;
  }
  if (hop->resp.Body.size() + len > hop->opt->max_body_bytes) {
    hop->too_large = true;
    return 0;
  }
  hop->resp.Body.append(data, len);
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  return std::fread(buffer, 1, size * n, hop->body_file);
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(p);
  if (hop->req->Ctx.Done()) {
    hop->ctx_abort = true;
    return 1;
  }
  return 0;
}

bool PermanentCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return true;
    default:
      return false;
  }
}

// Builds the multipart body of hop's form on c. A file part names its file for
// the library to read while sending; one that cannot be read now fails at once.
errs::error AttachForm(CURL* c, const Hop& hop, std::unique_ptr<curl_mime, void (*)(curl_mime*)>& mime) {
  mime.reset(curl_mime_init(c));
  if (!mime) return Retryable("cannot start a multipart body");
  for (const auto& part : hop.form) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.Name.c_str());
    if (part.FilePath.empty()) {
      curl_mime_data(p, part.Value.data(), part.Value.size());
      continue;
    }
    std::FILE* probe = std::fopen(part.FilePath.c_str(), "rb");
    if (!probe) return Permanent(gofmt::Sprintf("open %s: cannot read the form file", part.FilePath));
    std::fclose(probe);
    if (curl_mime_filedata(p, part.FilePath.c_str()) != CURLE_OK) {
      return Permanent(gofmt::Sprintf("open %s: cannot read the form file", part.FilePath));
    }
    curl_mime_filename(p, part.FileName.c_str());
    curl_mime_type(p, "application/octet-stream");
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  return nullptr;
}

// Runs one request/reply exchange without following redirects.
errs::error RunHop(Hop& hop, std::chrono::steady_clock::time_point deadline) {
  const Request& req = *hop.req;
  // What the handle points to outlives its use (declared first, freed last).
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(nullptr, curl_mime_free);
  Lease h;
  if (!h.get()) return Retryable("cannot start an HTTP transfer");
  CURL* c = h.get();

  auto parts = ParseParts(hop.url);
  if (!parts) return Permanent(gofmt::Sprintf("%s %q: invalid URL", hop.method, RedactURL(hop.url)));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Permanent(
        gofmt::Sprintf("%s %q: unsupported protocol scheme %q", hop.method, RedactURL(hop.url), parts->scheme));
  }

  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  auto now = std::chrono::steady_clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  if (left < 1) left = 1;
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left, 30000)));

  ApplyTrustSettings(c, parts->host, hop.opt->insecure);
  ApplyProxySettings(c, parts->scheme, req.Ctx);

  bool has_body = hop.use_body_file || !hop.body.empty() || !hop.form.empty();
  if (!hop.form.empty()) {
    if (auto err = AttachForm(c, hop, mime)) return err;
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET" && !has_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (has_body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (hop.use_body_file) {
        if (hop.body_file) std::fclose(hop.body_file);
        hop.body_file = std::fopen(req.BodyFile.c_str(), "rb");
        if (!hop.body_file) return Permanent(gofmt::Sprintf("open %s: cannot read the request body", req.BodyFile));
        std::fseek(hop.body_file, 0, SEEK_END);
        long size = std::ftell(hop.body_file);
        std::fseek(hop.body_file, 0, SEEK_SET);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &hop);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.BodyFileChunked ? -1 : size));
      } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
      }
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : req.Headers.Entries()) {
    std::string lname = utils::ToLower(name);
    if (lname == "authorization" && (req.BasicAuth || hop.authorization == "-")) continue;
    if (lname == "accept") has_accept = true;
    if (lname == "content-type") has_type = true;
    add(name + ": " + value);
  }
  if (!hop.authorization.empty() && hop.authorization != "-") add("Authorization: " + hop.authorization);
  // No defaults from the library: a body goes out with the caller's type or
  // none, a form with its own multipart type.
  if (!has_accept) add("Accept:");
  if (!has_type && hop.form.empty()) add("Content-Type:");
  add("Expect:");                    // send bodies at once, without waiting for 100-continue
  if (hop.use_body_file && req.BodyFileChunked) add("Transfer-Encoding: chunked");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_owner(list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  // Bodies streamed to a file come in larger pieces: fewer reads and writes.
  if (req.BodySink) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(c);
  if (hop.body_file) {
    std::fclose(hop.body_file);
    hop.body_file = nullptr;
  }
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && hop.body_skipped)) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    hop.resp.StatusCode = status != 0 ? static_cast<int>(status) : hop.status_seen;
    hop.resp.URL = hop.url;
    return nullptr;
  }
  if (hop.ctx_abort) return req.Ctx.Err() ? req.Ctx.Err() : core::ErrCanceled;
  if (code == CURLE_OPERATION_TIMEDOUT && req.Ctx.Done()) return req.Ctx.Err();
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  // The system's reason tells a refused connection (nobody listens) from others.
  long osErrno = 0;
  if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno) {
    detail += ": " + utils::ToLower(std::strerror(static_cast<int>(osErrno)));
  }
  std::string text = gofmt::Sprintf("%s %q: %s", hop.method, RedactURL(hop.url), detail);
  if (hop.sink_refused) return Permanent(text + " (the body writer stopped)");
  if (req.RefusedIsFinal && code == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) return Permanent(text);
  if (hop.too_large) {
    return errs::Wrap(gofmt::Sprintf("%s %q: reply body larger than %d bytes", hop.method, RedactURL(hop.url),
                                     hop.opt->max_body_bytes),
                      ErrReplyTooLarge);
  }
  // A body already handed on cannot be taken back, so that transfer is not
  // repeated unless the sink can start over.
  if ((hop.sink_started && !req.BodyRestart) || PermanentCode(code)) return Permanent(text);
  return Retryable(text);
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyTrustSettings(void* easy, const std::string& host, bool insecure) {
  CURL* c = static_cast<CURL*>(easy);
  // Test plumbing: the local https stand-in's own certificate as the only trust
  // anchor, so benchmarks and tests keep certificate checks on.
  if (auto ca = platform::GetenvOr("CINDRAL_TEST_CA_FILE"); !ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (insecure && EnvInsecureHostMatches(host)) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

void ApplyProxySettings(void* easy, std::string_view scheme, const core::Context& ctx) {
  CURL* c = static_cast<CURL*>(easy);
  const bool https = scheme == "https";
  const auto vars = core::ProxyVariablesOf(ctx);
  const auto env = vars ? platform::ProxyEnvironmentWith((*vars)[https ? 1 : 0], (*vars)[https ? 3 : 2])
                        : platform::ProxyEnvironmentFor(scheme);
  // An empty proxy text turns the proxy off; libcurl copies both texts.
  curl_easy_setopt(c, CURLOPT_PROXY, env.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, env.no_proxy.c_str());
}

errs::Result<Response> Perform(const Request& req, const AttemptOptions& opt) {
  if (auto e = req.Ctx.Err()) return errs::Fail(e);
  if (!IsToken(req.Method)) return errs::Fail(Permanent(gofmt::Sprintf("invalid method %q", req.Method)));
  for (const auto& [name, value] : req.Headers.Entries()) {
    if (!IsToken(name)) return errs::Fail(Permanent(gofmt::Sprintf("invalid header field name %q", name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errs::Fail(Permanent(gofmt::Sprintf("invalid header field value for %q", name)));
    }
  }
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  Hop hop;
  hop.req = &req;
  hop.opt = &opt;
  hop.method = req.Method;
  hop.url = req.URL;
  hop.body = req.Body;
  hop.use_body_file = !req.BodyFile.empty();
  hop.form = req.Form;
  if (req.BasicAuth) {
    hop.authorization = "Basic " + utils::Base64Encode(req.BasicAuth->first + ":" + req.BasicAuth->second);
  }
  const std::optional<UrlParts> origin = ParseParts(req.URL);

  for (int redirects = 0;; ++redirects) {
    if (req.CheckURL) {
      if (auto e = req.CheckURL(hop.url)) return errs::Fail(e);
    }
    hop.resp = Response();
    hop.status_seen = 0;
    hop.decided = hop.to_sink = hop.sink_started = hop.sink_refused = hop.ctx_abort = hop.too_large = false;
    if (auto e = RunHop(hop, deadline)) return errs::Fail(e);
    int status = hop.resp.StatusCode;
    std::string location = hop.resp.Headers.Get("Location");
    if (!IsRedirect(status) || location.empty()) return std::move(hop.resp);
    if (redirects == 10) {
      return errs::Fail(Permanent(gofmt::Sprintf("%s %q: stopped after 10 redirects", req.Method, RedactURL(req.URL))));
    }
    auto next = Resolve(hop.url, location);
    if (!next) {
      return errs::Fail(Permanent(gofmt::Sprintf("%s %q: failed to parse Location header %q", req.Method,
                                                 RedactURL(req.URL), RedactURL(location))));
    }
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.use_body_file = false;
      hop.form.clear();
    }
    auto here = ParseParts(hop.url);
    auto next_parts = ParseParts(*next);
    // Leaving https for plain http would put the request (and what it carries)
    // on the wire in clear.
    if (here && next_parts && here->scheme == "https" && next_parts->scheme == "http") {
      return errs::Fail(Permanent(gofmt::Sprintf("%s %q: refusing a redirect from https to http (%s)", req.Method,
                                                 RedactURL(req.URL), RedactURL(*next))));
    }
    // Credentials stay with the origin they were meant for: same scheme, host and port.
    if (!origin || !next_parts || !next_parts->SameOrigin(*origin)) hop.authorization = "-";
    hop.url = *next;
  }
}

void CloseIdleConnections() { Share::Renew(); }

errs::Result<Response> RetryingClient::Do(const Request& req) {
  for (int attempt = 0;; ++attempt) {
    auto res = Perform(req, opt_);
    RetryDecision d = policy_.check ? policy_.check(req, res) : RetryDecision{};
    if (!d.retry) {
      if (d.fail) return errs::Fail(d.fail);
      return res;
    }
    if (attempt >= policy_.max_retries) {
      if (!policy_.fail_on_give_up) return res;
      std::string text =
          gofmt::Sprintf("%s %s giving up after %d attempt(s)", req.Method, RedactURL(req.URL), attempt + 1);
      if (!res) return errs::Fail(errs::Wrap(text + ": " + res.error().Text(), res.error()));
      return errs::Fail(errs::New(text));
    }
    auto wait = policy_.backoff ? policy_.backoff(attempt, res) : std::chrono::milliseconds(0);
    if (!Wait(req.Ctx, wait)) return errs::Fail(req.Ctx.Err() ? req.Ctx.Err() : core::ErrCanceled);
    if (req.BodySink && req.BodyRestart) {
      if (auto e = req.BodyRestart()) return errs::Fail(e);
    }
  }
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
  std::string v(value);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (v.size() > 9) return std::chrono::milliseconds(std::chrono::hours(24 * 365));
    return std::chrono::seconds(std::stoll(v));
  }
  time_t t = curl_getdate(v.c_str(), nullptr);
  if (t < 0) return std::nullopt;
  auto when = std::chrono::system_clock::from_time_t(t);
  if (when <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - now);
}

}  // namespace cindral::httpclient
