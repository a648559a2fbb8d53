// The analyze and discover endpoints of the serve server in process, with
// recording fakes of every component they reach: proxy switching, the
// request's own settings, the order of the discovery steps, the local
// environment, the version-2 outcomes and a client that goes away.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/core/work_environment.h"
#include "pkg/server/server.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/environment.h"
#include "support/scoped_env.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cindral::server {
namespace {

using fakeservice::Reply;
using json = nlohmann::ordered_json;

// What the version-3 fake discovery returns. The test expects this text verbatim as data in the
// reply.
constexpr const char* kV3Lists = R"([{"suites":null},{"classes":null},{"methods":null},{"files":null}])";

// What the fakes saw, in order, from any thread.
struct Seen {
  mutable std::mutex mu;
  std::vector<std::string> steps;
  std::map<std::string, std::string> v3Env, v2Env;
  bool v2EnvSeen = false;
  // A copy of the context StartAPIServer ran on, kept so the test can later see whether it has
  // ended.
  core::Context apiCtx;
  bool apiStarted = false;
  std::atomic<bool> discoveryEntered{false}, discoveryCancelled{false}, discoveryReturned{false};

  void Step(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> Steps() const {
    std::lock_guard lock(mu);
    return steps;
  }
};

// How the fakes behave.
struct Script {
  // Read by fakes on server threads. The test changes slowDiscovery only while no discovery is
  // running.
  bool requiresAPIServer = false;
  bool slowDiscovery = false;  // the version-3 discovery waits for its context to end
  std::vector<std::string> v2Tests = {"shop.LoginTest#testValid"};
};

class RecBuilder : public core::FrameworkBuilder {
 public:
  // Holds references, so the Seen and Script it is given must outlive every builder, which the
  // fixture members do.
  RecBuilder(Seen& s, const Script& sc) : seen_(s), script_(sc) {}
  errs::error DownloadAssets(const core::Context&, const std::map<std::string, std::string>&) override {
    return nullptr;
  }
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context&) override {
    seen_.Step("GetDiscoveryCommandAndArgs");
    execute::CmdWithArgs cmd;
    // Only Cmd is set; the arguments stay empty.
    cmd.Cmd = "discover";
    return cmd;
  }
  std::string GetExecutionCommand(const std::string& c, bool) override { return c; }
  bool RequiresAPIServer() override { return script_.requiresAPIServer; }
  errs::error Setup(const core::Context&, const std::string&) override {
    seen_.Step("Setup");
    return nullptr;
  }
  errs::error Validate(const core::Context&) override {
    seen_.Step("Validate");
    return nullptr;
  }

 private:
  Seen& seen_;
  const Script& script_;
};

class RecFramework : public core::Framework {
 public:
  RecFramework(Seen& s, const Script& sc) : seen_(s), script_(sc) {}
  errs::Result<std::shared_ptr<core::FrameworkBuilder>> GetFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                           terminal::TerminalHelper*,
                                                                           const std::string&) override {
    // The step carries the record's version, so the order check also shows which version reached
    // the builder.
    seen_.Step("GetFrameworkBuilder " + cfg.Version);
    return std::make_shared<RecBuilder>(seen_, script_);
  }

 private:
  Seen& seen_;
  const Script& script_;
};

class RecDiscovererV3 : public DiscovererV3 {
 public:
  RecDiscovererV3(Seen& s, const Script& sc) : seen_(s), script_(sc) {}
  errs::Result<std::string> DiscoverWithFramework(const core::Context& ctx, models::BriselYamlConfig& record,
                                                  const execute::CmdWithArgs&) override {
    seen_.Step("discovery");
    {
      std::lock_guard lock(seen_.mu);
      // Copied under the lock because the test reads v3Env under the same mutex.
      seen_.v3Env = record.Env;
    }
    seen_.discoveryEntered = true;
    // Blocks until the request's context ends, records whether it was done, and returns the
    // context's error. This lets the test see cancellation reach the worker.
    if (script_.slowDiscovery) {
      ctx.Wait();
      seen_.discoveryCancelled = ctx.Done();
      seen_.discoveryReturned = true;
      return errs::Fail(ctx.Err());
    }
    return std::string(kV3Lists);
  }

 private:
  Seen& seen_;
  const Script& script_;
};

class RecTestDiscover : public core::TestDiscover {
 public:
  RecTestDiscover(Seen& s, const Script& sc) : seen_(s), script_(sc) {}
  errs::Result<std::vector<std::string>> Discover(const core::Context&, models::BriselYamlConfig&) override {
    return std::vector<std::string>{};
  }
  core::DiscoveryOutcome DiscoverWithFramework(const core::Context&, models::BriselYamlConfig& record,
                                               const execute::CmdWithArgs&,
                                               std::shared_ptr<core::DiscoveryChannel>) override {
    seen_.Step("v2 discovery");
    {
      std::lock_guard lock(seen_.mu);
      seen_.v2Env = record.Env;
      // Marks the version-2 path as reached, separately from the environment it saw.
      seen_.v2EnvSeen = true;
    }
    core::DiscoveryOutcome out;
    // Returns the scripted names. An empty list leads to the "No tests discovered" outcome.
    out.Tests = script_.v2Tests;
    return out;
  }
  errs::error Upload(const core::Context&, const std::string&, core::Storage&) override { return nullptr; }

 private:
  Seen& seen_;
  const Script& script_;
};

class RecAPIServer : public core::APIServer {
 public:
  explicit RecAPIServer(Seen& s) : seen_(s) {}
  errs::error CheckFreeAPIPort() override { return nullptr; }
  // Records its context and blocks until that context ends, so it returns only once the request
  // that started it is over.
  errs::error StartAPIServer(const core::Context& ctx, std::shared_ptr<core::DiscoveryChannel>,
                             models::BriselYamlConfig&) override {
    {
      std::lock_guard lock(seen_.mu);
      seen_.apiCtx = ctx;
      seen_.apiStarted = true;
    }
    ctx.Wait();
    return nullptr;
  }
  std::string EndpointEntry() override { return "ENDPOINT_POST_TEST_LIST=http://127.0.0.1:1/v1.0/test-list"; }

 private:
  Seen& seen_;
};

class WorkEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    svc_.Set("POST", "/notify", Reply(200, "{}"));
    // The project answer served for p1. The discover test counts these GETs to see the project
    // check happen.
    svc_.Set("GET", "/tovald/v1.0/project/p1",
             Reply(200, R"j({"status":"success","data":{"id":"p1","name":"Shop","type":"custom"}})j"));
    seam_ = std::make_unique<fakeservice::ScopedServiceSeam>(svc_.BaseURL());
    port_ = testsupport::FreePort();
    ASSERT_NE(port_, 0);
    cfg_.Env = "prod";
    cfg_.CliServerPort = std::to_string(port_);
    cfg_.CallbackURL = svc_.BaseURL() + "/notify";
    cfg_.TargetDirectory = target_.path().string();
    // Part of the shared settings. The analyze test checks that requests naming other project
    // files leave it as is.
    cfg_.ProjectFilePath = "shared.csproj";
  }
  void TearDown() override {
    if (running_) Stop();
  }

  Components Fakes() {
    Components c;
    // Each factory builds a recorder that shares this fixture's Seen and Script.
    c.NewFramework = [this](config::Config*, lumber::Logger*) {
      return std::make_shared<RecFramework>(seen_, script_);
    };
    c.NewTestDiscoverer = [this](config::Config*, lumber::Logger*, terminal::TerminalHelper*) {
      return std::make_shared<RecTestDiscover>(seen_, script_);
    };
    c.NewAPIServer = [this](config::Config*, lumber::Logger*, std::shared_ptr<core::JobCell>,
                            std::shared_ptr<core::StageManager>) { return std::make_shared<RecAPIServer>(seen_); };
    c.DiscoverV3 = [this](config::Config*, lumber::Logger*, terminal::TerminalHelper*,
                          const std::string&) -> errs::Result<std::shared_ptr<DiscovererV3>> {
      seen_.Step("discoverer made");
      return std::make_shared<RecDiscovererV3>(seen_, script_);
    };
    // Records what each analysis got: the project file, directory, context and proxy variables.
    // "broken" returns a partial result together with an error.
    c.AnalyzePrerequisite = [this](const config::Config& cfg, lumber::Logger&, const core::Context& ctx,
                                   const std::string& dir) -> std::pair<std::string, errs::error> {
      std::lock_guard lock(seen_.mu);
      analyzedProjectFile_.push_back(cfg.ProjectFilePath);
      analyzedDir_ = dir;
      analyzeCtx_ = ctx;
      analyzedProxies_.push_back(core::ProxyVariablesOf(ctx));
      if (cfg.ProjectFilePath == "broken") return {R"({"language":""})", errs::New("no test framework found")};
      return {R"({"language":"Java"})", nullptr};
    };
    return c;
  }

  void Start(Components components) {
    std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
    wg_.Add(1);
    result_ = std::async(std::launch::async,
                         [this, components] { return server::Setup(ctx_, wg_, cfg_, logger_, components); });
    running_ = true;
    // Ready once the server's first notice arrived. Unlike the serve fixture, Stop here does not
    // check the wait group.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !svc_.RequestsTo("POST", "/notify").empty(); }));
  }
  errs::error Stop() {
    cancel_();
    running_ = false;
    return result_.get();
  }
  // The 60 s read timeout covers discoveries held until their context ends.
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c.Post(path.c_str(), body, "application/json");
  }
  // The discover body pairs the record with the local environment, defaulting to an empty object.
  static std::string Discover(const std::string& record, const std::string& local_env = "{}") {
    return R"({"yamlConfig":)" + record + R"(,"localEnv":)" + local_env + "}";
  }

  fakeservice::FakeService svc_;
  std::unique_ptr<fakeservice::ScopedServiceSeam> seam_;
  testsupport::TempDir target_{"cindral-work-endpoints"};
  config::Config cfg_;
  fakeservice::CaptureLogger logger_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::WaitGroup wg_;
  std::future<errs::error> result_;
  bool running_ = false;
  int port_ = 0;
  Seen seen_;
  Script script_;
  std::vector<std::string> analyzedProjectFile_;
  std::string analyzedDir_;
  core::Context analyzeCtx_;
  std::vector<std::optional<core::ProxyVariables>> analyzedProxies_;
};

constexpr const char* kRecordV3 =
    R"({"version":"0.3","project":{"id":"p1"},"framework":{"name":"maven/testng"},"autosplit":true})";

TEST_F(WorkEndpointsTest, AnalyzeCarriesItsProxyAndUsesItsOwnSettings) {
  // Three proxy variables unset and HTTPS_PROXY set to "Q" as the server's starting environment.
  testsupport::ScopedEnv a("http_proxy", nullptr), b("https_proxy", nullptr), c("HTTP_PROXY", nullptr),
      d("HTTPS_PROXY", "Q");
  Start(Fakes());
  auto proxies = [] {
    return platform::GetenvAll({"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"});
  };
  using V = std::vector<std::optional<std::string>>;
  // The four values expected to still be in the process environment after all the requests.
  const V started = {std::nullopt, std::nullopt, std::nullopt, "Q"};

  // localHTTPProxy and project_file come from the request itself. The reply wraps the analysis
  // JSON as data.
  auto r = Post("/v1/analyze", R"({"localHTTPProxy":"http://127.0.0.1:3128","project_file":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"j({"status":"success","data":{"language":"Java"}})j");

  r = Post("/v1/analyze", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  r = Post("/v1/analyze", "not json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["status"], "failed");

  // "broken" gives 500 with the error text plus the partial result as analysis_result.
  r = Post("/v1/analyze", R"({"project_file":"broken"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            R"j({"status":"failed","error":"no test framework found","analysis_result":{"language":""}})j");
  EXPECT_EQ(proxies(), started) << "the process environment is never written";

  core::Context analysis;
  {
    std::lock_guard lock(seen_.mu);
    // An empty body gives an empty project file rather than the shared "shared.csproj", so each
    // analysis uses the request's own settings.
    EXPECT_EQ(analyzedProjectFile_, (std::vector<std::string>{"x", "", "broken"}));
    EXPECT_EQ(analyzedDir_, target_.path().string());
    const std::string p = "http://127.0.0.1:3128";
    const core::ProxyVariables start = {"", "", "", "Q"};
    // The first request's proxy fills all four variables. The others carry the values present when
    // the server started.
    EXPECT_EQ(analyzedProxies_, (std::vector<std::optional<core::ProxyVariables>>{
                                    core::ProxyVariables{p, p, p, p}, start, start}))
        << "each analysis carries its own proxy, or the values of the server's start";
    analysis = analyzeCtx_;
  }
  EXPECT_FALSE(Stop());
  // Read after Stop: the copied context must still not be done.
  EXPECT_FALSE(analysis.Done()) << "the analysis runs on a context that the server's stop does not end";
  EXPECT_EQ(cfg_.ProjectFilePath, "shared.csproj") << "the shared settings are never written";
}

TEST_F(WorkEndpointsTest, DiscoverRunsTheStepsInOrderWithTheLocalEnvironment) {
  Start(Fakes());
  auto r = Post("/v1/discover", Discover(kRecordV3, R"({"L":"local"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, std::string(R"({"status":"success","data":)") + kV3Lists + "}");
  // Builder first, then the discoverer, builder Setup, command, and discovery itself. Validate
  // never appears.
  EXPECT_EQ(seen_.Steps(), (std::vector<std::string>{"GetFrameworkBuilder 0.3", "discoverer made", "Setup",
                                                     "GetDiscoveryCommandAndArgs", "discovery"}));
  {
    std::lock_guard lock(seen_.mu);
    // Version 3 sees the local environment of the request.
    EXPECT_EQ(seen_.v3Env, (std::map<std::string, std::string>{{"L", "local"}}));
  }
  EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/project/p1").size(), 1u);

  // A record of another version is refused after its project was checked.
  r = Post("/v1/discover", Discover(R"({"version":"0.2","project":{"id":"p1"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"j({"status":"failed","error":"discovery only allowed for version 0.3"})j");
  EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/project/p1").size(), 2u);

  // A yamlConfig that is not an object is refused with 400.
  r = Post("/v1/discover", R"({"yamlConfig":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_FALSE(Stop());
}

TEST_F(WorkEndpointsTest, VersionTwoOutcomes) {
  // Makes the version-2 path start the recording API server.
  script_.requiresAPIServer = true;
  Start(Fakes());
  struct Case {
    const char* name;
    std::string query;
    std::string record;
    std::string local_env;
    std::optional<std::string> v2;  // the "v2discovery" member, or none
  };
  const std::string base = R"({"version":"0.3","project":{"id":"p1"},"framework":{"name":"maven/testng"})";
  // Only the exact value "true" turns version 2 on. Without autosplit, with an unsupported
  // framework, with remote pre-steps or with tests found, the outcome goes in v2discovery.
  const Case cases[] = {
      {"only automatic splitting", "?v2=true", base + "}", "{}",
       R"j({"status":"failed","message":"Error: only autoSplit is supported for version 0.2"})j"},
      {"upper case is off", "?v2=TRUE", base + R"(,"autosplit":true})", "{}", std::nullopt},
      {"one is off", "?v2=1", base + R"(,"autosplit":true})", "{}", std::nullopt},
      {"remote pre-steps discover nothing", "?v2=true",
       base + R"(,"autosplit":true,"globalPre":{"location":"remote"}})", "{}",
       R"j({"status":"success","executionLevel":"suiteMethod"})j"},
      {"an unsupported framework", "?v2=true",
       R"({"version":"0.3","project":{"id":"p1"},"framework":{"name":"appium"},"autosplit":true})", "{}",
       R"j({"status":"failed","message":"Error: framework appium not supported"})j"},
      {"tests found, without the local environment", "?v2=true",
       base + R"(,"autosplit":true,"env":{"OWN":"1"}})", R"({"L":"local"})",
       R"j({"filter":"suiteMethod.name = \"testValid\"","status":"success","executionLevel":"suiteMethod"})j"},
  };
  for (const auto& c : cases) {
    auto r = Post("/v1/discover" + c.query, Discover(c.record, c.local_env));
    ASSERT_TRUE(r) << c.name;
    // Every case answers 200. A version-2 failure shows only in the v2discovery member.
    EXPECT_EQ(r->status, 200) << c.name << ": " << r->body;
    auto body = json::parse(r->body);
    if (c.v2) EXPECT_EQ(body["v2discovery"].dump(), *c.v2) << c.name;
    else EXPECT_FALSE(body.contains("v2discovery")) << c.name;
  }
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.v2Env, (std::map<std::string, std::string>{{"OWN", "1"}}))
        << "version 2 sees the record's own environment";
    // Version 3 saw the local environment merged with the record's own, while version 2 saw only
    // the record's own.
    EXPECT_EQ(seen_.v3Env, (std::map<std::string, std::string>{{"L", "local"}, {"OWN", "1"}}));
    ASSERT_TRUE(seen_.apiStarted);
  }
  // The test-list API server ran on the request's context, which ends after the reply.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(seen_.mu);
    return seen_.apiCtx.Done();
  }));

  // With no names returned, the version-2 outcome becomes the "No tests discovered" failure.
  script_.v2Tests.clear();
  auto r = Post("/v1/discover?v2=true", Discover(base + R"(,"autosplit":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["v2discovery"].dump(),
            R"j({"status":"failed","message":"Error: No tests discovered."})j");
  EXPECT_FALSE(Stop());
}

TEST_F(WorkEndpointsTest, ClientThatGoesAwayCancelsTheWorker) {
  script_.slowDiscovery = true;
  Start(Fakes());
  {
    // A raw connection, closed while the discovery runs.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body = Discover(kRecordV3);
    const std::string request = "POST /v1/discover HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Waits until the discovery runs, so the close lands in the middle of the work.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return seen_.discoveryEntered.load(); }));
    ::close(fd);
  }
  // Closing the connection must end the worker's context: the slow discovery returns and records
  // that it was done.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return seen_.discoveryReturned.load(); }));
  EXPECT_TRUE(seen_.discoveryCancelled);

  // The server goes on answering.
  script_.slowDiscovery = false;
  // A normal discovery right after shows the server still serving.
  auto r = Post("/v1/discover", Discover(kRecordV3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A worker still waiting when the server stops ends with it and is joined.
  script_.slowDiscovery = true;
  // Resets the flags so the waits below observe the new worker, not the earlier one.
  seen_.discoveryEntered = seen_.discoveryReturned = false;
  auto pending = std::async(std::launch::async, [&] { return Post("/v1/discover", Discover(kRecordV3)); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return seen_.discoveryEntered.load(); }));
  // Stop ends the server's context. The waiting worker must have returned by then, and its request
  // answers 400 "request cancelled".
  EXPECT_FALSE(Stop());
  EXPECT_TRUE(seen_.discoveryReturned) << "the stop joined the worker";
  auto last = pending.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 400);
  EXPECT_EQ(last->body, R"j({"status":"failed","error":"request cancelled"})j");
}

}  // namespace
}  // namespace cindral::server
