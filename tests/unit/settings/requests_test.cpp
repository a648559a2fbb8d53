/*
 * Tests SendRequest against a local FakeService, which answers by method and path and records
 * every request it receives. SetUp starts the service and replaces httpclient's sleeper with one
 * that returns at once, so retries take no time. TearDown restores the default sleeper and closes
 * idle connections, so no pooled connection outlives the test's service. MergeQueryTest checks how
 * a URL's query is combined with extra parameters, without any network.
 */
#include "pkg/requests/requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::requests {
namespace {

using fakeservice::Reply;

class SendRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // Returns at once and reports whether the context is still live, so a cancelled context still
    // stops the retries.
    httpclient::SetSleeper([](const core::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); });
  }
  void TearDown() override {
    httpclient::SetSleeper(nullptr);
    httpclient::CloseIdleConnections();
  }
  Response Send(const std::string& method, const std::string& path, const std::string& body = "",
                const Query& query = {}) {
    // Every call sends the same credentials, so each recorded request can be checked for them.
    return SendRequest(core::Background(), method, svc_.BaseURL() + path, body, query, "alice", "k3y");
  }
  fakeservice::FakeService svc_;
};

TEST_F(SendRequestTest, StatusBodyAndErrorByReply) {
  struct Case {
    Reply reply;
    int want_status;
    std::string want_body;
    std::string want_err;  // "" for none
    size_t want_attempts;
  };
  // Statuses from 200 to 299 succeed. Any other reply comes back with its status and body plus an
  // error naming the code, and is sent once; a 302 is not followed. A 503 repeated forever is
  // tried 5 times, then status 0, an empty body and a giving-up error are returned.
  const std::vector<Case> cases = {
      {Reply(200, R"({"ok":true})"), 200, R"({"ok":true})", "", 1},
      {Reply(204), 204, "", "", 1},
      {Reply(299, "x"), 299, "x", "", 1},
      {Reply(404, R"({"message":"missing"})"), 404, R"({"message":"missing"})", "non-20x status code 404", 1},
      {Reply(501, "no"), 501, "no", "non-20x status code 501", 1},
      {Reply(302), 302, "", "non-20x status code 302", 1},
      {Reply(503, "busy").Forever(), 0, "", "giving up after 5 attempt(s)", 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own path, so RequestsTo counts only that case's attempts.
    std::string path = "/r" + std::to_string(++n);
    svc_.Set("POST", path, c.reply);
    auto r = Send("POST", path, R"({"a":1})");
    SCOPED_TRACE(path);
    EXPECT_EQ(r.Status, c.want_status);
    EXPECT_EQ(r.Body, c.want_body);
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.Text();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_NE(r.Err.Text().find(c.want_err), std::string::npos) << r.Err.Text();
    }
    auto seen = svc_.RequestsTo("POST", path);
    ASSERT_EQ(seen.size(), c.want_attempts);
    for (const auto& req : seen) {
      EXPECT_EQ(req.BasicAuth(), std::make_pair(std::string("alice"), std::string("k3y")));
      EXPECT_EQ(req.Header("User-Agent"), "cind-cli");
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
      EXPECT_EQ(req.body, R"({"a":1})") << "the body is sent again unchanged on every attempt";
    }
  }
}

// With the service stopped there is no reply: status 0, an error and an empty body.
TEST_F(SendRequestTest, NoReplyGivesStatusZero) {
  std::string gone = svc_.BaseURL();
  svc_.Stop();
  auto r = SendRequest(core::Background(), "GET", gone + "/x", "", {}, "", "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Body, "");
}

TEST_F(SendRequestTest, EmptyCredentialsStillSendBasicAuthentication) {
  svc_.Set("GET", "/x", Reply(200));
  SendRequest(core::Background(), "GET", svc_.BaseURL() + "/x", "", {}, "", "");
  auto seen = svc_.RequestsTo("GET", "/x");
  ASSERT_EQ(seen.size(), 1u);
  // The Authorization header is sent even when user and key are both empty.
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic Og==");
}

TEST_F(SendRequestTest, QueryReachesTheService) {
  // Forever lets the one reply answer both requests below.
  svc_.Set("GET", "/jobs/1", Reply(200).Forever());
  Send("GET", "/jobs/1?include_test_info=true");
  Send("GET", "/jobs/1", "", {{"type", "web app"}, {"name", "demo"}});
  auto seen = svc_.RequestsTo("GET", "/jobs/1");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, "include_test_info=true");
  // Extra query parameters are sorted by key, and a space is encoded as "+".
  EXPECT_EQ(seen[1].query, "name=demo&type=web+app");
}

TEST(MergeQueryTest, Forms) {
  struct Case {
    std::string url;
    Query extra;
    std::string want;
  };
  // An existing query is parsed and re-encoded sorted by key, so "b=2&a=1" becomes "a=1&b=2".
  // Repeated keys keep both values, old first. "%20" turns into "+", reserved characters in values
  // are escaped, a bare "?" is dropped, and a fragment stays after the merged query.
  const std::vector<Case> cases = {
      {"http://h/p", {}, "http://h/p"},
      {"http://h/p?include_test_info=true", {}, "http://h/p?include_test_info=true"},
      {"http://h/p?b=2&a=1", {}, "http://h/p?a=1&b=2"},
      {"http://h/p?a=x%20y", {}, "http://h/p?a=x+y"},
      {"http://h/p?a=1", {{"a", "2"}}, "http://h/p?a=1&a=2"},
      {"http://h/p", {{"type", "t"}, {"name", "n"}}, "http://h/p?name=n&type=t"},
      {"http://h/p", {{"q", "a&b=c/d"}}, "http://h/p?q=a%26b%3Dc%2Fd"},
      {"http://h/p?", {}, "http://h/p"},
      {"http://h/p?x=1#frag", {{"y", "2"}}, "http://h/p?x=1&y=2#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeQuery(c.url, c.extra), c.want) << c.url;
}

}  // namespace
}  // namespace cindral::requests
