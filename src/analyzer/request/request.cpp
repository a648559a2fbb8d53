/*
 * Sends one JSON HTTP attempt and repeats it with exponential waits when asked. Once builds the
 * request from a Call (query string, JSON content type, credentials, caller headers), sends it
 * through the call's client and sorts the reply by status. For a 200 reply it reads the envelope's
 * "status" and "err" texts and hands back the "data" member as JSON text. WithBackoff runs a
 * caller-supplied attempt until it succeeds, hits a 4xx, runs out of retries or the context ends.
 * Is4xx follows the Unwrap chain, so a 4xx error wrapped as another error's Cause still stops the
 * retries.
 */
#include "analyzer/request/request.h"

#include <utility>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/backoff.h"
#include "pkg/utils/httpclient/transport.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/urlescape.h"

namespace cindral::analyzer::request {

// The shared coded errors, not the analyzer's own fixed ones.
namespace errs = ::cindral::errs;

const errs::error Err4xx(Err("ERR::API::RES::4XX", "4xx received while making API call", ""));

// Compares by code, message and URL. Err4xx was built with an empty URL, so only an Err whose
// three fields all match counts.
bool Is4xx(const errs::error& err) {
  const Err& want = *static_cast<const Err*>(Err4xx.get());
  // Walks err and then each cause Unwrap returns until one is null. Nodes that are not Err are
  // skipped, but their causes are still followed.
  for (std::shared_ptr<const errs::IError> cur = err.ptr(); cur; cur = cur->Unwrap()) {
    if (auto* e = dynamic_cast<const Err*>(cur.get()); e && *e == want) return true;
  }
  return false;
}

// The URL goes into both the message and the URL field. last is kept only as the cause, which
// equality ignores.
errs::error ErrMaxRetries(const std::string& url, errs::error last) {
  Err e("ERR::API::MAX::RET", gofmt::Sprintf("Max retries exceeded while making API call: %s", url), url);
  e.Cause = std::move(last);
  return e;
}

namespace {

class singleAttemptClient : public httpclient::HTTPClient {
 public:
  explicit singleAttemptClient(std::chrono::milliseconds timeout) { opt_.timeout = timeout; }
  errs::Result<httpclient::Response> Do(const httpclient::Request& req) override {
    return httpclient::Perform(req, opt_);
  }

 private:
  httpclient::AttemptOptions opt_;
};

std::string WithQuery(const std::string& url, const std::vector<QueryParam>& query) {
  // An empty query returns url untouched, even when it ends in '?'.
  if (query.empty()) return url;
  std::string base = url, fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  std::string sep = base.find('?') == std::string::npos ? "?" : (base.back() == '?' ? "" : "&");
  for (const auto& p : query) {
    base += sep + utils::QueryEscape(p.Key) + "=" + utils::QueryEscape(p.Value);
    sep = "&";
  }
  return base + fragment;
}

}  // namespace

httpclient::HTTPClientPtr NewSingleAttemptClient(std::chrono::milliseconds timeout) {
  return std::make_shared<singleAttemptClient>(timeout);
}

namespace detail {

// call's Query, Headers, Auth and Client are dereferenced without checks, so none may be null.
// Caller headers are set after Content-Type and Authorization.
Attempt Once(const ::cindral::core::Context& ctx, const Call& call) {
  httpclient::Request req;
  req.Method = call.Method;
  req.URL = WithQuery(call.URL, *call.Query);
  req.Body = call.Body;
  req.Ctx = ctx;
  req.Headers.Set("Content-Type", "application/json");
  if (call.Auth->AuthType == "basic") {
    req.SetBasicAuth(call.Auth->Username, call.Auth->Password);
  } else if (call.Auth->AuthType == "bearer") {
    req.Headers.Set("Authorization", gofmt::Sprintf("Bearer %s", call.Auth->Bearer));
  }
  for (const auto& [name, value] : *call.Headers) req.Headers.Set(name, value);

  auto resp = call.Client->Do(req);
  // A transport failure is returned as it came, with no data.
  if (!resp) return {resp.error(), std::nullopt};
  int status = resp->StatusCode;
  // Every 4xx becomes the Err4xx sentinel, which WithBackoff does not retry. Any other non-200
  // status, such as 201 or 503, gives a plain error that is retried.
  if (status >= 400 && status <= 499) return {Err4xx, std::nullopt};
  if (status != 200) return {errs::New(gofmt::Sprintf("non 200 status code %d", status)), std::nullopt};

  // Read into a compact document rather than the library's tree, which
  // allocates in its end: a lack of memory leaves as std::bad_alloc with
  // nothing to undo.
  auto doc = utils::JsonDoc::Parse(resp->Body, utils::kAnyJsonDepth);
  if (!doc) return {doc.error(), std::nullopt};
  const utils::JsonDoc::Value envelope = doc->Root();
  if (!envelope.IsObject()) return {errs::New("the reply is not a JSON object"), std::nullopt};
  // Its "data" is written out for the caller's decoder, which recurses per level.
  if (envelope.NestedDeeperThan(utils::kMaxJsonDepth)) {
    // The depth is checked before any member is read, because the data is later written out for a
    // decoder that recurses once per level.
    return {errs::New("json: value nested too deeply"), std::nullopt};
  }
  std::string status_text, err_text, error_text;
  // All three members are checked. A non-null result from ReadTextMember rejects the whole reply.
  for (auto [key, out] : {std::pair{"status", &status_text}, {"err", &err_text}, {"error", &error_text}}) {
    if (utils::ReadTextMember(envelope, key, *out)) {
      return {errs::New("the reply's \"status\", \"err\" or \"error\" member is not a text"), std::nullopt};
    }
  }
  // The data as the library's plain tree wrote it (members sorted, a
  // repeated name once), the text the callers' decoders have always read.
  std::string data_json;
  if (const auto data = envelope.Find("data")) data.DumpAsPlainTreeTo(data_json);
  else data_json = "null";
  // The error keeps the data text, so Run can still decode it alongside the error.
  if (status_text == "error" || status_text == "failed") return {errs::New(err_text), data_json};
  // Any other or absent "status" counts as success.
  return {nullptr, data_json};
}

// With First 250 ms and Factor 2, the waits grow roughly 250, 500, 1000 ms and so on. Each wait
// varies by 5 percent and is capped at 120 s, for up to 5 retries.
errs::error WithBackoff(const ::cindral::core::Context& ctx, const std::string& url,
                        const std::function<errs::error()>& fn) {
  utils::Backoff backoff(utils::BackoffOptions{.First = std::chrono::milliseconds(250),
                                               .Factor = 2,
                                               .Jitter = 0.05,
                                               .Cap = std::chrono::milliseconds(120000),
                                               .MaxRetries = 5});
  for (;;) {
    errs::error err = fn();
    // A success or a 4xx is returned as it is, without wrapping.
    if (!err || Is4xx(err)) return err;
    switch (backoff.Wait(ctx)) {
      case utils::Backoff::Step::kRetry:
        break;
      case utils::Backoff::Step::kExhausted:
        // Exhaustion keeps the last attempt's error as the cause.
        return ErrMaxRetries(url, err);
      case utils::Backoff::Step::kCanceled:
        // Uses the context's own error when it has one, else the generic canceled error.
        return ctx.Err() ? ctx.Err() : ::cindral::core::ErrCanceled;
    }
  }
}

}  // namespace detail

}  // namespace cindral::analyzer::request
