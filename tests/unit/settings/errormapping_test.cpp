/*
 * Tests the error-mapping client against a local fake HTTP service: a mapped reply and the request
 * that produced it, the fallback mapping for each kind of failure, the log entry for a transport
 * failure, and bearer versus basic authentication. It also tests the JSON client's backoff
 * arithmetic and how it builds requests. The fixture replaces the HTTP client's sleeper so retries
 * record their waits instead of sleeping, and builds the service against the fake's base URL. Each
 * fallback case counts POSTs to the mapping path to show how many attempts the retry policy made.
 */
#include "shared/errormapping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "shared/jsonclient.h"
#include "shared/logcore.h"

namespace cindral::errormapping {
namespace {

using namespace std::chrono_literals;
using fakeservice::Reply;

// Logger that keeps every entry as a (level, message) pair so a test can check what was logged;
// the mutex lets entries arrive from any thread.
class CaptureFacade : public logcore::Logger {
 public:
  void Entry(lumber::Level level, const std::string& message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, message);
  }
  logcore::LoggerPtr With(const std::vector<gofmt::Arg>&) const override { return nullptr; }
  // Returns a copy taken under the lock, so the caller can read it while logging goes on.
  std::vector<std::pair<lumber::Level, std::string>> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<lumber::Level, std::string>> lines_;
};

class ErrorMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // Every retry wait goes through this sleeper. It records the requested duration and returns at
    // once, giving false when the context has ended, so retry tests take no real time and waits_
    // shows whether any retry happened.
    httpclient::SetSleeper([this](const core::Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return !ctx.Done();
    });
    service_ = ErrorMappingManager(logger_, svc_.BaseURL());
  }
  void TearDown() override {
    // Restores the default sleeper and drops pooled connections so nothing opened to this test's
    // server carries into the next test.
    httpclient::SetSleeper(nullptr);
    httpclient::CloseIdleConnections();
  }
  // The token is empty, so the request uses basic authentication with "u" and "k".
  MappingResult Map(int status = 503, const std::string& message = "Access blocked by Admin") {
    return service_->GetErrorMapping(core::Background(), "u", "k", "", status, message);
  }
  // Each attempt, first or retried, is one POST to kPath on the fake.
  size_t Attempts() { return svc_.RequestsTo("POST", kPath).size(); }

  static constexpr const char* kPath = "/v1.0/error-mapping";
  fakeservice::FakeService svc_;
  std::shared_ptr<CaptureFacade> logger_ = std::make_shared<CaptureFacade>();
  std::shared_ptr<ErrorMappingService> service_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(ErrorMappingTest, MappedReplyAndTheRequestItAnswers) {
  svc_.Set("POST", kPath,
           Reply(200, R"({"http_error_code":403,"application_error_message":"Your access is blocked","application_error_code":4031})"));
  auto r = Map();
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Mapping.AppErrCode, 4031);
  EXPECT_EQ(r.Mapping.GetAppErrCode(), 4031);
  EXPECT_EQ(r.Mapping.HTTPStatusCode, 403);
  EXPECT_EQ(r.Mapping.Text(), "4031 - Your access is blocked");

  auto seen = svc_.RequestsTo("POST", kPath);
  ASSERT_EQ(seen.size(), 1u);
  auto body = nlohmann::json::parse(seen[0].body);
  // The request body carries the caller's status and message under http_error_code and
  // http_error_message.
  EXPECT_EQ(body, nlohmann::json({{"http_error_code", 503}, {"http_error_message", "Access blocked by Admin"}}));
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("u"), std::string("k")));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
}

TEST_F(ErrorMappingTest, FallbackCases) {
  struct Case {
    std::vector<Reply> replies;
    std::string want_err;
    size_t want_attempts;
  };
  // Replies are served in order and Forever repeats one. 503 and 429 are retried until there have
  // been 6 attempts. A 500 is retried once, and the 404 that follows ends it at 2. A 201, an empty
  // 204, non-JSON and a mistyped field each stop after 1 attempt.
  const std::vector<Case> cases = {
      {{Reply(503, "busy").Forever()}, "API request failed: non-200 status code: 503", 6},
      {{Reply(429).Forever()}, "API request failed: too many requests", 6},
      {{Reply(500), Reply(404, "{}")}, "API request failed: resource not found", 2},
      {{Reply(201, R"({"application_error_code":1})")}, "unexpected status code: 201", 1},
      {{Reply(204)}, "API request failed: ", 1},
      {{Reply(200, "<html>")}, "API request failed: ", 1},
      {{Reply(200, R"({"application_error_code":"x"})")}, "API request failed: ", 1},
      // A wrong member nested past any bound is named, not written out.
      {{Reply(200, R"({"application_error_code":)" + std::string(100000, '[') + std::string(100000, ']') + "}")},
       "API request failed: application_error_code: cannot unmarshal array [...] into an integer field", 1},
  };
  for (const auto& c : cases) {
    // Replaces the replies and clears the request log so Attempts counts only this case.
    svc_.Set("POST", kPath, c.replies);
    svc_.ClearLog();
    auto r = Map(418, "teapot");
    SCOPED_TRACE(c.want_err);
    // Whatever the failure, the result is the fallback mapping 5001 "Unknown Error" carrying the
    // caller's own status 418.
    EXPECT_EQ(r.Mapping.AppErrCode, 5001);
    EXPECT_EQ(r.Mapping.HTTPStatusCode, 418);
    EXPECT_EQ(r.Mapping.Text(), "5001 - Unknown Error");
    ASSERT_TRUE(r.Err);
    // rfind at position 0 checks that the text starts with want_err.
    EXPECT_EQ(r.Err.Text().rfind(c.want_err, 0), 0u) << r.Err.Text();
    EXPECT_EQ(Attempts(), c.want_attempts);
  }
}

TEST_F(ErrorMappingTest, TransportFailureIsNotRetriedAndIsLogged) {
  std::string gone = svc_.BaseURL();
  svc_.Stop();
  // With the server stopped the connection itself fails; a fresh manager is built against the dead
  // URL.
  auto r = ErrorMappingManager(logger_, gone)->GetErrorMapping(core::Background(), "u", "k", "", 500, "x");
  EXPECT_EQ(r.Mapping.AppErrCode, 5001);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Text().rfind("API request failed: ", 0), 0u);
  // No sleeper call means the transport failure got no retry.
  EXPECT_TRUE(waits_.empty());
  auto lines = logger_->lines();
  // Exactly one entry, at error level, carrying the same text as the returned error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, lumber::Level::kError);
  EXPECT_EQ(lines[0].second.rfind("API request failed: ", 0), 0u);
}

TEST_F(ErrorMappingTest, BearerTokenReplacesBasicAuthentication) {
  svc_.Set("POST", kPath, Reply(200, "{}"));
  // A non-empty token is sent as a Bearer header in place of the user and key.
  service_->GetErrorMapping(core::Background(), "u", "k", "tok", 400, "x");
  auto seen = svc_.RequestsTo("POST", kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
}

TEST(JSONClientBackoffTest, WaitsStayWithinBounds) {
  using std::chrono::milliseconds;
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  httpclient::Header none;
  httpclient::Header soon;
  soon.Set("X-RateLimit-Reset", "1700000010");
  httpclient::Header far;
  far.Set("X-RateLimit-Reset", "1800000000");
  httpclient::Header past;
  past.Set("X-RateLimit-Reset", "1600000000");
  struct Case {
    const httpclient::Header* h;
    double fraction;
    milliseconds want;
  };
  // Arguments are a 500ms base, 1ms, the header, the jitter fraction and the clock. With no reset
  // header the wait is the base, and fraction 0.999 cuts it by 498ms to 2ms. "soon" resets 10
  // seconds after now, so the wait is 10000ms and the same fraction cuts it to 9502ms. "far" is
  // capped at 30000ms, and a reset already past falls back to the 500ms base.
  const std::vector<Case> cases = {
      {&none, 0.0, 500ms}, {&none, 0.999, 2ms}, {&soon, 0.0, 10000ms}, {&soon, 0.999, 9502ms},
      {&far, 0.5, 30000ms}, {&past, 0.0, 500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonclient::RateLimitBackoff(500ms, 1ms, *c.h, c.fraction, now), c.want) << c.fraction;
  }
  // A jitter range larger than the base never gives a negative wait.
  EXPECT_EQ(jsonclient::RateLimitBackoff(0ms, -400ms, none, 0.999, now), 0ms);

  // Attempt 0 with no jitter waits 700ms; attempt 4 with fraction 0.5 waits 4000ms.
  EXPECT_EQ(jsonclient::LinearJitterBackoff(0, 0.0), 700ms);
  EXPECT_EQ(jsonclient::LinearJitterBackoff(4, 0.5), 4000ms);
}

TEST(JSONClientRequestTest, GetBodyReplacesTheQuery) {
  auto client = jsonclient::NewClient();
  ASSERT_TRUE(client.has_value());
  auto req = (*client)->NewRequest(core::Background(), "GET", "http://h/p?old=1",
                                   nlohmann::json{{"b", "x y"}, {"a", 2}});
  ASSERT_TRUE(req.has_value());
  // For GET the JSON object becomes the query and replaces old=1, with keys in sorted order and
  // the space encoded as '+'; there is no body and no Content-Type.
  EXPECT_EQ(req->URL, "http://h/p?a=2&b=x+y");
  EXPECT_EQ(req->Headers.Get("Accept"), "application/json");
  EXPECT_FALSE(req->Headers.Has("Content-Type"));
  EXPECT_TRUE(req->Body.empty());

  auto post = (*client)->NewRequest(core::Background(), "POST", "http://h/p", nlohmann::json{{"k", 1}});
  ASSERT_TRUE(post.has_value());
  // POST writes the object compactly into the body and marks it as JSON.
  EXPECT_EQ(post->Body, R"({"k":1})");
  EXPECT_EQ(post->Headers.Get("Content-Type"), "application/json");

  // A URL without a scheme fails, and so does a GET whose body is an array, since only an object
  // can become a query.
  EXPECT_FALSE((*client)->NewRequest(core::Background(), "GET", "no-scheme").has_value());
  EXPECT_FALSE((*client)->NewRequest(core::Background(), "GET", "http://h/p", nlohmann::json::array({1})).has_value());
}

}  // namespace
}  // namespace cindral::errormapping
