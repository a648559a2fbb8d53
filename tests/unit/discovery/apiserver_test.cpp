// The local test-list API server, in process: its replies, its hand-over of
// test lists, the port probe, restarts and shutdown, and who may reach it.
#include "pkg/apiserver/apiserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/errs/errs.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/capture_logger.h"
#include "support/scoped_env.h"
#include "support/sockets.h"

namespace cindral::testing {
namespace {

using models::DiscoveryRequest;
using namespace std::chrono_literals;

// StageManager whose completed count the test sets directly; TrackTaskStage does nothing and
// returns no error.
class Stages : public core::StageManager {
 public:
  std::int64_t CompletedStageCount() override { return completed; }
  errs::error TrackTaskStage(const core::Context&, core::WaitGroup&, std::shared_ptr<core::JobRecordChannel>,
                             std::shared_ptr<core::SummaryChannel>, std::shared_ptr<core::DoneChannel>) override {
    return nullptr;
  }
  // Atomic because the server reads it from its handler thread while the test writes it.
  std::atomic<std::int64_t> completed{0};
};

// A TCP socket of ours on 127.0.0.1: bound only, or listening too.
class Socket {
 public:
  // The address has port 0, so bind lets the kernel pick a free port, which getsockname then reads
  // back into port_. The listen backlog is 4.
  explicit Socket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the descriptor releases the port when the object goes out of scope.
  ~Socket() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port of the address in "ENDPOINT_POST_TEST_LIST".
int PublishedPort() {
  const char* url = ::getenv("ENDPOINT_POST_TEST_LIST");
  if (!url) return 0;
  std::string text(url);
  const std::string head = "http://127.0.0.1:", tail = "/v1.0/test-list";
  if (!text.starts_with(head) || !text.ends_with(tail)) return 0;
  // The number's length is the whole length minus the head and the tail.
  return std::stoi(text.substr(head.size(), text.size() - head.size() - tail.size()));
}

class APIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.APIServerPort = testsupport::FreePort();
    record_.Project.ID = "P1";
    // TearDown sets this back with -1.
    httpclient::SetWaitScale(0.001);
  }
  void TearDown() override {
    // Joins only a task that is still running; EndsAfterSixFailedStarts joins it itself, and some
    // tests never start one.
    if (task_.joinable()) Stop();
    httpclient::SetWaitScale(-1);
  }

  std::shared_ptr<core::APIServer> Server() {
    return apiserver::NewAPIServer(&cfg_, &log_, job_, stages_);
  }
  // Probes the port, then serves on a task of its own until Stop.
  void Start() {
    server_ = Server();
    // The probe must publish the URL, because Client reads the port from the environment, not from
    // cfg_.
    ASSERT_FALSE(server_->CheckFreeAPIPort());
    Serve();
  }
  void Serve() {
    // result_ is written on the task and read only after join in Stop, so the join orders the two.
    task_ = std::jthread([this] { result_ = server_->StartAPIServer(ctx_, out_, record_); });
  }
  errs::error Stop() {
    // Cancelling the run context is what makes StartAPIServer return.
    cancel_();
    task_.join();
    return result_;
  }

  httplib::Client Client() {
    // Uses the published port, because the server may have moved off the configured one.
    httplib::Client client("127.0.0.1", PublishedPort());
    client.set_connection_timeout(10s);
    client.set_read_timeout(10s);
    return client;
  }
  httplib::Result Post(const std::string& body, const httplib::Headers& headers = {}) {
    return Client().Post("/v1.0/test-list", headers, body, "application/json");
  }
  std::vector<DiscoveryRequest> Queued() {
    std::vector<DiscoveryRequest> out;
    while (auto m = out_->TryRecv()) out.push_back(std::move(*m));
    return out;
  }

  // Unsets the variable for each test, so PublishedPort sees only what this server publishes.
  testsupport::ScopedEnv endpoint_{"ENDPOINT_POST_TEST_LIST", nullptr};
  config::Config cfg_;
  testsupport::CaptureLogger log_;
  std::shared_ptr<core::JobCell> job_ = std::make_shared<core::JobCell>();
  std::shared_ptr<Stages> stages_ = std::make_shared<Stages>();
  models::BriselYamlConfig record_;
  // Unbounded, so a handler handing over a list never waits on a test that reads only at the end.
  std::shared_ptr<core::DiscoveryChannel> out_ = core::MakeChannel<DiscoveryRequest>(core::kUnbounded);
  // ctx_ and cancel_ are references into run_ and are initialised after it in declaration order,
  // so run_ must stay declared above them.
  std::pair<core::Context, core::CancelFunc> run_ = core::WithCancel(core::Background());
  core::Context& ctx_ = run_.first;
  core::CancelFunc& cancel_ = run_.second;
  std::shared_ptr<core::APIServer> server_;
  std::jthread task_;
  errs::error result_;
};

TEST_F(APIServerTest, AnswersTestListsAsTheRunnersExpect) {
  Start();
  const std::string port = std::to_string(PublishedPort());
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string reply;  // exact, or empty to check only the status field
    std::string replyStatus;
  };
  // GET and PUT get 406. Bodies that do not decode get 500. An Origin header, or a Host naming
  // another host or another port, gets 403. Host localhost with the right port is accepted like
  // 127.0.0.1.
  const std::vector<Case> cases = {
      {"get", "GET", "", {}, 406, "{\"status\":\"Failed\",\"error\":\"Not Acceptable\"}\n", ""},
      {"put", "PUT", "{}", {}, 406, "{\"status\":\"Failed\",\"error\":\"Not Acceptable\"}\n", ""},
      {"empty body", "POST", "", {}, 500, "", "Failed"},
      {"not an object", "POST", "[1,2]", {}, 500, "", "Failed"},
      {"wrong member type", "POST", R"({"discoveredItems":"a"})", {}, 500, "", "Failed"},
      {"empty object", "POST", "{}", {}, 200, "{\"status\":\"Success\",\"message\":\"Acknowledged\"}\n", ""},
      {"from a web page", "POST", "{}", {{"Origin", "http://evil.example"}}, 403,
       "{\"status\":\"Failed\",\"error\":\"Forbidden\"}\n", ""},
      {"rebound name", "POST", "{}", {{"Host", "evil.example:" + port}}, 403, "", "Failed"},
      {"another port", "POST", "{}", {{"Host", "127.0.0.1:1"}}, 403, "", "Failed"},
      {"localhost", "POST", "{}", {{"Host", "localhost:" + port}}, 200, "", "Success"},
  };
  // Counts 200 replies: in this table "empty object" and "localhost", so 2.
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    httplib::Result r = c.method == "GET"   ? client.Get("/v1.0/test-list", c.headers)
                        : c.method == "PUT" ? client.Put("/v1.0/test-list", c.headers, c.body, "application/json")
                                            : client.Post("/v1.0/test-list", c.headers, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply);
    }
    if (!c.replyStatus.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r->body).value("status", ""), c.replyStatus);
    }
    if (c.status == 200) ++accepted;
  }
  // Only accepted lists are handed over; an empty object is an empty list.
  auto queued = Queued();
  // Rejected requests leave nothing on the channel, so the queue holds exactly the accepted ones,
  // here 2.
  ASSERT_EQ(queued.size(), static_cast<size_t>(accepted));
  EXPECT_TRUE(queued[0].DiscoveredItems.empty());
  EXPECT_FALSE(queued[0].TestNGXMLSuite);
  // The decode failures above leave these two messages in the log.
  EXPECT_NE(log_.Text().find("ERR::JSON::DCD"), std::string::npos);
  EXPECT_NE(log_.Text().find("error while reading request body."), std::string::npos);
  EXPECT_FALSE(Stop());
}

// Twenty posts in sequence; entry i carries "t"+i, a flag that is true for even i, and "v"+i under
// key "k".
TEST_F(APIServerTest, HandsListsOverInTheOrderTheyWereAccepted) {
  Start();
  for (int i = 0; i < 20; ++i) {
    nlohmann::json body = {{"discoveredItems", {"t" + std::to_string(i)}},
                           {"testNGXMLSuite", i % 2 == 0},
                           {"discoveryResultMap", {{"k", {"v" + std::to_string(i)}}}}};
    auto r = Post(body.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(queued[i].DiscoveredItems, std::vector<std::string>{"t" + std::to_string(i)});
    EXPECT_EQ(queued[i].TestNGXMLSuite, i % 2 == 0);
    EXPECT_EQ(queued[i].DiscoveryResultMap.at("k"), std::vector<std::string>{"v" + std::to_string(i)});
  }
}

// totalTests and jobID come from job_, finishedTests from stages_->completed, and projectID from
// record_ ("P1").
TEST_F(APIServerTest, SummaryReadsTheJobAsItIsAtEachRequest) {
  Start();
  auto summary = [&] {
    auto r = Client().Post("/v1.0/test-summary", "", "text/plain");
    EXPECT_TRUE(r);
    if (!r) return std::string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return r->body;
  };
  EXPECT_EQ(summary(),
            R"({"status":"Success","data":{"totalTests":0,"finishedTests":0,"jobID":"","projectID":"P1"}})");
  job_->Set("J1");
  job_->SetTotalTests(5);
  stages_->completed = 3;
  EXPECT_EQ(summary(),
            R"({"status":"Success","data":{"totalTests":5,"finishedTests":3,"jobID":"J1","projectID":"P1"}})");
  // Any method.
  auto r = Client().Get("/v1.0/test-summary");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(APIServerTest, MovesToAFreePortWhenTheConfiguredOneAnswers) {
  // A listening socket holds the configured port, so the probe finds something answering there.
  Socket other(/*listening=*/true);
  cfg_.APIServerPort = other.port();
  Start();
  const std::string warning =
      "Port " + std::to_string(other.port()) + " is already in use. Trying on a random free tcp port.";
  // Exactly one warning, naming the occupied port.
  EXPECT_EQ(log_.At(lumber::Level::kWarn), std::vector<std::string>{warning});
  EXPECT_NE(PublishedPort(), other.port());
  // The server writes its new port back into cfg_.APIServerPort and publishes the same port.
  EXPECT_EQ(PublishedPort(), cfg_.APIServerPort);
  auto r = Post("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(APIServerTest, ServesAPostThatCameBeforeTheServerTaskRan) {
  server_ = Server();
  ASSERT_FALSE(server_->CheckFreeAPIPort());
  // The runner starts at once; the server's task has not run yet.
  auto posted = std::async(std::launch::async, [this] { return Post(R"({"discoveredItems":["early"]})"); });
  // No reply within 200ms shows the request is kept waiting, not refused, until the server task
  // runs.
  EXPECT_EQ(posted.wait_for(200ms), std::future_status::timeout);
  Serve();
  auto r = posted.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].DiscoveredItems, std::vector<std::string>{"early"});
}

TEST_F(APIServerTest, EndOfTheRunStopsTheServerWithoutError) {
  Start();
  ASSERT_TRUE(Post("{}"));
  EXPECT_FALSE(Stop());
  EXPECT_NE(log_.Text().find("Shutting down the api server"), std::string::npos);
  httplib::Client late("127.0.0.1", PublishedPort());
  late.set_connection_timeout(2s);
  // After Stop the port no longer accepts connections, so the client gets no result.
  EXPECT_FALSE(late.Post("/v1.0/test-list", "{}", "application/json"));
}

TEST_F(APIServerTest, EndsAfterSixFailedStarts) {
  // Bound but not listening: the probe finds nothing there, listening fails.
  Socket taken(/*listening=*/false);
  cfg_.APIServerPort = taken.port();
  server_ = Server();
  // Without Start, the probe is skipped; the task ends by itself after its attempts, so the test
  // joins it directly.
  Serve();
  task_.join();
  const auto* coded = errs::AsErr(result_);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, "ERR::INF::API::MAX::ATTEMPT");
  EXPECT_EQ(coded->Message, "Api server restart max attempt reached.");
  int failures = 0;
  for (const auto& line : log_.At(lumber::Level::kError)) {
    if (line.find("API server start error") != std::string::npos) {
      ++failures;
      EXPECT_NE(line.find("ERR::API::SRV::STR"), std::string::npos) << line;
    }
  }
  // Six start attempts, each logged as an error carrying ERR::API::SRV::STR and each followed by
  // one warning.
  EXPECT_EQ(failures, 6);
  EXPECT_EQ(log_.At(lumber::Level::kWarn).size(), 6u);
  EXPECT_NE(log_.Text().find("Failed to start api server on port " + std::to_string(taken.port())),
            std::string::npos);
}

TEST_F(APIServerTest, RunEndedBeforeTheServerStartedIsNoError) {
  server_ = Server();
  ASSERT_FALSE(server_->CheckFreeAPIPort());
  // Cancelled before serving: StartAPIServer returns at once with no error and logs that it is
  // stopping.
  cancel_();
  EXPECT_FALSE(server_->StartAPIServer(ctx_, out_, record_));
  EXPECT_NE(log_.Text().find("Context cancelled. Stopping sink proxy"), std::string::npos);
}

// The machine's first IPv4 address that is not a loopback one, if any.
std::optional<in_addr> OutsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  // Stops at the first match; entries without an address or of another family are passed over.
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    in_addr addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) != 127) found = addr;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(APIServerTest, IsNotReachableOverTheMachinesOtherAddresses) {
  auto outside = OutsideAddress();
  if (!outside) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  Start();
  // A successful post first shows the server is up over loopback before the outside address is
  // tried.
  ASSERT_TRUE(Post("{}"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = *outside;
  addr.sin_port = htons(static_cast<std::uint16_t>(PublishedPort()));
  // Connecting over the machine's other address must fail, so the server listens on loopback only.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(DiscoveryRequestTest, NestingPastTheBoundIsRefusedAlsoInMembersOfNoInterest) {
  // Builds {"other":[[...]]} with 300 levels, past the limit of 256, inside a member the decoder
  // otherwise ignores.
  const std::string deep = R"({"other":)" + std::string(300, '[') + std::string(300, ']') + "}";
  auto got = apiserver::DecodeDiscoveryRequest(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "json: value nested too deeply (more than 256 levels)");
  // A wrong type in a known member names the field and the expected type in the error.
  EXPECT_EQ(apiserver::DecodeDiscoveryRequest(R"({"discoveredItems":5})").error().Text(),
            R"(json: cannot unmarshal number into field "discoveredItems" of type []string)");
}

TEST(DiscoveryRequestTest, DecodesWhatRunnersSend) {
  struct Case {
    const char* body;
    bool ok;
    DiscoveryRequest want;
  };
  // Field names match in any letter case and unknown members are ignored. A null decodes to the
  // empty value, and a top-level null gives an empty request. Trailing text, an empty body, a
  // top-level array and wrong element types are refused.
  const std::vector<Case> cases = {
      {R"({"testNGXMLSuite":true,"discoveredItems":["a","b"],"discoveryResultMap":{"k":["x"]}})", true,
       {true, {"a", "b"}, {{"k", {"x"}}}}},
      {R"({"TESTNGXMLSUITE":true,"DiscoveredItems":["a"],"extra":1})", true, {true, {"a"}, {}}},
      {R"({"testNGXMLSuite":null,"discoveredItems":null,"discoveryResultMap":{"k":null}})", true,
       {false, {}, {{"k", {}}}}},
      {"null", true, {}},
      {R"({"discoveredItems":["a",null]})", true, {false, {"a", ""}, {}}},
      {R"({"testNGXMLSuite":"yes"})", false, {}},
      {R"({"discoveredItems":[1]})", false, {}},
      {R"({"discoveryResultMap":["a"]})", false, {}},
      {"{} trailing", false, {}},
      {"", false, {}},
      // The exact name wins over another letter case, wherever it stands,
      // and an error of the member left aside does not count.
      {R"({"DiscoveredItems":["x"],"discoveredItems":["a"]})", true, {false, {"a"}, {}}},
      {R"({"discoveredItems":["a"],"DISCOVEREDITEMS":["x"]})", true, {false, {"a"}, {}}},
      {R"({"DiscoveredItems":5,"discoveredItems":["a"]})", true, {false, {"a"}, {}}},
      // A name given again keeps its last value.
      {R"({"discoveredItems":["a"],"discoveredItems":["b","c"]})", true, {false, {"b", "c"}, {}}},
      {R"({"discoveryResultMap":{"k":["x"],"k":["y","z"]}})", true, {false, {}, {{"k", {"y", "z"}}}}},
      // Members of no interest are passed over, however they nest.
      {R"({"other":[[{"a":[1,{"b":null}]}]],"discoveredItems":["a"],"more":{"x":"y"}})", true, {false, {"a"}, {}}},
      {R"({"discoveredItems":[["a"]]})", false, {}},
      {R"({"discoveryResultMap":{"k":[{"a":1}]}})", false, {}},
      {R"({"discoveryResultMap":{"k":"x"}})", false, {}},
      {"[]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = apiserver::DecodeDiscoveryRequest(c.body);
    // Stops at the first case whose success differs from the expectation, since its fields would
    // be meaningless.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->TestNGXMLSuite, c.want.TestNGXMLSuite);
    EXPECT_EQ(got->DiscoveredItems, c.want.DiscoveredItems);
    EXPECT_EQ(got->DiscoveryResultMap, c.want.DiscoveryResultMap);
  }
}

}  // namespace
}  // namespace cindral::testing
