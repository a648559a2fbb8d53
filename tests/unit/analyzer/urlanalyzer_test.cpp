/*
 * Exercises the two URL checkers: the remote one, which asks the reception service's verifyURLs
 * endpoint through the retrying request layer, and the local one, which resolves host names and
 * classes their addresses. A fake service behind the client seam replies from scripted queues, and
 * the tests read its request log. RecordingClient wraps the HTTP client to keep what was sent, and
 * CannedClient feeds a fixed reply straight into a single attempt. The reply tests fix how an
 * envelope and its data decode, down to the library's own error texts. The local tests use a table
 * resolver to count look-ups and to check caching and time limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/request/request.h"
#include "analyzer/urlanalyzer/urlanalyzer.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/global/global.h"
#include "support/address_space.h"
#include "support/library_json.h"

namespace cindral::analyzer {
namespace {

using namespace std::chrono_literals;
using fakeservice::Reply;
using testsupport::LibraryParseError;
using urlanalyzer::URLAnalyzeRequest;
using urlanalyzer::URLAnalyzeResponse;

// Passes every request to the real single-attempt client and keeps what was
// sent: the stand-in's server drops the body of a GET.
class RecordingClient : public httpclient::HTTPClient {
 public:
  // The timeout defaults to the request layer's per-attempt limit. The inner client makes one
  // attempt, so each retry of the request layer passes through Do once and is recorded.
  explicit RecordingClient(std::chrono::milliseconds timeout = request::kAttemptTimeout)
      : inner_(request::NewSingleAttemptClient(timeout)) {}
  ::cindral::errs::Result<httpclient::Response> Do(const httpclient::Request& req) override {
    {
      // The lock covers only the append. Concurrent calls cannot race on sent_, and a slow reply
      // does not hold up the others.
      std::lock_guard lock(mu_);
      sent_.push_back(req);
    }
    return inner_->Do(req);
  }
  std::vector<httpclient::Request> Sent() const {
    // Returns a copy taken under the lock, so it can be read while requests are still running.
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  httpclient::HTTPClientPtr inner_;
  mutable std::mutex mu_;
  std::vector<httpclient::Request> sent_;
};

class VerifyURLsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service must be running before the seam takes its base URL. The verify URL is read
    // afterwards, so it already points at the fake service.
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());  // also makes the back-off waits instant
    verify_url_ = global::ReceptionBaseURL()["prod"] + "/api/verifyURLs";
  }
  // Builds the remote checker with basic credentials. The given client, null when none is passed,
  // goes into the config as it is.
  std::unique_ptr<core::URLAnalyzer> Remote(httpclient::HTTPClientPtr client = nullptr) {
    urlanalyzer::AnalyzerConfig cfg;
    cfg.AnalyzerType = "remote";
    cfg.URLAnalyzerRemoteConfig = std::make_shared<urlanalyzer::URLAnalyzerRemoteConfig>();
    cfg.URLAnalyzerRemoteConfig->AnalyzerURL = verify_url_;
    cfg.URLAnalyzerRemoteConfig->URLAuth = {"alice", "k3y", "", "basic"};
    cfg.URLAnalyzerRemoteConfig->Client = std::move(client);
    return urlanalyzer::NewURLAnalyzer(cfg, &logger_);
  }
  // Counts the GET calls to the endpoint logged since the last ClearLog.
  size_t Calls() const { return svc_.RequestsTo("GET", "/reception/api/verifyURLs").size(); }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  std::string verify_url_;
  fakeservice::CaptureLogger logger_;
};

TEST_F(VerifyURLsTest, RepliesAndRetries) {
  // The first entry is private and inaccessible, the second neither. Only the first is ever used.
  const std::string two = R"({"status":"success","data":{"analyzed":[
      {"url":"https://ci.corp.example:8443/a","hostName":"ci.corp.example","isPrivate":true,"isInAccessible":true},
      {"url":"https://other.example/","hostName":"other.example","isPrivate":false,"isInAccessible":false}]}})";
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    size_t calls;
    std::string error;     // "" when none
    std::string host;      // of the result; "" when there is none
  };
  // 4xx replies stop after one call. A 5xx, a failed status, bad JSON, nesting past the bound and
  // a 201 are all retried, six calls in all, before the max-retries error. The first analyzed
  // entry becomes the result, and an empty or missing list succeeds with no result.
  const Case cases[] = {
      {"404 is not retried", {Reply(404, "{}")}, 1, "ERR::API::RES::4XX : 4xx received while making API call ", ""},
      {"429 is a 4xx too", {Reply(429, "{}")}, 1, "ERR::API::RES::4XX : 4xx received while making API call ", ""},
      {"a lasting 500", {Reply(500, "{}").Forever()}, 6,
       "ERR::API::MAX::RET : Max retries exceeded while making API call: " + verify_url_ + " ", ""},
      {"failed status is retried", {Reply(200, R"({"status":"failed","err":"boom"})").Forever()}, 6,
       "ERR::API::MAX::RET : Max retries exceeded while making API call: " + verify_url_ + " ", ""},
      {"two entries give the first", {Reply(200, two)}, 1, "", "ci.corp.example"},
      {"empty analyzed list", {Reply(200, R"({"status":"success","data":{"analyzed":[]}})")}, 1, "", ""},
      {"no data at all", {Reply(200, R"({"status":"success"})")}, 1, "", ""},
      {"a 503 and bad JSON, then success", {Reply(503, "{}"), Reply(200, "{not json"), Reply(200, two)}, 3, "",
       "ci.corp.example"},
      {"a reply nested past the bound, then success",
       {Reply(200, R"({"status":"success","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
        Reply(200, two)},
       2, "", "ci.corp.example"},
      {"a 201 is no success", {Reply(201, two).Forever()}, 6,
       "ERR::API::MAX::RET : Max retries exceeded while making API call: " + verify_url_ + " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the log for each case makes Calls count only this case's requests. A new checker is
    // also built each time.
    svc_.ClearLog();
    svc_.Set("GET", "/reception/api/verifyURLs", c.replies);
    // The outcome is either an error or a success holding an optional result.
    auto r = Remote()->Analyze(core::Context::Background(), "https://ci.corp.example:8443/a");
    EXPECT_EQ(Calls(), c.calls);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (c.host.empty()) {
      // A success without a result, which an empty list or absent data produce.
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->HostName, c.host);
    ASSERT_TRUE((*r)->URL.has_value());
    // The result's URL is the one asked about, parsed and written back unchanged.
    EXPECT_EQ((*r)->URL->String(), "https://ci.corp.example:8443/a");
    EXPECT_TRUE((*r)->IsPrivate);
    EXPECT_TRUE((*r)->IsInAccessible);
  }
  // Every request across all cases, retries included, carries the credentials and a JSON content
  // type.
  for (const auto& req : svc_.Requests()) {
    EXPECT_EQ(req.BasicAuth(), (std::pair<std::string, std::string>{"alice", "k3y"}));
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

TEST_F(VerifyURLsTest, BodyAndTheLastAttemptsError) {
  svc_.Set("GET", "/reception/api/verifyURLs", Reply(200, R"({"status":"failed","err":"boom"})").Forever());
  auto client = std::make_shared<RecordingClient>();
  // The quotes in the URL must come through escaped in the JSON body.
  auto r = Remote(client)->Analyze(core::Context::Background(), "http://intranet.local/x?a=\"b\"");
  ASSERT_FALSE(r.has_value());
  // The max-retries error keeps the last attempt's failure as its cause.
  auto* err = ::cindral::errs::As<request::Err>(r.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code, "ERR::API::MAX::RET");
  EXPECT_EQ(err->URL, verify_url_);
  ASSERT_TRUE(err->Cause);
  EXPECT_EQ(err->Cause.Text(), "boom");
  auto sent = client->Sent();
  // One body per attempt: six attempts, each a GET with the same body.
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& req : sent) {
    EXPECT_EQ(req.Method, "GET");
    EXPECT_EQ(req.Body, R"({"urls":["http://intranet.local/x?a=\"b\""]})");
  }
}

TEST_F(VerifyURLsTest, ReplyThatNeverComesIsAFailedAttempt) {
  // The first reply never arrives, and the second answers at once.
  svc_.Set("GET", "/reception/api/verifyURLs",
           {Reply(200).Hang(), Reply(200, R"({"data":{"analyzed":[{"url":"http://a/","hostName":"a"}]}})")});
  auto start = std::chrono::steady_clock::now();
  // The first attempt waits out the whole limit; the second, answered at
  // once, must come within it even on a slow machine.
  auto r = Remote(std::make_shared<RecordingClient>(2s))->Analyze(core::Context::Background(), "http://a/");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->HostName, "a");
  EXPECT_EQ(Calls(), 2u);
  EXPECT_LT(took, 10s);
}

TEST_F(VerifyURLsTest, EndedContextStopsTheRetries) {
  svc_.Set("GET", "/reception/api/verifyURLs", Reply(500).Forever());
  // The context is cancelled before Analyze is called, so the checker stops before any request is
  // sent and reports ErrCanceled.
  auto [ctx, cancel] = ::cindral::core::WithCancel(core::Context::Background());
  cancel();
  auto r = Remote()->Analyze(ctx, "http://a/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(::cindral::errs::Is(r.error(), ::cindral::core::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(Calls(), 0u);
}

TEST_F(VerifyURLsTest, RequestWithoutBackoffQueryAndBearer) {
  svc_.Set("GET", "/reception/api/verifyURLs",
           Reply(200, R"({"status":"error","err":"boom","data":{"analyzed":[{"hostName":"h"}]}})").Forever());
  // Request::Run is used directly, without the checker. Here it makes exactly one call and adds
  // the query pairs to those already in the URL. It sends the bearer header and the extra header,
  // and for an "error" status it gives the err text as the error while still returning the decoded
  // data.
  request::Request<URLAnalyzeRequest, URLAnalyzeResponse> req;
  req.Method = "GET";
  req.URL = verify_url_ + "?x=1";
  req.Data.URLs = {"u"};
  req.Query = {{"org", "a b"}};
  req.Headers = {{"X-Extra", "1"}};
  req.Auth = {"", "", "tok", "bearer"};
  auto [data, err] = req.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "boom");
  ASSERT_TRUE(data.has_value());  // the data comes back with the error
  ASSERT_EQ(data->Analyzed.size(), 1u);
  EXPECT_EQ(data->Analyzed[0].HostName, "h");
  auto seen = svc_.RequestsTo("GET", "/reception/api/verifyURLs");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params.at("x"), "1");
  EXPECT_EQ(seen[0].params.at("org"), "a b");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].Header("X-Extra"), "1");
}

// Answers every request with one 200 reply.
class CannedClient : public httpclient::HTTPClient {
 public:
  // Returns 200 and the given body for any request, without using the network.
  explicit CannedClient(std::string body) : body_(std::move(body)) {}
  ::cindral::errs::Result<httpclient::Response> Do(const httpclient::Request&) override {
    httpclient::Response res;
    res.StatusCode = 200;
    res.Body = body_;
    return res;
  }

 private:
  std::string body_;
};

// One attempt, answered 200 with body.
request::detail::Attempt OnceAnswered(const std::string& body) {
  // call holds pointers to these locals. They live until Once returns, and the Attempt is returned
  // by value.
  CannedClient client(body);
  const std::vector<request::QueryParam> query;
  const std::map<std::string, std::string> headers;
  const request::URLAuth auth;
  const request::detail::Call call{"GET", "http://127.0.0.1:9/x", "{}", &query, &headers, &auth, &client};
  return request::detail::Once(core::Context::Background(), call);
}

TEST(RequestReplyTest, EnvelopeGivesTheErrorAndTheDataAsTheLibraryWritesThem) {
  const std::string kNotText = "the reply's \"status\", \"err\" or \"error\" member is not a text";
  const std::string kNotObject = "the reply is not a JSON object";
  const std::string kTooDeep = "json: value nested too deeply";
  // Builds an object whose data member holds the given number of nested arrays.
  auto nested = [](int levels) {
    return R"({"data":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  struct Case {
    std::string body;
    std::optional<std::string> error;  // the attempt's error text, when it has one
    bool data;                         // whether the data comes back
  };
  // Only an "error" or "failed" status makes the err member the error; when err is absent the
  // error has empty text, and the "error" member is never used. With repeated names the last one
  // wins. A status, err or error that is not text, or a reply that is not an object, fails with no
  // data. 256 nested arrays pass and 257 fail, and nesting is checked before member types.
  const Case cases[] = {
      // The data as the library's plain tree writes it: members sorted, a
      // repeated name once with its last value, numbers and texts in its form.
      {R"({"status":"success","data":{"b":1,"a":[1.0,-0,1e2,-1.5e-7,18446744073709551615,"\u00e9\u0000\/"],)"
       R"("b":{"z":null,"y":true,"\u00e9":[],"A":{}},"":""}})",
       std::nullopt, true},
      {R"({"status":"success"})", std::nullopt, true},
      {R"({"data":null,"status":null,"err":null,"error":null})", std::nullopt, true},
      {R"({"status":"ok","err":"ignored","data":"x"})", std::nullopt, true},
      {R"({"status":"error","err":"boom","data":[1,{"k":"v","k":"w"}]})", "boom", true},
      {R"({"status":"failed","error":"not this one"})", "", true},
      {R"({"status":"error","status":"success","err":"e"})", std::nullopt, true},
      {R"({"status":"success","status":"failed","err":"x","err":"last"})", "last", true},
      {R"({"status":1})", kNotText, false},
      {R"({"status":"success","err":true})", kNotText, false},
      {R"({"error":[]})", kNotText, false},
      {R"({"err":"a","err":{}})", kNotText, false},
      {"[]", kNotObject, false},
      {"null", kNotObject, false},
      {R"("text")", kNotObject, false},
      {nested(256), std::nullopt, true},
      {nested(257), kTooDeep, false},
      {R"({"status":1,"data":)" + std::string(300, '[') + std::string(300, ']') + "}", kTooDeep, false},
      {R"({"data":[1E400]})", "[json.exception.out_of_range.406] number overflow parsing '1E400'", false},
      {"{not json", LibraryParseError("{not json"), false},
      {"", LibraryParseError(""), false},
      {R"({"status":"success"} x)", LibraryParseError(R"({"status":"success"} x)"), false},
      {"{\"err\":\"\xff\"}", LibraryParseError("{\"err\":\"\xff\"}"), false},
      // A NUL byte ends nothing: what follows the document is refused.
      {std::string(R"({"status":"success"})") + '\0',
       "[json.exception.parse_error.101] parse error at line 1, column 21: syntax error while parsing value - invalid "
       "literal; last read: '<U+0000>'; expected end of input",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 200));
    // Each body goes through a single attempt answered with 200.
    const request::detail::Attempt got = OnceAnswered(c.body);
    if (c.error) {
      ASSERT_TRUE(got.Err);
      EXPECT_EQ(got.Err.Text(), *c.error);
    } else {
      EXPECT_FALSE(got.Err) << got.Err.Text();
    }
    // Data comes back exactly when the case says so, even alongside an error.
    ASSERT_EQ(got.Data.has_value(), c.data);
    if (!c.data) continue;
    const auto envelope = nlohmann::json::parse(c.body);
    // The attempt's data must equal the library's own dump of the data member, with sorted members
    // and the last of any repeats. It must be "null" when the member is absent.
    EXPECT_EQ(*got.Data, envelope.contains("data") ? envelope["data"].dump() : "null");
  }
}

// A flat copy of one response entry, comparable with ==, so that whole lists can be compared in
// one check.
struct Analyzed {
  std::string url, host;
  bool isPrivate = false, inaccessible = false;
  bool operator==(const Analyzed&) const = default;
};

std::vector<Analyzed> AnalyzedOf(const URLAnalyzeResponse& r) {
  std::vector<Analyzed> out;
  for (const auto& a : r.Analyzed) out.push_back({a.URL, a.HostName, a.IsPrivate, a.IsInAccessible});
  return out;
}

TEST(RequestReplyTest, VerifyDataDecodesAsBefore) {
  const std::string kNotObject = "the reply's \"data\" member is not an object";
  const std::string kArray = "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is ";
  const std::string kText = "[json.exception.type_error.302] type must be string, but is ";
  const std::string kBool = "[json.exception.type_error.302] type must be boolean, but is ";
  const Analyzed kFull{"https://h/", "h", true, true};
  const std::vector<Analyzed> kUntouched = {{"before", "", false, false}};
  struct Case {
    std::string data;
    std::vector<Analyzed> want;  // what the response holds afterwards, also on failure
    std::string error;           // "" when it decodes
  };
  // A null, empty or null-valued list empties the response, and entries that are not objects
  // become default entries. Repeated names keep their last value, and a null resets a field to its
  // default. Data that is not an object, or an analyzed member that is not an array, fails and
  // empties the list. A wrong member type fails but keeps the entries decoded before it. Text that
  // does not parse leaves the response untouched.
  const Case cases[] = {
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"analyzed":null,"other":1})", {}, ""},
      // Entries that are no objects give empty results.
      {R"({"analyzed":[null,1,"s",[],{},)"
       R"({"url":"https://h/","hostName":"h","isPrivate":true,"isInAccessible":true,"x":[1]}]})",
       {{}, {}, {}, {}, {}, kFull}, ""},
      {R"({"analyzed":[{"url":"a","url":"https://h/","hostName":null,"hostName":"h","isPrivate":false,)"
       R"("isPrivate":true,"isInAccessible":true}]})",
       {kFull}, ""},
      {R"({"analyzed":[{"isPrivate":true,"isPrivate":null}]})", {{}}, ""},
      {R"({"analyzed":[{"url":"x"}],"analyzed":null})", {}, ""},
      {"[]", {}, kNotObject},
      {R"("x")", {}, kNotObject},
      {"2", {}, kNotObject},
      {R"({"analyzed":{}})", {}, kArray + "object"},
      {R"({"analyzed":"a"})", {}, kArray + "string"},
      {R"({"analyzed":7})", {}, kArray + "number"},
      {R"({"analyzed":[],"analyzed":false})", {}, kArray + "boolean"},
      // The entries before a wrong one stay.
      {R"({"analyzed":[{"url":"https://h/","hostName":"h","isPrivate":true,"isInAccessible":true},{"url":5}]})",
       {kFull}, kText + "number"},
      {R"({"analyzed":[{"hostName":[]}]})", {}, kText + "array"},
      {R"({"analyzed":[{"url":"u","url":{}}]})", {}, kText + "object"},
      {R"({"analyzed":[{"isPrivate":"yes"}]})", {}, kBool + "string"},
      {R"({"analyzed":[{"isInAccessible":0}]})", {}, kBool + "number"},
      // A text that is no JSON leaves the response as it was.
      {"{", kUntouched, LibraryParseError("{")},
      {R"({"analyzed":[}])", kUntouched, LibraryParseError(R"({"analyzed":[}])")},
      {std::string("{}") + '\0' + "x", kUntouched,
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - invalid "
       "literal; last read: '<U+0000>'; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    URLAnalyzeResponse out;
    // The seeded entry shows whether decoding replaced the list; only a parse failure leaves it in
    // place.
    out.Analyzed.push_back({"before", "", false, false});
    auto err = urlanalyzer::UnmarshalData(c.data, out);
    // UnmarshalData returns an error value, and a null one compares as "".
    EXPECT_EQ(err ? err.Text() : "", c.error);
    EXPECT_EQ(AnalyzedOf(out), c.want);
  }
}

// Short of memory at any allocation, the reply's reading leaves as
// std::bad_alloc, which the server answers 503; nothing else escapes it, and
// nothing ends the process.
TEST(RequestReplyTest, ALackOfMemoryLeavesAsBadAllocWhereverItStrikes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits this test sets";
#endif
  // The body is large enough to allocate in many places: 100000 entries, each with a nested array,
  // then a final null.
  std::string data = R"({"analyzed":[)";
  for (int i = 0; i < 100000; ++i) {
    data += R"({"url":"https://h/","hostName":"h","isPrivate":true,"isInAccessible":true,"x":[1,2.5,null]},)";
  }
  data += "null]}";
  const std::string body = R"({"status":"success","data":)" + data + "}";
  // Exit codes: those of ExitAfterStepsWhereBadAllocLeaves, 1 an error, 2
  // another result.
  EXPECT_EXIT(testsupport::ExitAfterStepsWhereBadAllocLeaves([&] {
                const request::detail::Attempt got = OnceAnswered(body);
                if (got.Err || !got.Data) std::_Exit(1);
                URLAnalyzeResponse out;
                if (urlanalyzer::UnmarshalData(*got.Data, out)) std::_Exit(1);
                // 100001 entries are expected, because the final null decodes as a default entry.
                if (out.Analyzed.size() != 100001 || out.Analyzed.front().HostName != "h") std::_Exit(2);
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(RequestErrTest, EqualityOverAllFields) {
  // Is4xx matches an Err equal in code, message and URL to the 4xx error with an empty URL, even
  // when wrapped. The same code with a URL, another error or a null error does not match.
  request::Err same("ERR::API::RES::4XX", "4xx received while making API call", "");
  EXPECT_TRUE(request::Is4xx(same));
  EXPECT_TRUE(request::Is4xx(::cindral::errs::Wrap("while checking: x", same)));
  EXPECT_FALSE(request::Is4xx(request::Err("ERR::API::RES::4XX", "4xx received while making API call", "http://x")));
  EXPECT_FALSE(request::Is4xx(request::ErrMaxRetries("http://x")));
  EXPECT_FALSE(request::Is4xx(nullptr));
  // The max-retries text ends with the URL followed by a trailing blank.
  EXPECT_EQ(request::ErrMaxRetries("http://x").Text(),
            "ERR::API::MAX::RET : Max retries exceeded while making API call: http://x ");
}

// ---- the local checker ----

// A resolver answering from a table and counting look-ups; names not in the
// table fail, "hang." names wait for the context's end.
class TableResolver : public urlanalyzer::Resolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<std::string>> table) : table_(std::move(table)) {}
  // Every call is counted, failed and hanging ones included. A "hang." name blocks until the
  // context ends and then returns the context's error, so the caller's limit or cancellation
  // decides the outcome.
  core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, const std::string& host) override {
    ++lookups;
    if (host.rfind("hang.", 0) == 0) {
      ctx.Wait();
      return ::cindral::errs::Fail(ctx.Err());
    }
    auto it = table_.find(host);
    if (it == table_.end()) return ::cindral::errs::Fail(::cindral::errs::New("lookup " + host + ": no such host"));
    return it->second;
  }
  std::atomic<int> lookups{0};

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

TEST(LocalURLAnalyzerTest, PrivateBlocksThroughTheRealResolver) {
  // Each host is resolved and classed as private or not, and none of them is reported
  // inaccessible.
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:9", true},          // hosts file
      {"https://10.1.2.3/x", true},
      {"http://169.254.1.1", false},         // link-local is not a block
      {"http://0.0.0.1/", false},
      {"http://8.8.8.8", false},
      {"http://[::ffff:10.0.0.1]/", true},   // IPv4 in IPv6 form
      {"http://[::ffff:8.8.8.8]/", false},
      {"http://[::1]:8080/", true},
      {"http://[fd12::1]/", true},
      {"http://[fe80::1]/", true},
      {"http://[2001:db8::1]/", false},
      {"http://100.64.0.1", true},
      {"http://100.128.0.1", false},
      {"http://172.31.255.255", true},
      {"http://172.32.0.1", false},
      {"http://192.0.0.8", true},
      {"http://198.19.255.1", true},
      {"http://203.0.113.9", true},
      {"http://250.1.1.1", true},
  };
  // The default checker, built without a resolver of the test's own.
  auto checker = urlanalyzer::NewLocalURLAnalyzer();
  for (const auto& [url, priv] : cases) {
    SCOPED_TRACE(url);
    auto r = checker->Analyze(core::Context::Background(), url);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->IsPrivate, priv);
    EXPECT_FALSE((*r)->IsInAccessible);
  }
  // Through the real resolver a look-up of a name that cannot resolve ends
  // within its limit.
  auto quick = urlanalyzer::NewLocalURLAnalyzerWith(urlanalyzer::NewDNSResolver(), 500ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quick->Analyze(core::Context::Background(), "http://cindral-test.invalid/").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LocalURLAnalyzerTest, CacheMixedAnswersAndFailures) {
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{
      {"mixed.example", {"93.184.216.34", "10.0.0.5"}},
      {"public.example", {"93.184.216.34", "2606:2800:220:1::"}},
  });
  auto checker = urlanalyzer::NewLocalURLAnalyzerWith(resolver);
  auto ctx = core::Context::Background();

  auto mixed = checker->Analyze(ctx, "https://mixed.example:8443/a");
  ASSERT_TRUE(mixed.has_value() && mixed->has_value());
  // One private address among the answers makes the whole host private.
  EXPECT_TRUE((*mixed)->IsPrivate);
  EXPECT_EQ((*mixed)->HostName, "mixed.example");
  auto pub = checker->Analyze(ctx, "http://public.example/");
  ASSERT_TRUE(pub.has_value() && pub->has_value());
  EXPECT_FALSE((*pub)->IsPrivate);
  // So far there has been one look-up for each distinct host.
  EXPECT_EQ(resolver->lookups, 2);

  // The second check of a host is answered from the cache, with the first URL.
  auto again = checker->Analyze(ctx, "http://mixed.example/other");
  ASSERT_TRUE(again.has_value() && again->has_value());
  // The cache is keyed by host: a different scheme, port and path still get the stored result, its
  // URL included.
  EXPECT_EQ((*again)->URL->String(), "https://mixed.example:8443/a");
  EXPECT_EQ(resolver->lookups, 2);

  // Failures are not cached.
  EXPECT_FALSE(checker->Analyze(ctx, "http://gone.example/").has_value());
  // Failed look-ups are repeated on the next check, so two more are counted.
  EXPECT_FALSE(checker->Analyze(ctx, "http://gone.example/").has_value());
  EXPECT_EQ(resolver->lookups, 4);

  // Without a scheme there is no host: failed without a look-up.
  EXPECT_FALSE(checker->Analyze(ctx, "example.com").has_value());
  // A string without a scheme has no host, so it fails before the resolver is asked.
  EXPECT_EQ(resolver->lookups, 4);

  // Many checks at once of one host.
  std::vector<std::jthread> threads;
  std::atomic<int> private_count{0};
  // 32 threads check the same cached host at once.
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      auto r = checker->Analyze(ctx, "http://mixed.example/");
      if (r && *r && (*r)->IsPrivate) ++private_count;
    });
  }
  // Destroying each jthread joins it, so every check has finished before the count is read.
  threads.clear();
  // All 32 concurrent checks see the cached private answer.
  EXPECT_EQ(private_count, 32);
}

TEST(LocalURLAnalyzerTest, LookupEndsAtItsLimitAndWithTheContext) {
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{});
  // With a 200 ms look-up limit, the hanging name makes the checker wait out the whole limit.
  auto checker = urlanalyzer::NewLocalURLAnalyzerWith(resolver, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = checker->Analyze(core::Context::Background(), "http://hang.example/");
  ASSERT_FALSE(r.has_value());
  // The limit ends the look-up as a deadline error, and no sooner than 200 ms.
  EXPECT_TRUE(::cindral::errs::Is(r.error(), ::cindral::core::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  auto [ctx, cancel] = ::cindral::core::WithCancel(core::Context::Background());
  // Cancels the context after 50 ms, well before the 60-second limit; the jthread is joined when
  // the test ends.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto slow = urlanalyzer::NewLocalURLAnalyzerWith(resolver, 60s);
  auto c = slow->Analyze(ctx, "http://hang.example/");
  ASSERT_FALSE(c.has_value());
  // The context's cancellation ends the look-up first, so the error is ErrCanceled rather than a
  // deadline.
  EXPECT_TRUE(::cindral::errs::Is(c.error(), ::cindral::core::ErrCanceled)) << c.error().Text();
}

TEST(URLAnalyzerTest, TypeChoosesTheChecker) {
  urlanalyzer::AnalyzerConfig cfg;
  cfg.AnalyzerType = "Remote";  // not exactly "remote": the local checker
  // A null logger is accepted when the checker is built.
  auto checker = urlanalyzer::NewURLAnalyzer(cfg, nullptr);
  auto r = checker->Analyze(core::Context::Background(), "http://127.0.0.1/");
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The local checker classes the loopback address as private.
  EXPECT_TRUE((*r)->IsPrivate);
}

}  // namespace
}  // namespace cindral::analyzer
