/*
 * Builds the two client kinds by pairing per-attempt options with a retry policy and handing both
 * to RetryingClient. It also holds the process-wide hooks the transport reads on each call: the
 * list of hosts allowed to skip certificate checks, the sleeper used between attempts, and the
 * wait scale. These hooks live in function-local statics guarded by one mutex, so start-up can set
 * them and any thread can read them later. The file also provides case-insensitive header storage,
 * a size-capped body sink, address redaction for messages, and a basic-auth GET helper that maps
 * replies to coded errors.
 */
#include "pkg/utils/httpclient/httpclient.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/httpclient/transport.h"
#include "platform/environment.h"

namespace cindral::httpclient {

const errs::error ErrReplyTooLarge = errs::New("reply body too large");

// The lambda keeps references to into and over, so both must outlive every transfer that uses the
// sink. A chunk that would cross limit is refused whole, not trimmed: with limit 10 and 8 bytes
// kept, a 3-byte chunk sets over and leaves into at 8 bytes.
std::function<bool(std::string_view)> LimitedSink(std::string& into, std::size_t limit, bool& over) {
  return [&into, &over, limit](std::string_view chunk) {
    if (into.size() + chunk.size() > limit) {
      over = true;
      return false;
    }
    into.append(chunk);
    return true;
  };
}

namespace {

// Bytes are cast to unsigned char before tolower so values above 127 stay defined. Strings of
// different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Read each time a client is built, as start-up may set it.

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& InsecureHostsRef() {
  static std::vector<std::string> hosts;
  return hosts;
}
Sleeper& SleeperRef() {
  static Sleeper s;
  return s;
}

std::atomic<double>& WaitScaleOverride() {
  // -1 means no override. Any value of 0 or more stored by SetWaitScale wins over the environment.
  static std::atomic<double> scale{-1};
  return scale;
}

double WaitScale() {
  if (double set = WaitScaleOverride().load(); set >= 0) return set;
  // The environment is parsed only once, on the first call without an override. Text that is not
  // wholly a finite non-negative number, such as "0.5x" or "-2", falls back to 1.0.
  static const double scale = [] {
    const std::string text = platform::GetenvOr("CINDRAL_WAIT_SCALE");
    if (text.empty()) return 1.0;
    const char* v = text.c_str();
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return (end && *end == '\0' && d >= 0 && std::isfinite(d)) ? d : 1.0;
  }();
  return scale;
}

bool Transport(const errs::Result<Response>& res) { return !res.has_value(); }

bool PermanentFailure(const errs::Result<Response>& res) {
  auto* te = errs::As<TransportError>(res.error());
  return !te || te->Permanent();  // anything but a retryable transport failure ends the call
}

constexpr std::chrono::milliseconds kMaxWait{30000};

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFold(e.first, name); });
}

void Header::Set(std::string name, std::string value) {
  Del(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

bool EnvAcceptInsecure() {
  auto v = platform::Getenv("CDR_ACCEPT_INSECURE");
  return v && EqualFold(*v, "true");
}

HTTPClientPtr GetClient(std::chrono::milliseconds timeout) {
  AttemptOptions opt;
  opt.timeout = timeout;
  opt.insecure = EnvAcceptInsecure();
  // may_retry_status tells the transport which statuses must not be streamed into a BodySink,
  // while check decides whether to retry. With max_retries 0, the first retry decision goes
  // straight to the give-up path.
  opt.may_retry_status = [](int s) { return s == 429 || (s >= 500 && s != 501); };
  RetryPolicy policy;
  policy.max_retries = 0;
  policy.check = [](const Request& req, const errs::Result<Response>& res) -> RetryDecision {
    if (req.Ctx.Done()) return {false, req.Ctx.Err()};
    if (Transport(res)) return {!PermanentFailure(res), nullptr};
    int s = res->StatusCode;
    // Status 0 counts as retryable: neither the library nor a status line supplied a code.
    return {s == 0 || s == 429 || (s >= 500 && s != 501), nullptr};
  };
  return std::make_shared<RetryingClient>(std::move(opt), std::move(policy));
}

HTTPClientPtr GetRetriableClient(std::chrono::milliseconds timeout) {
  AttemptOptions opt;
  opt.timeout = timeout;
  opt.insecure = EnvAcceptInsecure();
  opt.may_retry_status = [](int s) { return s >= 500 && s != 501; };
  RetryPolicy policy;
  policy.max_retries = 4;
  policy.check = [](const Request& req, const errs::Result<Response>& res) -> RetryDecision {
    // A real reply below 500 returns before the context is checked, so a good reply that arrives
    // just as the context ends is still delivered.
    if (res && res->StatusCode < 500 && res->StatusCode != 0) return {};
    if (req.Ctx.Done()) return {false, req.Ctx.Err()};
    if (Transport(res)) return {!PermanentFailure(res), nullptr};
    if (res->StatusCode == 501) return {};
    return {true, nullptr};
  };
  policy.backoff = [](int index, const errs::Result<Response>& res) {
    // index is the zero-based attempt, and the shift is capped at 20 so it cannot overflow.
    // Indexes 0 to 3 give 1, 2, 4 and 8 s; index 5 would give 32 s, which is cut to 30 s.
    std::chrono::milliseconds wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000) * (1LL << std::min(index, 20)), kMaxWait);
    if (res && res->StatusCode == 503) {
      // The server's own wish, but never longer than the ceiling.
      if (auto after = ParseRetryAfter(res->Headers.Get("Retry-After"), std::chrono::system_clock::now())) {
        // A parsed Retry-After replaces the exponential wait outright, even when it is shorter:
        // "0" means no wait at all.
        wait = std::min(*after, kMaxWait);
      }
    }
    return wait;
  };
  return std::make_shared<RetryingClient>(std::move(opt), std::move(policy));
}

bool Cancelled(const errs::error& err) { return err && errs::Is(err, core::ErrCanceled); }

errs::error NoReplyError(const errs::error& cause, errs::error unreachable) {
  return Cancelled(cause) ? cause : std::move(unreachable);
}

errs::Result<std::string> FetchAPIResponseWithBasicAuth(const core::Context& ctx, const std::string& base_url,
                                                        const std::string& path, const std::string& user,
                                                        const std::string& key) {
  auto client = GetRetriableClient(std::chrono::seconds(60));
  std::string url = base_url + path;
  auto scheme_end = url.find("://");
  // The scheme is checked before anything is sent: "example.com/x" (no "://") and "://host" (empty
  // scheme) both fail here with the redacted address.
  if (url.empty() || scheme_end == std::string::npos || scheme_end == 0) {
    return errs::Fail(errs::ErrURLParse(gofmt::Sprintf("parse %q: missing protocol scheme", RedactURL(url))));
  }
  Request req;
  req.Method = "GET";
  req.URL = url;
  req.Ctx = ctx;
  req.SetBasicAuth(user, key);
  auto res = client->Do(req);
  if (!res) return errs::Fail(NoReplyError(res.error(), errs::ErrHTTPHost("TOVALD_HOST", base_url, "")));
  if (res->StatusCode == 401) return errs::Fail(errs::ErrHTTPResp(401, {"Invalid user/key credentials"}));
  if (res->StatusCode == 200) return std::move(res->Body);
  return errs::Fail(errs::ErrHTTPResp(res->StatusCode, {"Failed to fetch platform supported OS"}));
}

void SetInsecureHosts(std::vector<std::string> hosts) {
  // Names are lowercased and empties dropped here, before the lock is taken. The transport
  // compares names exactly against lowercased hosts, so this step is what makes matching
  // case-insensitive.
  for (auto& h : hosts) {
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::erase(hosts, std::string());
  std::lock_guard lock(HookMutex());
  InsecureHostsRef() = std::move(hosts);
}

std::vector<std::string> InsecureHosts() {
  std::lock_guard lock(HookMutex());
  // Returns a copy, so callers can iterate without holding the mutex.
  return InsecureHostsRef();
}

void SetSleeper(Sleeper s) {
  std::lock_guard lock(HookMutex());
  SleeperRef() = std::move(s);
}

bool Wait(const core::Context& ctx, std::chrono::milliseconds d) {
  // The sleeper is copied under the lock and called outside it, so a long sleep never blocks
  // SetSleeper or other hook readers.
  Sleeper s;
  {
    std::lock_guard lock(HookMutex());
    s = SleeperRef();
  }
  if (d < std::chrono::milliseconds(0)) d = std::chrono::milliseconds(0);
  if (s) return s(ctx, d);
  if (ctx.Done()) return false;
  // The result is true when SleepFor reports success, or when the context is still not done
  // afterwards.
  return ctx.SleepFor(Scaled(d)) || !ctx.Done();
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  // duration_cast truncates toward zero: 1500 ms at scale 0.001 gives 1 ms, and 999 ms gives 0 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d * WaitScale());
}

// NaN and infinities store -1, which restores the environment default.
void SetWaitScale(double scale) { WaitScaleOverride().store(std::isfinite(scale) ? scale : -1); }

std::string RedactURL(std::string_view url) {
  // Signed links carry their signature in the query; the fragment goes too.
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto start = scheme + 3;
  auto end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace cindral::httpclient
