// HTTP clients of the program: one attempt (GetClient) or retries with back-off
// (GetRetriableClient), over one process-wide connection cache so consecutive
// calls to a host reuse their connection and TLS session. Every transfer,
// redirects included, is limited to http and https.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::httpclient {

// Header fields in order; names compare without regard to case.
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// One part of a multipart form body: a text field, or (with FilePath) a file
// sent as "application/octet-stream" under FileName.
struct FormPart {
  std::string Name;
  std::string Value;
  std::string FilePath;
  std::string FileName;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  std::string Body;
  // When set, the body is read from this file instead (again for each attempt).
  std::string BodyFile;
  // With BodyFile: send it without declaring its length (chunked), as stores
  // that take a stream of unknown size expect.
  bool BodyFileChunked = false;
  // When not empty, the body is a multipart form of these parts in order, with
  // a random boundary and the matching "Content-Type" (unless the caller sets
  // one). File parts are read from their files on each attempt, so a file of
  // any size is never held in memory.
  std::vector<FormPart> Form;
  // When set, the body of the reply handed to the caller is written here instead
  // of Response::Body; returning false aborts the transfer.
  std::function<bool(std::string_view)> BodySink;
  // With BodySink: when set, a reply body that breaks after it began to reach
  // the sink is tried again like a transport failure, within the client's
  // attempts and waits; this is called before every later attempt so the sink
  // can start over. Its error ends the call.
  std::function<errs::error()> BodyRestart;
  // With BodySink: called with the reply's status and headers once they are
  // in, before the first piece of that reply's body reaches the sink (so a
  // sink can hold the body to the length the reply announces).
  std::function<void(int status, const Header& headers)> BodyHead;
  // When set, a refused connection (nothing listens at the address) ends the
  // call at once instead of being tried again.
  bool RefusedIsFinal = false;
  // When set, the reply's body is not read: the exchange ends once the
  // headers are in, and the status and headers come back without a body.
  bool SkipBody = false;
  core::Context Ctx;
  std::optional<std::pair<std::string, std::string>> BasicAuth;
  // When set, every address of the transfer (the first and each redirect
  // target) must pass it; its error ends the transfer before that address is
  // asked.
  std::function<errs::error(std::string_view url)> CheckURL;

  void SetBasicAuth(std::string user, std::string password) {
    BasicAuth = std::make_pair(std::move(user), std::move(password));
  }
};

struct Response {
  int StatusCode = 0;
  Header Headers;
  std::string Body;
  std::string URL;  // the address that answered, after redirects
};

// A failure without a reply. Permanent ones (too many redirects, a scheme other
// than http/https, an invalid header, an untrusted certificate, a malformed
// address) are never retried.
class TransportError : public errs::IError {
 public:
  TransportError(std::string text, bool permanent) : text_(std::move(text)), permanent_(permanent) {}
  std::string Text() const override { return text_; }
  bool Permanent() const { return permanent_; }

 private:
  std::string text_;
  bool permanent_;
};

// Replies read into memory (every reply without a BodySink, and replies a
// client may retry) are capped at this many bytes; past it the transfer ends
// with an error that wraps ErrReplyTooLarge.
inline constexpr std::size_t kMaxReplyBytes = 8u * 1024 * 1024;
extern const errs::error ErrReplyTooLarge;

// A body sink that keeps the reply in into, up to limit bytes; a longer reply
// stops the transfer and sets over.
std::function<bool(std::string_view)> LimitedSink(std::string& into, std::size_t limit, bool& over);

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // A reply, or a failure without one.
  virtual errs::Result<Response> Do(const Request& req) = 0;
};
using HTTPClientPtr = std::shared_ptr<HTTPClient>;

// One attempt, each bounded by timeout. A transport failure and a reply of 429,
// or of 500 and above other than 501, come back as a failure without a reply.
HTTPClientPtr GetClient(std::chrono::milliseconds timeout);
// Redirects (at most 10) are followed except from https to http, which is
// refused; credentials go along only while scheme, host and port stay those of
// the first address.
//
// Up to 5 attempts, each bounded by timeout, after transport failures and
// replies of 500 and above other than 501, waiting 1, 2, 4 and 8 s (a 503's
// "Retry-After" sets the wait, at most 30 s). A server error that lasts through
// every attempt comes back as a failure without a reply.
HTTPClientPtr GetRetriableClient(std::chrono::milliseconds timeout);

// True when err is, or wraps, the cancellation of a context: the call was
// stopped, or never started, because the work it belonged to was called off.
bool Cancelled(const errs::error& err);

// What a caller reports for a call that got no reply: its connection failure
// unreachable, unless the call was cut short (or never sent) because its
// context was cancelled; then the cancellation itself, so a step stopped by an
// interrupt never reads as a service that could not be reached.
errs::error NoReplyError(const errs::error& cause, errs::error unreachable);

// GET base+path with basic authentication through a retrying 60 s client; the
// body of a 200 reply, or a coded error.
errs::Result<std::string> FetchAPIResponseWithBasicAuth(const core::Context& ctx, const std::string& base_url,
                                                        const std::string& path, const std::string& user,
                                                        const std::string& key);

// When "CDR_ACCEPT_INSECURE" is "true" (any case), certificate checks are skipped
// for requests to these hosts only (the on-premises host and its sibling
// hosts; names without port, any case). Empty: checks stay on everywhere. Set
// during start-up.
void SetInsecureHosts(std::vector<std::string> hosts);
std::vector<std::string> InsecureHosts();

// Waits between attempts go through one function so tests can scale or record
// them. The default sleeps d times the scale (1 unless "CINDRAL_WAIT_SCALE"
// holds a number), ending early when ctx ends; it returns false then.
using Sleeper = std::function<bool(const core::Context& ctx, std::chrono::milliseconds d)>;
void SetSleeper(Sleeper s);  // null restores the default
bool Wait(const core::Context& ctx, std::chrono::milliseconds d);
// d times the wait scale: every timer and deadline of a run goes through it, so
// tests can shrink them. The scale is "CINDRAL_WAIT_SCALE" (a number, default 1)
// unless SetWaitScale set one in this process; a negative value restores that.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);
void SetWaitScale(double scale);

// Closes the kept-alive connections (and forgets cached TLS sessions); calls
// in flight finish on their own connections.
void CloseIdleConnections();

// The address as messages and logs show it: without user information, query
// (where signed links carry their signature) and fragment.
std::string RedactURL(std::string_view url);

}  // namespace cindral::httpclient
