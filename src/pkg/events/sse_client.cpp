/*
 * Reads one server-sent event stream over libcurl. Connect builds the request headers once, then
 * calls ReadOnce in a loop. Each ReadOnce drives one transfer through a multi handle so the
 * context is checked between short polls. Its write callback checks the reply on the first body
 * bytes, feeds them to the parser and dispatches each finished event to the handler for its name.
 * ReadOnce's Outcome tells Connect whether to return or to retry after a backoff wait.
 */
#include "pkg/events/sse_client.h"

#include <memory>

#include <curl/curl.h>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/backoff.h"
#include "pkg/utils/httpclient/transport.h"

namespace cindral::events {
namespace {

enum class Outcome { kCleanEnd, kBroken, kRefused, kCanceled };

// Per-connection state, shared with the write callback through CURLOPT_WRITEDATA.
struct Transfer {
  CURL* curl = nullptr;
  SSEParser parser;
  const std::map<std::string, SSEClient::Handler>* handlers = nullptr;
  bool checked = false;
  bool refused = false;
  bool established = false;
  bool too_long = false;  // a line or an event outgrew the parser's limit
  std::string refusal;
};

// Status 200 and an event-stream content type, or the reason why not.
bool Check(Transfer& t) {
  // The reply is checked once, on the first body chunk, and later chunks reuse the cached verdict.
  if (t.checked) return !t.refused;
  t.checked = true;
  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &type);
  std::string ct = type ? type : "";
  if (status != 200) {
    t.refused = true;
    t.refusal = gofmt::Sprintf("could not connect to stream: %d", status);
  } else if (!ct.starts_with("text/event-stream")) {
    t.refused = true;
    t.refusal = gofmt::Sprintf("invalid content type %q", ct);
  } else {
    t.established = true;
  }
  return !t.refused;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  // Returning 0 on a refused reply aborts the transfer before any of its body reaches the parser.
  if (!Check(t)) return 0;
  const bool fed = t.parser.Feed(std::string_view(data, size * n), [&](const SSEEvent& e) {
    auto it = t.handlers->find(e.Event);
    if (it != t.handlers->end()) it->second(e);
  });
  if (!fed) {
    // Returning less than was handed over ends the transfer: the stream is
    // read no further and counts as broken.
    t.too_long = true;
    return 0;
  }
  return size * n;
}

// One connection, read until it ends.
Outcome ReadOnce(const core::Context& ctx, const std::string& url, curl_slist* headers,
                 const std::map<std::string, SSEClient::Handler>& handlers, std::string& why, bool& established) {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) {
    why = "cannot start an HTTP transfer";
    return Outcome::kBroken;
  }
  Transfer t;
  t.curl = easy.get();
  t.handlers = &handlers;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  httpclient::ApplyProxySettings(c, url.starts_with("https:") ? "https" : "http", ctx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_multi_add_handle(multi.get(), c);
  CURLcode result = CURLE_OK;
  for (bool running = true; running;) {
    if (ctx.Done()) {
      curl_multi_remove_handle(multi.get(), c);
      return Outcome::kCanceled;
    }
    int still = 0;
    curl_multi_perform(multi.get(), &still);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        running = false;
      }
    // Short polls so the end of the run is noticed quickly.
    if (running) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  // A context that ended during the transfer takes precedence over every other outcome.
  if (ctx.Done()) return Outcome::kCanceled;
  established = t.established;
  // A reply with no body never ran OnBody, so it is checked here; for example, a 204 with an empty
  // body becomes kRefused. A refusal during the body makes curl report a write error, and this
  // check puts it ahead of the broken-stream cases.
  if (t.refused || (result == CURLE_OK && !Check(t))) {
    why = t.refusal;
    return Outcome::kRefused;
  }
  // A write error caused by the parser's limit is reported with its own reason instead of curl's
  // generic one.
  if (t.too_long) {
    why = gofmt::Sprintf("an event stream line or event longer than %d bytes", SSEParser::kMaxEventBytes);
    return Outcome::kBroken;
  }
  if (result != CURLE_OK) {
    why = curl_easy_strerror(result);
    return Outcome::kBroken;
  }
  return Outcome::kCleanEnd;
}

}  // namespace

errs::error SSEClient::Connect(const core::Context& ctx, const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
  // curl_slist_append returns the new head, or null while leaving the list unchanged. Ownership
  // moves to the new head only on success.
  auto add = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(list.get(), line.c_str())) {
      list.release();
      list.reset(l);
    }
  };
  add("Accept: text/event-stream");
  add("Connection: keep-alive");
  add("Cache: no-cache");
  for (const auto& [k, v] : headers) add(k + ": " + v);

  // The waits run 0.5 s, 0.75 s, 1.125 s and so on, each varied by the jitter.
  utils::BackoffOptions opt;
  opt.First = std::chrono::milliseconds(500);
  opt.Factor = 1.5;
  opt.Jitter = 0.5;  // no cap and no limit
  utils::Backoff backoff(opt);
  for (;;) {
    std::string why;
    bool established = false;
    Outcome out = ReadOnce(ctx, url, list.get(), handlers_, why, established);
    // Any connection that passed the reply check restarts the waits at 0.5 s, even if it broke
    // later.
    if (established) backoff.Reset();
    switch (out) {
      case Outcome::kCleanEnd:
        return nullptr;
      case Outcome::kCanceled:
        return ctx.Err();
      case Outcome::kRefused:
        return errs::New(why);
      case Outcome::kBroken:
        if (on_retry_) on_retry_();
        // A wait cut short by the context ends the loop with the context's error.
        if (backoff.Wait(ctx) != utils::Backoff::Step::kRetry) return ctx.Err();
        break;
    }
  }
}

}  // namespace cindral::events
