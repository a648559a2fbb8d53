// The shared kit's small JSON HTTP client, used by the error-mapping client.
// It retries replies of 429 and of 500 and above (never transport failures),
// always verifies server certificates, and hands back the last reply when its
// retries run out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::jsonclient {

// Status errors; their text is the message alone.
extern const errs::error ErrBadRequest;           // 400 "bad request"
extern const errs::error ErrUnauthorized;         // 401 "unauthorized"
extern const errs::error ErrForbidden;            // 403 "forbidden"
extern const errs::error ErrNotFound;             // 404 "resource not found"
extern const errs::error ErrConflict;             // 409 "request conflicted"
extern const errs::error ErrUnprocessableEntity;  // 422 "unprocessable Entity"
extern const errs::error ErrTooManyRequests;      // 429 "too many requests"

// Query values by name, for GET bodies.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// A request body value: none, a ready query set, or a JSON value.
using BodyValue = std::variant<std::monostate, QueryValues, nlohmann::json>;

using RequestOptionFunc = std::function<errs::error(httpclient::Request&)>;

struct ResponseWithErrorBody {
  httpclient::Response Response;
  std::string ErrorBody;  // the whole body of a refused reply, else empty
};

// What Do gives: a reply (also with a status error), an error, or both.
struct DoResult {
  std::optional<ResponseWithErrorBody> Response;
  errs::error Err;
};

class Client;
using ClientOptionFunc = std::function<errs::error(Client&)>;

class Client {
 public:
  errs::Result<httpclient::Request> NewRequest(const core::Context& ctx, const std::string& method,
                                               const std::string& url, const BodyValue& body = {},
                                               const std::vector<RequestOptionFunc>& options = {}) const;
  // Decodes an accepted reply's JSON body into target when given.
  DoResult Do(const httpclient::Request& req, nlohmann::json* target) const;
  // Copies an accepted reply's body into writer when given.
  DoResult Do(const httpclient::Request& req, std::ostream* writer) const;

  std::map<std::string, std::string> headers;
  std::shared_ptr<httpclient::HTTPClient> client;
  bool disableRetries = false;
  bool captureBodyOnError = false;

 private:
  DoResult Send(const httpclient::Request& req, const std::function<errs::error(const std::string&)>& accept) const;
};

errs::Result<std::shared_ptr<Client>> NewClient(const std::vector<ClientOptionFunc>& options = {});

void SetBearerToken(httpclient::Request& req, const std::string& token);

// Null for 200, 201, 202, 204 and 304; else the status error.
errs::error CheckResponse(int status);

// The waits before a retry. fraction is the random draw in [0, 1).
// After a 429: the minimum wait (or the time until "X-RateLimit-Reset", when
// later) plus (maximum - minimum) * fraction, kept within 0..30 s.
std::chrono::milliseconds RateLimitBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                           const httpclient::Header& headers, double fraction,
                                           std::chrono::system_clock::time_point now);
// Otherwise: (index + 1) * (700 ms + 200 ms * fraction).
std::chrono::milliseconds LinearJitterBackoff(int index, double fraction);

}  // namespace cindral::jsonclient
