// The engine under the program's HTTP clients and the shared JSON client: one
// attempt over the process's kept-alive connections, and a retry loop whose
// rule and waits the client decides.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::httpclient {

struct AttemptOptions {
  std::chrono::milliseconds timeout{60000};
  // "CDR_ACCEPT_INSECURE" was on when the client was built: certificate checks
  // are skipped for the registered on-premises host only.
  bool insecure = false;
  // Replies with these statuses keep their body in Response::Body even when the
  // request has a BodySink, because the client may retry them.
  std::function<bool(int status)> may_retry_status;
  // The most bytes of a reply body kept in memory.
  std::size_t max_body_bytes = kMaxReplyBytes;
};

// One attempt, following up to 10 redirects (http and https only).
errs::Result<Response> Perform(const Request& req, const AttemptOptions& opt);

struct RetryDecision {
  bool retry = false;
  errs::error fail;  // with retry false: end with this error instead of the attempt's result
};

struct RetryPolicy {
  int max_retries = 0;
  std::function<RetryDecision(const Request&, const errs::Result<Response>&)> check;
  // The wait before retry number index (0 for the first retry).
  std::function<std::chrono::milliseconds(int index, const errs::Result<Response>&)> backoff;
  // true: when retries run out the call fails without a reply; false: the last
  // attempt's result is handed back as it came.
  bool fail_on_give_up = true;
};

class RetryingClient : public HTTPClient {
 public:
  RetryingClient(AttemptOptions opt, RetryPolicy policy) : opt_(std::move(opt)), policy_(std::move(policy)) {}
  errs::Result<Response> Do(const Request& req) override;

 private:
  AttemptOptions opt_;
  RetryPolicy policy_;
};

// Starts libcurl once per process.
void InitCurl();
// "CDR_ACCEPT_INSECURE" is "true" (any case).
bool EnvAcceptInsecure();
// The trust settings of every transfer, on a libcurl easy handle: the test CA
// file when one is named, and no certificate checks for a registered insecure
// host (without port) when insecure is set.
void ApplyTrustSettings(void* easy, const std::string& host, bool insecure);
// The proxy of a transfer to a URL of scheme, from the proxy variables that
// ctx carries, else from the process's as they are now (read under the
// environment's lock), so libcurl never reads the environment itself.
void ApplyProxySettings(void* easy, std::string_view scheme, const core::Context& ctx);

// Seconds of a "Retry-After" value (whole seconds or an HTTP date), if it has one.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

}  // namespace cindral::httpclient
