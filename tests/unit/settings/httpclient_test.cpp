#include "pkg/utils/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/fakeservice.h"
#include <nlohmann/json.hpp>
#include "pkg/errs/errs.h"
#include "pkg/utils/httpclient/transport.h"

namespace cindral::httpclient {
namespace {

using namespace std::chrono_literals;
using fakeservice::Reply;

// Records every wait between attempts instead of sleeping.
class RecordedWaits {
 public:
  RecordedWaits() {
    SetSleeper([this](const core::Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return !ctx.Done();
    });
  }
  ~RecordedWaits() { SetSleeper(nullptr); }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }
  void TearDown() override { CloseIdleConnections(); }
  Request Get(const std::string& path) {
    Request r;
    r.URL = svc_.BaseURL() + path;
    return r;
  }
  size_t Attempts(const std::string& path) { return svc_.RequestsTo("*", path).size(); }

  fakeservice::FakeService svc_;
  RecordedWaits waits_;
};

TEST_F(HTTPClientTest, LastingServerErrorMakesFiveAttemptsThenFailsWithoutReply) {
  svc_.Set("GET", "/busy", Reply(503, "down").Forever());
  auto res = GetRetriableClient(60s)->Do(Get("/busy"));
  ASSERT_FALSE(res.has_value()) << "a lasting server error is never handed back as a status";
  EXPECT_NE(res.error().Text().find("giving up after 5 attempt(s)"), std::string::npos) << res.error().Text();
  EXPECT_EQ(Attempts("/busy"), 5u);
  EXPECT_EQ(waits_.waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
}

TEST_F(HTTPClientTest, RetryRuleByStatus) {
  struct Case {
    std::vector<int> statuses;  // what the service answers, in order
    int want_status;            // 0: failure without reply
    size_t want_attempts;
  };
  const std::vector<Case> retriable = {
      {{501}, 501, 1}, {{429}, 429, 1}, {{404}, 404, 1}, {{500, 200}, 200, 2},
      {{502, 504, 200}, 200, 3}, {{503, 503, 503, 503, 201}, 201, 5},
  };
  const std::vector<Case> single = {
      {{501}, 501, 1}, {{429}, 0, 1}, {{500}, 0, 1}, {{503}, 0, 1}, {{404}, 404, 1}, {{302}, 302, 1},
  };
  int n = 0;
  for (bool retrying : {true, false}) {
    for (const auto& c : retrying ? retriable : single) {
      std::string path = "/case" + std::to_string(++n);
      std::vector<Reply> replies;
      for (int s : c.statuses) replies.push_back(Reply(s, "b"));
      svc_.Set("GET", path, replies);
      auto client = retrying ? GetRetriableClient(10s) : GetClient(10s);
      auto res = client->Do(Get(path));
      SCOPED_TRACE(path + (retrying ? " retriable" : " single"));
      if (c.want_status == 0) {
        EXPECT_FALSE(res.has_value());
      } else {
        ASSERT_TRUE(res.has_value()) << res.error().Text();
        EXPECT_EQ(res->StatusCode, c.want_status);
      }
      EXPECT_EQ(Attempts(path), c.want_attempts);
    }
  }
}

TEST_F(HTTPClientTest, RetryAfterOf503SetsTheWaitWithinTheCeiling) {
  svc_.Set("GET", "/later", {Reply(503).Header("Retry-After", "3"), Reply(503).Header("Retry-After", "3600"),
                             Reply(503).Header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"), Reply(200)});
  auto res = GetRetriableClient(10s)->Do(Get("/later"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(waits_.waits(), (std::vector<std::chrono::milliseconds>{3s, 30s, 0s}));
}

TEST_F(HTTPClientTest, TransportFailuresAreRetried) {
  svc_.Set("GET", "/flaky", {Reply(200, "partial").Drop(), Reply(200, "whole")});
  auto res = GetRetriableClient(10s)->Do(Get("/flaky"));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->Body, "whole");
  EXPECT_EQ(Attempts("/flaky"), 2u);

  // Nothing listens on the port any more: every attempt fails to connect.
  std::string gone = svc_.BaseURL();
  CloseIdleConnections();
  svc_.Stop();
  Request r;
  r.URL = gone + "/x";
  auto refused = GetRetriableClient(10s)->Do(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(waits_.waits().size(), 1u + 4u);
}

TEST_F(HTTPClientTest, AnAttemptEndsAtTheTimeOut) {
  svc_.Set("GET", "/hang", Reply().Hang().Forever());
  auto res = GetClient(200ms)->Do(Get("/hang"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(Attempts("/hang"), 1u);
}

TEST_F(HTTPClientTest, CancelledContextStopsRetrying) {
  svc_.Set("GET", "/busy", Reply(500).Forever());
  auto [ctx, cancel] = core::WithCancel(core::Background());
  SetSleeper([cancel = cancel](const core::Context&, std::chrono::milliseconds) {
    cancel();
    return false;
  });
  Request r = Get("/busy");
  r.Ctx = ctx;
  auto res = GetRetriableClient(10s)->Do(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errs::Is(res.error(), core::ErrCanceled)) << res.error().Text();
  EXPECT_EQ(Attempts("/busy"), 1u);
}

TEST_F(HTTPClientTest, ConnectionsAreReusedAcrossClients) {
  svc_.Set("GET", "/a", Reply(200, "1").Forever());
  ASSERT_TRUE(GetRetriableClient(10s)->Do(Get("/a")).has_value());
  ASSERT_TRUE(GetRetriableClient(10s)->Do(Get("/a")).has_value());
  ASSERT_TRUE(GetClient(10s)->Do(Get("/a")).has_value());
  auto seen = svc_.RequestsTo("GET", "/a");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// Transfers side by side each hold a connection of their own, and take it up
// again for their next request: a handful of connections carry them all.
TEST_F(HTTPClientTest, TransfersSideBySideKeepTheirConnections) {
  svc_.Set("GET", "/a", Reply(200, "1").Forever());
  constexpr int kThreads = 8, kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(GetClient(10s)->Do(Get("/a")).has_value());
      });
    }
  }
  auto seen = svc_.RequestsTo("GET", "/a");
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<int> ports;
  for (const auto& q : seen) ports.insert(q.remote_port);
  EXPECT_LE(ports.size(), 2u * kThreads);
}

TEST_F(HTTPClientTest, OnlyHttpAndHttpsAreSpoken) {
  for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                                 std::string("gopher://127.0.0.1/")}) {
    Request r;
    r.URL = url;
    auto res = GetRetriableClient(10s)->Do(r);
    ASSERT_FALSE(res.has_value()) << url;
    auto* te = errs::As<TransportError>(res.error());
    ASSERT_NE(te, nullptr) << res.error().Text();
    EXPECT_TRUE(te->Permanent());
  }
  // Also a redirect to another scheme is refused, and not retried.
  svc_.Set("GET", "/to-file", Reply(302).Header("Location", "file:///etc/passwd"));
  EXPECT_FALSE(GetRetriableClient(10s)->Do(Get("/to-file")).has_value());
  EXPECT_TRUE(waits_.waits().empty());
}

TEST_F(HTTPClientTest, RedirectsAreFollowedAndCredentialsStayWithTheirHost) {
  std::string other_host = "http://localhost:" + std::to_string(svc_.Port());
  svc_.Set("POST", "/old", Reply(303).Header("Location", "/new"));
  svc_.Set("GET", "/new", Reply(307).Header("Location", other_host + "/final"));
  svc_.Set("GET", "/final", Reply(200, "done"));
  Request r = Get("/old");
  r.Method = "POST";
  r.Body = "{}";
  r.SetBasicAuth("user", "secret");
  auto res = GetRetriableClient(10s)->Do(r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->Body, "done");
  auto seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "GET") << "303 turns the request into a GET";
  EXPECT_EQ(seen[1].BasicAuth().first, "user");
  EXPECT_EQ(seen[2].Header("Authorization"), "") << "credentials are not sent to another host";

  svc_.Set("GET", "/loop", Reply(302).Header("Location", "/loop").Forever());
  EXPECT_FALSE(GetRetriableClient(10s)->Do(Get("/loop")).has_value());
  EXPECT_EQ(Attempts("/loop"), 11u) << "ten redirects, then the call fails without retries";
}

TEST_F(HTTPClientTest, FileBodyIsSentAgainOnEachAttemptWithoutAddedHeaders) {
  auto path = std::filesystem::temp_directory_path() / ("upload-" + std::to_string(getpid()) + ".bin");
  std::ofstream(path, std::ios::binary) << std::string(100000, 'z');
  svc_.Set("PUT", "/blob", {Reply(502), Reply(201)});
  Request r = Get("/blob");
  r.Method = "PUT";
  r.BodyFile = path.string();
  auto res = GetRetriableClient(10s)->Do(r);
  std::filesystem::remove(path);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->StatusCode, 201);
  auto seen = svc_.RequestsTo("PUT", "/blob");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.body, std::string(100000, 'z'));
    EXPECT_EQ(req.Header("Content-Type"), "");
    EXPECT_EQ(req.Header("Expect"), "");
  }
}

TEST_F(HTTPClientTest, InvalidHeaderIsRefusedBeforeSending) {
  Request r = Get("/x");
  r.Headers.Set("X-Name", "a\r\nInjected: yes");
  auto res = GetRetriableClient(10s)->Do(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(HTTPClientTest, BodySinkReceivesOnlyTheFinalReply) {
  svc_.Set("GET", "/file", {Reply(500, "oops"), Reply(200, "content")});
  std::string got;
  Request r = Get("/file");
  r.BodySink = [&](std::string_view chunk) {
    got += chunk;
    return true;
  };
  auto res = GetRetriableClient(10s)->Do(r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(got, "content");
  EXPECT_EQ(res->Body, "");
}

TEST_F(HTTPClientTest, ProxyFromTheEnvironmentStaysWithInsecureOn) {
  // The stand-in acts as the proxy: it sees the request for the other host.
  ScopedEnv insecure("CDR_ACCEPT_INSECURE", "true");
  ScopedEnv proxy("http_proxy", svc_.BaseURL().c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  Request r;
  r.URL = "http://proxied.invalid/through";
  auto res = GetClient(10s)->Do(r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Host"), "proxied.invalid");
}

TEST(FakeServiceTest, ScenarioRoutesAndRequestLog) {
  auto log_path = std::filesystem::temp_directory_path() / ("fakeservice-" + std::to_string(getpid()) + ".jsonl");
  std::filesystem::remove(log_path);
  fakeservice::Options options;
  options.log_path = log_path.string();
  fakeservice::FakeService svc(options);
  RecordedWaits waits;
  ASSERT_EQ(svc.LoadScenario(R"({"routes":[
      {"method":"GET","path":"/links/*","replies":[{"status":201,"body":{"url":"{{base_url}}/up"},"headers":{"X-A":"1"}}]},
      {"method":"*","path":"/flaky","replies":[{"status":500,"repeat":2},{"status":200,"body":"fine"}]}]})"),
            "");
  EXPECT_NE(svc.LoadScenario(R"({"routes":[{"path":"/x","replies":[{"fault":"explode"}]}]})"), "");
  EXPECT_NE(svc.LoadScenario("{"), "");
  ASSERT_TRUE(svc.Start());
  svc.Handle("POST", "/echo", [](const fakeservice::RecordedRequest& r) { return Reply(200, r.body + r.params.at("q")); });

  auto get = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    Request r;
    r.Method = method;
    r.URL = svc.BaseURL() + path;
    r.Body = body;
    return GetClient(10s)->Do(r);
  };
  auto link = get("GET", "/links/a/b");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->StatusCode, 201);
  EXPECT_EQ(link->Body, R"({"url":")" + svc.BaseURL() + R"(/up"})");
  EXPECT_EQ(link->Headers.Get("x-a"), "1");
  for (int i = 0; i < 4; ++i) {
    Request r;
    r.URL = svc.BaseURL() + "/flaky";
    EXPECT_TRUE(GetRetriableClient(10s)->Do(r).has_value());
  }
  EXPECT_EQ(svc.RequestsTo("GET", "/flaky").size(), 3u + 3u) << "two 500s, then the last reply keeps answering";
  auto echo = get("POST", "/echo?q=!", "hi");
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->Body, "hi!");
  auto missing = get("GET", "/nowhere");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->StatusCode, 404);
  CloseIdleConnections();
  svc.Stop();

  std::ifstream in(log_path);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), svc.Requests().size());
  const auto& echo_line = lines[lines.size() - 2];
  EXPECT_EQ(echo_line["method"], "POST");
  EXPECT_EQ(echo_line["path"], "/echo");
  EXPECT_EQ(echo_line["query"], "q=!");
  EXPECT_EQ(echo_line["body"], "hi");
  EXPECT_TRUE(echo_line["headers"].is_object());
  std::filesystem::remove(log_path);
}

TEST(HTTPClientTLSTest, SelfSignedServiceIsTrustedOnlyForTheInsecureOnPremHost) {
  fakeservice::FakeService svc(fakeservice::Options::Https());
  ASSERT_TRUE(svc.Start());
  svc.Set("GET", "/ok", Reply(200, "secure").Forever());
  RecordedWaits waits;
  auto fetch = [&](const std::string& host) {
    Request r;
    r.URL = "https://" + host + ":" + std::to_string(svc.Port()) + "/ok";
    return GetRetriableClient(10s)->Do(r);
  };
  struct Case {
    const char* env;
    std::string insecure_host;
    std::string request_host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {nullptr, "", "127.0.0.1", false},
      {nullptr, "127.0.0.1", "127.0.0.1", false},
      {"true", "127.0.0.1", "127.0.0.1", true},
      {"TrUe", "127.0.0.1", "127.0.0.1", true},
      {"yes", "127.0.0.1", "127.0.0.1", false},
      {"1", "127.0.0.1", "127.0.0.1", false},
      {"true", "", "127.0.0.1", false},
      {"true", "localhost", "127.0.0.1", false},
      {"true", "LocalHost", "localhost", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CDR_ACCEPT_INSECURE", c.env);
    SetInsecureHosts({c.insecure_host});
    auto res = fetch(c.request_host);
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " host=" + c.insecure_host + " to " + c.request_host);
    EXPECT_EQ(res.has_value(), c.accepted) << (res ? "" : res.error().Text());
  }
  SetInsecureHosts({});
  EXPECT_TRUE(waits.waits().empty()) << "an untrusted certificate is not retried";
  CloseIdleConnections();
}

// Credentials go along only while scheme, host and port stay the same, and
// https never hands over to plain http.
TEST(HTTPClientRedirectTest, HttpsToHttpIsRefusedAndCredentialsStayWithTheirOrigin) {
  fakeservice::FakeService secure(fakeservice::Options::Https());
  fakeservice::FakeService plain, other_port;
  ASSERT_TRUE(secure.Start());
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(other_port.Start());
  ScopedEnv env("CDR_ACCEPT_INSECURE", "true");
  SetInsecureHosts({"127.0.0.1"});
  RecordedWaits waits;
  plain.Set("GET", "/landing", Reply(200, "clear"));
  other_port.Set("GET", "/landing", Reply(200, "other port"));

  // https to http, same host name: refused before anything reaches the http side.
  secure.Set("GET", "/down", Reply(302).Header("Location", plain.BaseURL() + "/landing"));
  Request r;
  r.URL = secure.BaseURL() + "/down";
  r.SetBasicAuth("user", "secret");
  auto res = GetRetriableClient(10s)->Do(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Text().find("refusing a redirect from https to http"), std::string::npos)
      << res.error().Text();
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_TRUE(waits.waits().empty()) << "the refusal is not retried";

  // http to http on another port of the same host: followed, without credentials.
  plain.Set("GET", "/hop", Reply(307).Header("Location", other_port.BaseURL() + "/landing"));
  r.URL = plain.BaseURL() + "/hop";
  res = GetRetriableClient(10s)->Do(r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->Body, "other port");
  ASSERT_EQ(other_port.Requests().size(), 1u);
  EXPECT_EQ(other_port.Requests()[0].Header("Authorization"), "");
  EXPECT_EQ(plain.RequestsTo("GET", "/hop")[0].BasicAuth().second, "secret");

  // A rule for the addresses of the transfer applies to every hop.
  plain.Set("GET", "/ruled", Reply(302).Header("Location", other_port.BaseURL() + "/landing"));
  other_port.ClearLog();
  r.URL = plain.BaseURL() + "/ruled";
  r.CheckURL = [&](std::string_view url) -> errs::error {
    return url.starts_with(other_port.BaseURL()) ? errs::New("not there") : nullptr;
  };
  res = GetRetriableClient(10s)->Do(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "not there");
  EXPECT_TRUE(other_port.Requests().empty());
  SetInsecureHosts({});
  CloseIdleConnections();
}

TEST_F(HTTPClientTest, RepliesReadIntoMemoryStopAtTheCap) {
  svc_.Set("GET", "/endless", Reply(200, std::string(64 * 1024, 'x')).Endless());
  auto res = GetRetriableClient(30s)->Do(Get("/endless"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errs::Is(res.error(), ErrReplyTooLarge)) << res.error().Text();
  EXPECT_NE(res.error().Text().find("reply body larger than 8388608 bytes"), std::string::npos)
      << res.error().Text();
  EXPECT_EQ(Attempts("/endless"), 1u) << "not retried";

  // A reply streamed to a sink is not capped.
  svc_.Set("GET", "/big", Reply(200, std::string(kMaxReplyBytes + 4096, 'y')));
  std::size_t streamed = 0;
  Request r = Get("/big");
  r.BodySink = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  res = GetRetriableClient(30s)->Do(r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(streamed, kMaxReplyBytes + 4096);
}

TEST(HTTPClientWaitTest, RetryAfterForms) {
  auto now = std::chrono::system_clock::from_time_t(1445412480);  // 2015-10-21 07:28:00 UTC
  EXPECT_EQ(ParseRetryAfter("7", now), std::chrono::milliseconds(7s));
  EXPECT_EQ(ParseRetryAfter("0", now), std::chrono::milliseconds(0));
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:10 GMT", now), std::chrono::milliseconds(10s));
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:27:00 GMT", now), std::chrono::milliseconds(0));
  EXPECT_FALSE(ParseRetryAfter("-3", now).has_value());
  EXPECT_FALSE(ParseRetryAfter("soon", now).has_value());
  EXPECT_FALSE(ParseRetryAfter("", now).has_value());
}

// Links are shown without user information, query (a signed link's
// signature) and fragment.
TEST(HTTPClientWaitTest, RedactURLDropsUserInformationQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:key@host.example/a?b=c", "https://host.example/a"},
      {"https://host.example/a@b", "https://host.example/a@b"},
      {"https://h.blob.example/c/x.zip?sv=1&sig=abc%2B#frag", "https://h.blob.example/c/x.zip"},
      {"https://u:p@h.example?sig=abc", "https://h.example"},
      {"https://h.example/p?q=a@b/c", "https://h.example/p"},
      {"http://h.example/a#sig=x", "http://h.example/a"},
      {"no scheme", "no scheme"},
      {"relative/x?sig=abc", "relative/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

class FetchTest : public HTTPClientTest {};

TEST_F(FetchTest, FetchAPIResponseWithBasicAuthOutcomes) {
  const std::string path = "/v1.0/os-versions-and-platform-config";
  struct Case {
    Reply reply;
    std::string want_code;  // "" for success
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {Reply(200, R"({"os":[]})"), "", R"({"os":[]})"},
      {Reply(202, "{}"), "ERR::HTTP::RESP", "Failed to fetch platform supported OS"},
      {Reply(401), "ERR::HTTP::RESP", "Invalid user/key credentials"},
      {Reply(503).Forever(), "ERR:HTTP:HOST", "TOVALD_HOST :: " + svc_.BaseURL() + " -  "},
  };
  for (const auto& c : cases) {
    svc_.Set("GET", path, c.reply);
    auto res = FetchAPIResponseWithBasicAuth(core::Background(), svc_.BaseURL(), path, "u", "k");
    SCOPED_TRACE(c.want_text);
    if (c.want_code.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().Text();
      EXPECT_EQ(*res, c.want_text);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(errs::CodeOf(res.error()), c.want_code);
      EXPECT_NE(res.error().Text().find(c.want_text), std::string::npos) << res.error().Text();
    }
  }
  EXPECT_EQ(svc_.RequestsTo("GET", path).front().BasicAuth(), std::make_pair(std::string("u"), std::string("k")));
  auto bad = FetchAPIResponseWithBasicAuth(core::Background(), "not a url", path, "u", "k");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(errs::CodeOf(bad.error()), "ERR::URL::PAR");
}

}  // namespace
}  // namespace cindral::httpclient
