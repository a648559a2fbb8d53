// A small JSON request of the analysis library: one body encoded as JSON, a
// reply envelope {"status","data","err"} and, when asked, retries with
// exponential back-off. Body and reply data are encoded by two functions the
// caller provides for its types (found by argument-dependent lookup):
//   std::string MarshalBody(const B&);
//   errs::error UnmarshalData(const std::string& json, D&);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::analyzer::request {

// The shared coded errors, not the analyzer's fixed ones.
namespace errs = ::cindral::errs;

struct URLAuth {
  std::string Username;
  std::string Password;
  std::string Bearer;
  std::string AuthType;  // "basic" or "bearer"; anything else sends no credentials
};

struct QueryParam {
  std::string Key;
  std::string Value;
};

// The request's error: its text is the code and the message (not the URL),
// with a closing blank.
class Err : public errs::IError {
 public:
  Err(std::string code, std::string message, std::string url)
      : Code(std::move(code)), Message(std::move(message)), URL(std::move(url)) {}
  std::string Text() const override { return Code + " : " + Message + " "; }
  // The failure behind it (the last attempt's, for the max-retries error);
  // not part of the equality.
  std::shared_ptr<const errs::IError> Unwrap() const override { return Cause.ptr(); }
  friend bool operator==(const Err& a, const Err& b) {
    return a.Code == b.Code && a.Message == b.Message && a.URL == b.URL;
  }

  std::string Code;
  std::string Message;
  std::string URL;
  errs::error Cause;
};

// The reply was 4xx ("ERR::API::RES::4XX"); never retried.
extern const errs::error Err4xx;
// True when err, or any cause it wraps, equals the 4xx error.
bool Is4xx(const errs::error& err);
// "ERR::API::MAX::RET" with the request URL; last is the last attempt's error.
errs::error ErrMaxRetries(const std::string& url, errs::error last = nullptr);

// Each attempt is bounded so that a reply that never comes is a failed attempt.
inline constexpr std::chrono::milliseconds kAttemptTimeout{60000};

// An HTTP client that makes exactly one attempt bounded by timeout and hands
// every status back as it came.
httpclient::HTTPClientPtr NewSingleAttemptClient(std::chrono::milliseconds timeout = kAttemptTimeout);

namespace detail {
struct Attempt {
  errs::error Err;
  std::optional<std::string> Data;  // the "data" member's JSON text of a decoded 200 reply
};
struct Call {
  std::string Method;
  std::string URL;
  std::string Body;
  const std::vector<QueryParam>* Query;
  const std::map<std::string, std::string>* Headers;
  const URLAuth* Auth;
  httpclient::HTTPClient* Client;
};
Attempt Once(const ::cindral::core::Context& ctx, const Call& call);
// Runs attempt until it succeeds, fails with the 4xx error, the retries run
// out (the max-retries error) or ctx ends (its error). fn reports an error.
errs::error WithBackoff(const ::cindral::core::Context& ctx, const std::string& url,
                        const std::function<errs::error()>& fn);
}  // namespace detail

template <class B, class D>
struct Request {
  std::string Method;
  std::string URL;
  B Data;
  std::vector<QueryParam> Query;
  bool WithBackoff = false;
  std::map<std::string, std::string> Headers;
  URLAuth Auth;
  // Makes each attempt; null: a single-attempt client bounded by kAttemptTimeout.
  httpclient::HTTPClientPtr Client;

  // The reply data and the error; with the error the data of the last decoded
  // reply may still be present. ctx bounds every attempt and every wait.
  std::pair<std::optional<D>, errs::error> Run(
      const ::cindral::core::Context& ctx = ::cindral::core::Background()) const {
    httpclient::HTTPClientPtr client = Client ? Client : NewSingleAttemptClient();
    detail::Call call{Method, URL, MarshalBody(Data), &Query, &Headers, &Auth, client.get()};
    std::optional<D> last;
    auto attempt = [&]() -> errs::error {
      detail::Attempt a = detail::Once(ctx, call);
      last.reset();
      if (a.Data) {
        D d{};
        if (errs::error e = UnmarshalData(*a.Data, d)) return e;
        last = std::move(d);
      }
      return a.Err;
    };
    errs::error err = WithBackoff ? detail::WithBackoff(ctx, URL, attempt) : attempt();
    return {std::move(last), err};
  }
};

}  // namespace cindral::analyzer::request
