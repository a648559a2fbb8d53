// The serve server in process: who may call it, the environment endpoint
// through its seam, concurrent filter requests, failures inside a handler,
// refused requests on a kept connection, and the graceful stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/abandoned.h"
#include "pkg/server/apis/test/test.h"
#include "pkg/server/router.h"
#include "pkg/server/server.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/files.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace cindral::server {
namespace {

namespace fs = std::filesystem;

// ---- who may call ---------------------------------------------------------------

TEST(CallerCheck, HostAndOrigin) {
  const CallerPolicy fixed =
      LocalCallers(8123, false, {"https://Dash.Example/cindral/", "https://app.example", "not a URL", ""});
  // The second argument marks a container. The table expects a loopback name on any port to pass,
  // while the name check and the origin check stay in force.
  const CallerPolicy container = LocalCallers(8123, true, {"http://127.0.0.1:7000"});
  using O = std::optional<std::string_view>;
  // One row of the table. The policy is held by reference, which works because both policies are
  // locals of this test and outlive every row.
  struct Case {
    const char* name;
    const CallerPolicy& policy;
    O host;
    O origin;
    Caller want;
    // Sec-Fetch-Site defaults to absent, so a row that leaves it out stands for a caller that
    // never sends that header.
    O fetch_site{};
  };
  const Case cases[] = {
      {"loopback address", fixed, "127.0.0.1:8123", {}, Caller::kAllowed},
      {"localhost in any case", fixed, "LocalHost:8123", {}, Caller::kAllowed},
      {"IPv6 loopback", fixed, "[::1]:8123", {}, Caller::kAllowed},
      {"another port", fixed, "127.0.0.1:8124", {}, Caller::kForbiddenHost},
      {"no port means 80", fixed, "localhost", {}, Caller::kForbiddenHost},
      {"a rebound name", fixed, "evil.example:8123", {}, Caller::kForbiddenHost},
      {"a name ending in localhost", fixed, "evil.localhost:8123", {}, Caller::kForbiddenHost},
      {"an empty port", fixed, "127.0.0.1:", {}, Caller::kForbiddenHost},
      {"a port with a sign", fixed, "127.0.0.1:+8123", {}, Caller::kForbiddenHost},
      {"no Host", fixed, {}, {}, Caller::kForbiddenHost},
      {"the dashboard, default port written or not", fixed, "127.0.0.1:8123", "https://dash.example:443",
       Caller::kAllowed},
      {"the dashboard's host in capitals", fixed, "127.0.0.1:8123", "https://DASH.example", Caller::kAllowed},
      {"the dashboard's host over http", fixed, "127.0.0.1:8123", "http://dash.example", Caller::kForbiddenOrigin},
      {"another port of the dashboard's host", fixed, "127.0.0.1:8123", "https://dash.example:8443",
       Caller::kForbiddenOrigin},
      {"a foreign page", fixed, "127.0.0.1:8123", "https://evil.example", Caller::kForbiddenOrigin},
      {"a sandboxed page", fixed, "127.0.0.1:8123", "null", Caller::kForbiddenOrigin},
      {"an origin with a path", fixed, "127.0.0.1:8123", "https://dash.example/x", Caller::kForbiddenOrigin},
      {"an origin with user information", fixed, "127.0.0.1:8123", "https://a@dash.example",
       Caller::kForbiddenOrigin},
      {"the right origin behind a wrong Host", fixed, "evil.example", "https://dash.example", Caller::kForbiddenHost},
      {"a container's published port", container, "localhost:49000", {}, Caller::kAllowed},
      {"a container keeps the name check", container, "evil.example:8123", {}, Caller::kForbiddenHost},
      {"a container keeps the origin check", container, "localhost:1", "https://evil.example",
       Caller::kForbiddenOrigin},
      {"a container's dashboard", container, "localhost:1", "http://127.0.0.1:7000", Caller::kAllowed},
      {"the second dashboard", fixed, "127.0.0.1:8123", "https://app.example", Caller::kAllowed},
      {"a program without Sec-Fetch-Site", fixed, "127.0.0.1:8123", {}, Caller::kAllowed, {}},
      {"the address typed in the browser", fixed, "127.0.0.1:8123", {}, Caller::kAllowed, "none"},
      {"a page of the server itself", fixed, "127.0.0.1:8123", {}, Caller::kAllowed, " same-origin "},
      {"a no-cors fetch of another site", fixed, "127.0.0.1:8123", {}, Caller::kForbiddenOrigin, "cross-site"},
      {"a page of the same site", fixed, "localhost:8123", {}, Caller::kForbiddenOrigin, "same-site"},
      {"an unknown value", fixed, "127.0.0.1:8123", {}, Caller::kForbiddenOrigin, ""},
      {"the dashboard says cross-site with its Origin", fixed, "127.0.0.1:8123", "https://app.example",
       Caller::kAllowed, "cross-site"},
      {"a wrong Host goes first", fixed, "evil.example:8123", {}, Caller::kForbiddenHost, "cross-site"},
  };
  // Each row's name goes into the failure message, so a failing case can be told apart from the
  // rest.
  for (const auto& c : cases) EXPECT_EQ(CheckCaller(c.policy, c.host, c.origin, c.fetch_site), c.want) << c.name;
  // Worked normalisation of the four dashboard entries: the path is dropped, the host is
  // lowercased and the default port 443 is written out. "not a URL" and the empty entry are left
  // out, so exactly two origins remain.
  EXPECT_EQ(fixed.origins, (std::vector<std::string>{"https://dash.example:443", "https://app.example:443"}));

  // Without a dashboard address no page may call.
  EXPECT_EQ(CheckCaller(LocalCallers(1, false, {}), "localhost:1", "http://localhost:1"), Caller::kForbiddenOrigin);
}

// ---- the server in process ----------------------------------------------------------

class ServeServerTest : public ::testing::Test {
 protected:
  // The fake callback service is started and its /notify reply set before the seam points service
  // clients at it. Start waits for the server's readiness notice at /notify, so this has to be
  // ready first.
  void SetUp() override {
    ASSERT_TRUE(callback_.Start());
    callback_.Set("POST", "/notify", fakeservice::Reply(200, "{}"));
    seam_ = std::make_unique<fakeservice::ScopedServiceSeam>(callback_.BaseURL());
    // FreePort gives 0 when it finds no port, and the next assertion turns that into a failed
    // setup.
    port_ = testsupport::FreePort();
    ASSERT_NE(port_, 0);
    cfg_.Env = "prod";
    // The server listens on this port, posts its notice to CallbackURL, and hands TargetDirectory
    // to the components. The environment test expects to see that path come through.
    cfg_.CliServerPort = std::to_string(port_);
    cfg_.CallbackURL = callback_.BaseURL() + "/notify";
    cfg_.TargetDirectory = target_.path().string();
  }
  // A test that ended without Stop still has Setup running on the async thread. Stopping here
  // joins it before the members it uses are destroyed. The wait scale is then set to -1 after
  // every test, because one test changes it.
  void TearDown() override {
    if (running_) Stop();
    httpclient::SetWaitScale(-1);
  }

  // Setup blocks until its context is cancelled, so it runs on its own thread. The wait group gets
  // one count beforehand, and Stop expects Setup to have given it back.
  void Start(Components components) {
    std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
    wg_.Add(1);
    // components is captured by value, so the thread does not refer to the caller's argument after
    // Start returns.
    result_ = std::async(std::launch::async, [this, components] { return server::Setup(ctx_, wg_, cfg_, logger_, components); });
    running_ = true;
    // Ready once the notice arrived.
    for (int i = 0; i < 3000 && callback_.RequestsTo("POST", "/notify").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(callback_.RequestsTo("POST", "/notify").size(), 1u);
  }
  // Cancelling ends Setup's wait. running_ is cleared before the blocking get, so TearDown will
  // not call Stop a second time; a std::future can be read only once.
  errs::error Stop() {
    cancel_();
    running_ = false;
    auto err = result_.get();
    // A zero timeout checks that the count was already back when Setup returned, not merely at
    // some later time.
    EXPECT_TRUE(wg_.WaitFor(std::chrono::seconds(0))) << "Setup gave its count back";
    return err;
  }
  // Each call builds a fresh client, so the concurrent callers never share one. The 30 s read
  // timeout covers handlers that are held on purpose.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  // -1 stands for "no response at all", so it can never be mistaken for a real HTTP status.
  int StatusOf(const std::string& path) {
    auto r = Client().Get(path.c_str());
    return r ? r->status : -1;
  }
  // Writes the tree under .cindral in the target directory, the same place the filter test below
  // reads filter_output.json. Binary mode keeps the bytes exactly as given.
  void WriteTree(const std::string& text) {
    fs::create_directories(target_.path() / ".cindral");
    std::ofstream(target_.path() / ".cindral" / "filter_output.json", std::ios::binary) << text;
  }

  fakeservice::FakeService callback_;
  std::unique_ptr<fakeservice::ScopedServiceSeam> seam_;
  testsupport::TempDir target_{"cindral-serve-unit"};
  config::Config cfg_;
  fakeservice::CaptureLogger logger_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::WaitGroup wg_;
  std::future<errs::error> result_;
  bool running_ = false;
  int port_ = 0;
};

TEST_F(ServeServerTest, EnvironmentComesThroughTheSeam) {
  // A valid environment record. The success case expects it back verbatim, embedded under data.
  const std::string record =
      R"({"envVars":[{"name":"HOME_URL","values":[{"filename":"a.properties","value":"x"}]}],"propertyVars":[]})";
  struct Case {
    errs::Result<std::string> scan;
    int status;
    std::string body;  // exact, or what it holds after a leading '~'
  };
  // Three scan outcomes. JSON text gives 200 and is wrapped as data. An error gives 500 with its
  // text as the error member. Text that is not JSON gives 500 with a message containing "not
  // JSON".
  const std::vector<Case> cases = {
      {record, 200, R"({"status":"success","data":)" + record + "}"},
      {errs::Fail(errs::New("open env.json: no such file or directory")), 500,
       R"({"status":"failed","error":"open env.json: no such file or directory"})"},
      {std::string("{not json"), 500, "~not JSON"},
  };
  // call indexes the cases in the order the requests arrive. cases.at throws if more requests come
  // than there are cases.
  std::size_t call = 0;
  std::string seen_target;
  Components c;
  // Records the target it was given and returns the next scripted outcome. The captures are by
  // reference, so the requests must finish before these locals go away, which Stop ensures.
  c.FindEnv = [&](const core::Context&, const std::string& target) {
    seen_target = target;
    return cases.at(call++).scan;
  };
  Start(c);
  // Requests go one after another in the same order as the cases, so the nth request meets the nth
  // scan result.
  for (const auto& want : cases) {
    auto r = Client().Get("/v1/env");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want.status) << r->body;
    if (want.body.starts_with('~')) {
      EXPECT_NE(r->body.find(want.body.substr(1)), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body, want.body);
    }
  }
  // The configured TargetDirectory reaches FindEnv unchanged.
  EXPECT_EQ(seen_target, target_.path().string());
  // Stop gives an empty error on a clean stop, which EXPECT_FALSE treats as false.
  EXPECT_FALSE(Stop());
}

TEST_F(ServeServerTest, ConcurrentFilterRequestsGetTheSameAnswer) {
  // CINDRAL_FIXTURES names the fixtures directory. The fixture tree is written where the running
  // server's filter reads it.
  WriteTree(testsupport::ReadFile(fs::path(CINDRAL_FIXTURES) / "localapi" / "filter_tree.json"));
  // Empty components, so the real filter code runs against the written tree.
  Start({});
  constexpr int kRequests = 16;
  std::vector<std::string> bodies(kRequests);
  std::vector<int> statuses(kRequests);
  {
    // The enclosing block makes every jthread join when it closes, so all results are written
    // before the checks read them. Each thread writes only its own index, so no lock is needed.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kRequests; ++i) {
      callers.emplace_back([&, i] {
        auto cli = Client();
        // The filter keeps methods whose name matches "test" and excludes the one named exactly
        // testAdd. The checks below look for testInvalid being present and testAdd being absent.
        auto r = cli.Post("/v1/filter", R"({"filter":"fileMethod.name ~ \"test\" AND NOT fileMethod.name = \"testAdd\""})",
                          "application/json");
        statuses[i] = r ? r->status : -1;
        bodies[i] = r ? r->body : "";
      });
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(statuses[i], 200) << bodies[i];
    // Every body must equal the first one: concurrent requests have to produce identical output,
    // not merely all succeed.
    EXPECT_EQ(bodies[i], bodies[0]);
  }
  EXPECT_NE(bodies[0].find(R"("name":"testInvalid")"), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[0].find(R"("name":"testAdd")"), std::string::npos) << bodies[0];
  EXPECT_FALSE(Stop());
}

// A filter takes its share of memory by the tree file's size before it reads
// the file, and reads no further than that size: what a file grew by since was
// not paid for.
TEST(FilterTreeFile, ItsShareIsTakenByItsSizeBeforeItIsRead) {
  testsupport::TempDir target("cindral-filter-share");
  const fs::path file = target.path() / ".cindral" / "filter_output.json";
  const std::string tree = testsupport::ReadFile(fs::path(CINDRAL_FIXTURES) / "localapi" / "filter_tree.json");
  testsupport::WriteFile(file, tree);
  // The controller is used directly, without a server. Its target is the temp directory holding
  // .cindral/filter_output.json.
  apis::test::TestDiscoveryController controller;
  controller.target = target.str();
  const char* query = R"(fileMethod.name ~ "invalid")";

  std::vector<std::uint64_t> asked;
  // The callback receives the bytes being reserved. The expectation is one call with the file's
  // size times kFilterCostPerByte; for a 1000-byte tree that is 1000 × kFilterCostPerByte.
  auto out = controller.FilterTests(query, [&](std::uint64_t bytes) { asked.push_back(bytes); });
  EXPECT_EQ(out.status, 200) << out.err.Text();
  EXPECT_EQ(out.trees.size(), 1u);
  EXPECT_EQ(asked, std::vector<std::uint64_t>{tree.size() * apis::test::kFilterCostPerByte});

  // The file grows while the share is taken.
  out = controller.FilterTests(query, [&](std::uint64_t) { std::ofstream(file, std::ios::app) << "\n"; });
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.err.Text(), "read " + file.string() + ": file is larger than " + std::to_string(tree.size()) + " bytes");
}

TEST_F(ServeServerTest, AFailingHandlerGives500AndTheServerGoesOn) {
  Components c;
  // The handler throws instead of returning a Result. The test expects a 500 for that request,
  // after which /health on the same client still answers 200 "OK".
  c.FindEnv = [](const core::Context&, const std::string&) -> errs::Result<std::string> {
    throw std::runtime_error("engine exploded");
  };
  Start(c);
  auto cli = Client();
  auto r = cli.Get("/v1/env");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  r = cli.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
  EXPECT_FALSE(Stop());
}

// A refused request's body must not be served as a request of its own: the
// page's request fails the origin check, the one hidden in its body would pass.
TEST_F(ServeServerTest, TheBodyOfARefusedRequestIsNeverARequest) {
  // Counts how often FindEnv runs. It would rise if the hidden GET in the body were served.
  std::atomic<int> scans{0};
  Components c;
  c.FindEnv = [&](const core::Context&, const std::string&) -> errs::Result<std::string> {
    ++scans;
    return std::string("{}");
  };
  Start(c);
  // A complete GET of /v1/env with a valid Host and no Origin, which on its own would pass the
  // caller check.
  const std::string hidden = "GET /v1/env HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  // Content-Length equals the hidden request's size, so the body is exactly those bytes. The
  // foreign Origin makes this POST fail the origin check.
  const std::string head = "POST /v1/filter HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nOrigin: https://evil.example\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(hidden.size()) + "\r\n\r\n";
  int fd = testsupport::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The body comes after the server has answered the headers.
  std::string got;
  char buf[4096];
  // This first recv blocks until the server answers the headers, so the hidden bytes are sent only
  // after the refusal. A failed recv (n ≤ 0) appends nothing.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) got.append(buf, static_cast<size_t>(n));
  ::send(fd, hidden.data(), hidden.size(), MSG_NOSIGNAL);
  // The 5 s receive timeout ends the read loop if the connection stays open without more data.
  // recv then returns -1, while a close returns 0.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The reply must start with the 403, must hold no 200 anywhere, and the scan must never have
  // run.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got;
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_EQ(scans.load(), 0);
  EXPECT_FALSE(Stop());
}

// An environment scan that holds its request until released.
struct HeldScan {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Components components() {
    Components c;
    c.FindEnv = [this](const core::Context&, const std::string&) -> errs::Result<std::string> {
      // Tells the test the handler is running before it blocks. The test waits on this so that its
      // cancel surely lands while the request is in progress.
      entered.set_value();
      released.wait();
      return std::string("{}");
    };
    return c;
  }
};

TEST_F(ServeServerTest, StopLetsARequestInProgressFinish) {
  HeldScan scan;
  Start(scan.components());
  // The request runs on its own thread because the scan holds it until released.
  auto reply = std::async(std::launch::async, [this] { return StatusOf("/v1/env"); });
  scan.entered.get_future().wait();
  // cancel_ is called directly rather than through Stop, so the test can observe that result_ is
  // still pending.
  cancel_();
  // 200 ms without Setup returning is taken as proof that the stop waits for the held request.
  EXPECT_EQ(result_.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the stop waits";
  scan.release.set_value();
  EXPECT_EQ(reply.get(), 200);
  EXPECT_FALSE(Stop());
}

TEST_F(ServeServerTest, AStopLongerThanTheGraceTimeGivesTheDeadlineError) {
  httpclient::SetWaitScale(0.001);  // 60 s become 60 ms
  HeldScan scan;
  Start(scan.components());
  auto reply = std::async(std::launch::async, [this] { return StatusOf("/v1/env"); });
  scan.entered.get_future().wait();
  // With the scale applied, Stop gives up while the scan is still held and returns the deadline
  // error.
  EXPECT_EQ(Stop().Text(), "context deadline exceeded");
  scan.release.set_value();
  EXPECT_EQ(reply.get(), 200);
  // The released request still completes with 200. JoinAbandoned is expected to count exactly one
  // abandoned task, the held request.
  EXPECT_EQ(core::JoinAbandoned(), 1u);
}

TEST_F(ServeServerTest, ATakenPortIsReportedNotReady) {
  // Held by a plain listener, as another program would hold it.
  testsupport::HeldPort held(port_);
  // Confirms that the listener really holds the chosen port before the bind is tried.
  ASSERT_EQ(held.port(), port_);
  std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
  wg_.Add(1);
  // Setup runs on this thread because a failed bind makes it return at once with the listen error.
  // It still gives back its wait-group count and posts one "not ok" notice.
  auto err = server::Setup(ctx_, wg_, cfg_, logger_, {});
  EXPECT_EQ(err.Text(), "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  EXPECT_TRUE(wg_.WaitFor(std::chrono::seconds(0)));
  auto notices = callback_.RequestsTo("POST", "/notify");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, R"({"status":"not ok"})");
}

}  // namespace
}  // namespace cindral::server
