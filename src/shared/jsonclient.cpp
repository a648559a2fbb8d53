/*
 * A JSON-over-HTTP client built on a retrying transport. NewClient sets up a policy that retries
 * 429 and 5xx replies with jittered waits; NewRequest builds a request whose body becomes a query
 * string for GET or a JSON body for writes. Do sends the request, maps failing statuses through
 * CheckResponse to shared errors, and decodes or copies the body only on success. Options passed
 * to NewClient and NewRequest run after the defaults, and the first one that fails aborts the
 * build.
 */
#include "pkg/utils/urlescape.h"
#include "shared/jsonclient.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "pkg/utils/httpclient/transport.h"
#include "shared/stackerr.h"

namespace cindral::jsonclient {

const errs::error ErrBadRequest = errors::New("bad request");
const errs::error ErrUnauthorized = errors::New("unauthorized");
const errs::error ErrForbidden = errors::New("forbidden");
const errs::error ErrNotFound = errors::New("resource not found");
const errs::error ErrConflict = errors::New("request conflicted");
const errs::error ErrUnprocessableEntity = errors::New("unprocessable Entity");
const errs::error ErrTooManyRequests = errors::New("too many requests");

namespace {

constexpr std::chrono::milliseconds kAttemptTimeout{30000};
constexpr int kMaxRetries = 5;
constexpr std::chrono::milliseconds kMinWait{500};
constexpr std::chrono::milliseconds kMaxWait{1};  // below the minimum, as the service client has it
constexpr std::chrono::milliseconds kWaitCeiling{30000};

// Each wait draws from a source of its own, seeded with the time.
double Draw() {
  std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += utils::QueryEscape(k) + "=" + utils::QueryEscape(v);
    }
  }
  return out;
}

// Strings go in unquoted; other values go as JSON text, so 5 gives "5", true gives "true", and an
// object gives its dump.
std::string ScalarText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

errs::Result<QueryValues> QueryFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return errs::Fail(errs::New("query: cannot turn a JSON " + std::string(j.type_name()) +
                                                  " into query parameters"));
  QueryValues out;
  for (const auto& [k, v] : j.items()) {
    // Null members add no parameter, and an array gives one repeated key per item.
    if (v.is_null()) continue;
    if (v.is_array()) {
      for (const auto& item : v) out[k].push_back(ScalarText(item));
    } else {
      out[k].push_back(ScalarText(v));
    }
  }
  return out;
}

std::string ReplaceQuery(const std::string& url, const std::string& query) {
  auto hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string rest = url.substr(0, hash);
  auto q = rest.find('?');
  std::string out = rest.substr(0, q);
  if (!query.empty()) out += "?" + query;
  return out + fragment;
}

}  // namespace

errs::error CheckResponse(int status) {
  switch (status) {
    case 200:
    case 201:
    case 202:
    case 204:
    // 304 counts as success, so its body reaches the caller's decoder.
    case 304:
      return nullptr;
    case 400:
      return ErrBadRequest;
    case 401:
      return ErrUnauthorized;
    case 403:
      return ErrForbidden;
    case 404:
      return ErrNotFound;
    case 409:
      return ErrConflict;
    case 422:
      return ErrUnprocessableEntity;
    case 429:
      return ErrTooManyRequests;
    default:
      // Any other status, 3xx and 5xx included, becomes an error naming the number.
      return errors::Newf("non-200 status code: %d", status);
  }
}

std::chrono::milliseconds RateLimitBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                           const httpclient::Header& headers, double fraction,
                                           std::chrono::system_clock::time_point now) {
  // The jitter is fraction times the span max minus min; with kMinWait and kMaxWait that span is
  // -499 ms, so jitter shortens the base by up to 499 ms.
  double jitter_ms = fraction * static_cast<double>((max - min).count());
  std::chrono::milliseconds base = min;
  std::string reset = headers.Get("X-RateLimit-Reset");
  // At most 18 digits, so stoll cannot overflow; a reset that is empty, signed or not numeric
  // leaves the base at min.
  if (!reset.empty() && reset.size() < 19 &&
      std::all_of(reset.begin(), reset.end(), [](unsigned char c) { return std::isdigit(c); })) {
    long long at = std::stoll(reset);
    if (at > 0) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::time_point(std::chrono::seconds(at)) - now);
      // A reset already past gives a negative until, so max keeps min as the floor.
      base = std::max(base, until);
    }
  }
  auto wait = base + std::chrono::milliseconds(static_cast<long long>(jitter_ms));
  // A far reset moment must not stall the run, and jitter must not make the wait negative.
  return std::clamp(wait, std::chrono::milliseconds(0), kWaitCeiling);
}

std::chrono::milliseconds LinearJitterBackoff(int index, double fraction) {
  // The wait grows with the retry index: index 0 with fraction 0.5 gives 800 ms, and index 2 with
  // fraction 1 gives 2700 ms.
  return std::chrono::milliseconds(static_cast<long long>((index + 1) * (700.0 + 200.0 * fraction)));
}

errs::Result<std::shared_ptr<Client>> NewClient(const std::vector<ClientOptionFunc>& options) {
  auto c = std::make_shared<Client>();
  c->captureBodyOnError = true;
  httpclient::AttemptOptions attempt;
  attempt.timeout = kAttemptTimeout;
  attempt.insecure = false;  // certificates are always verified here
  attempt.may_retry_status = [](int s) { return s == 429 || s >= 500; };
  httpclient::RetryPolicy policy;
  policy.max_retries = kMaxRetries;
  policy.fail_on_give_up = false;
  // The policy is stored in the transport that c owns, so it holds c weakly: a strong capture
  // would make a cycle that keeps the client alive.
  std::weak_ptr<Client> weak = c;
  policy.check = [weak](const httpclient::Request& req,
                        const errs::Result<httpclient::Response>& res) -> httpclient::RetryDecision {
    // A cancelled or expired context stops the retries with the context's error.
    if (req.Ctx.Done()) return {false, req.Ctx.Err()};
    if (!res) return {};  // transport failures are not retried
    auto self = weak.lock();
    // disableRetries is read on each check, so an option that sets it after construction still
    // applies.
    bool disabled = self && self->disableRetries;
    if (!disabled && (res->StatusCode == 429 || res->StatusCode >= 500)) return {true, nullptr};
    return {};
  };
  policy.backoff = [](int index, const errs::Result<httpclient::Response>& res) {
    if (res && res->StatusCode == 429) {
      // Only a 429 waits for the rate-limit reset; 5xx replies use the linear backoff.
      return RateLimitBackoff(kMinWait, kMaxWait, res->Headers, Draw(), std::chrono::system_clock::now());
    }
    return LinearJitterBackoff(index, Draw());
  };
  c->client = std::make_shared<httpclient::RetryingClient>(std::move(attempt), std::move(policy));
  for (const auto& option : options) {
    if (auto err = option(*c)) return errs::Fail(err);
  }
  return c;
}

errs::Result<httpclient::Request> Client::NewRequest(const core::Context& ctx, const std::string& method,
                                                     const std::string& url, const BodyValue& body,
                                                     const std::vector<RequestOptionFunc>& options) const {
  auto scheme = url.find("://");
  // A URL with no "://", or one that starts with it, is rejected before any request is built.
  if (scheme == std::string::npos || scheme == 0) {
    return errs::Fail(errs::New("parse \"" + httpclient::RedactURL(url) + "\": missing protocol scheme"));
  }
  httpclient::Header set;
  set.Set("Accept", "application/json");
  httpclient::Request req;
  req.Method = method;
  req.URL = url;
  req.Ctx = ctx;
  if (method == "GET") {
    if (auto* values = std::get_if<QueryValues>(&body)) {
      // A GET body replaces the URL's query; a body that holds neither variant leaves the URL as
      // given.
      req.URL = ReplaceQuery(url, EncodeQuery(*values));
    } else if (auto* j = std::get_if<nlohmann::json>(&body)) {
      auto values = QueryFromJSON(*j);
      if (!values) return errs::Fail(values.error());
      req.URL = ReplaceQuery(url, EncodeQuery(*values));
    }
  } else if (method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE") {
    set.Set("Content-Type", "application/json");
    try {
      if (auto* values = std::get_if<QueryValues>(&body)) req.Body = nlohmann::json(*values).dump();
      else if (auto* j = std::get_if<nlohmann::json>(&body)) req.Body = j->dump();
    } catch (const nlohmann::json::exception& e) {
      return errs::Fail(errs::New(e.what()));
    }
  }
  for (const auto& option : options) {
    if (auto err = option(req)) return errs::Fail(err);
  }
  for (const auto& [k, v] : headers) req.Headers.Set(k, v);
  // The fixed headers are set last, so Accept and Content-Type override both the client's headers
  // and any header an option set; client headers in turn override an option's.
  for (const auto& [k, v] : set.Entries()) req.Headers.Set(k, v);
  return req;
}

DoResult Client::Send(const httpclient::Request& req,
                      const std::function<errs::error(const std::string&)>& accept) const {
  auto res = client->Do(req);
  if (!res) return {std::nullopt, res.error()};
  ResponseWithErrorBody out{std::move(*res), ""};
  if (auto err = CheckResponse(out.Response.StatusCode)) {
    // On a failing status the body is kept as ErrorBody, and accept is never called.
    out.ErrorBody = out.Response.Body;
    return {std::move(out), err};
  }
  errs::error err = accept ? accept(out.Response.Body) : nullptr;
  return {std::move(out), err};
}

DoResult Client::Do(const httpclient::Request& req, nlohmann::json* target) const {
  if (!target) return Send(req, nullptr);
  return Send(req, [target](const std::string& body) -> errs::error {
    try {
      *target = nlohmann::json::parse(body);
      return nullptr;
    } catch (const nlohmann::json::exception& e) {
      // An empty body reports "EOF" rather than the parser's message, so a 204 with a target fails
      // to decode.
      return errs::New(body.empty() ? "EOF" : e.what());
    }
  });
}

DoResult Client::Do(const httpclient::Request& req, std::ostream* writer) const {
  if (!writer) return Send(req, nullptr);
  return Send(req, [writer](const std::string& body) -> errs::error {
    writer->write(body.data(), static_cast<std::streamsize>(body.size()));
    // A stream that fails while taking the body turns a successful reply into a "short write"
    // error.
    return writer->good() ? nullptr : errs::New("short write");
  });
}

void SetBearerToken(httpclient::Request& req, const std::string& token) {
  req.Headers.Set("Authorization", "Bearer " + token);
}

}  // namespace cindral::jsonclient
