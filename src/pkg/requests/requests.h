// The shared JSON request of the service clients: basic authentication, user
// agent "cind-cli", retries through GetRetriableClient (60 s per attempt).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::requests {

struct Response {
  std::string Body;  // also for a refused status
  int Status = 0;    // 0 when no reply came
  errs::error Err;   // "non-20x status code %d" for a status outside 200-299
};

using Query = std::map<std::string, std::string>;
using SendRequestFunc = Response(const core::Context& ctx, std::string_view method, std::string_view url,
                                 std::string_view body, const Query& query, std::string_view user,
                                 std::string_view key);

// A replaceable function value so tests of the callers can stand in for it.
extern std::function<SendRequestFunc> SendRequest;

// The request SendRequest makes by default.
Response DefaultSendRequest(const core::Context& ctx, std::string_view method, std::string_view url,
                            std::string_view body, const Query& query, std::string_view user, std::string_view key);

// url's query merged with extra (added after existing values of a key) and
// written back in the standard form: percent-escaped, keys in ascending order.
std::string MergeQuery(std::string_view url, const Query& extra);

}  // namespace cindral::requests
