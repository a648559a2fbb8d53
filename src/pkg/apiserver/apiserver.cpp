#include "pkg/apiserver/apiserver.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "config/config.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/backoff.h"
#include "pkg/utils/httpserver/callers.h"
#include "pkg/utils/httpserver/httpserver.h"
#include "pkg/utils/json_text.h"
#include "pkg/utils/port_probe.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "platform/environment.h"

namespace cindral::apiserver {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Only this machine may reach the server: anyone else could add tests to the
// user's job or read its identifiers.
constexpr const char* kListenHost = "127.0.0.1";
constexpr std::string_view kTestListPath = "/v1.0/test-list";
constexpr std::string_view kSummaryPath = "/v1.0/test-summary";
constexpr std::chrono::milliseconds kProbeTimeout{50};

// One start and at most five restarts: about 0.25 s, 0.5 s, 1 s, 2 s and 4 s apart.
utils::BackoffOptions RestartSchedule() {
  utils::BackoffOptions o;
  o.First = 250ms;
  o.Factor = 2;
  o.Jitter = 0.05;
  o.Cap = std::chrono::milliseconds(120s);
  o.MaxRetries = 5;
  return o;
}

std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string FailureBody(std::string_view error) {
  return Dump(ordered_json{{"status", "Failed"}, {"error", error}}) + "\n";
}

std::string AcknowledgementBody() { return Dump(ordered_json{{"status", "Success"}, {"message", "Acknowledged"}}) + "\n"; }

// The member named key, matched exactly first, then without regard to case.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  const std::string lowered = utils::ToLower(key);
  for (auto c = obj.begin(); c != obj.end(); ++c) {
    if (utils::ToLower(c.key()) == lowered) return &*c;
  }
  return nullptr;
}

errs::error WrongType(std::string_view key, const json& value, std::string_view want) {
  return errs::New(gofmt::Sprintf("json: cannot unmarshal %s into field \"%s\" of type %s", value.type_name(), key,
                                  want));
}

// A list of texts; nulls among the items stay empty texts.
errs::error ReadTexts(std::string_view key, const json& value, std::vector<std::string>& out) {
  if (value.is_null()) return nullptr;
  if (!value.is_array()) return WrongType(key, value, "[]string");
  out.clear();
  out.reserve(value.size());
  for (const auto& item : value) {
    if (item.is_null()) out.emplace_back();
    else if (item.is_string()) out.push_back(item.get<std::string>());
    else return WrongType(key, item, "string");
  }
  return nullptr;
}

class apiServer : public core::APIServer {
 public:
  apiServer(config::Config* cfg, lumber::Logger* logger, std::shared_ptr<core::JobCell> job,
            std::shared_ptr<core::StageManager> sm, bool publish)
      : cfg_(cfg), logger_(logger), jobID_(std::move(job)), sm_(std::move(sm)), publish_(publish) {}

  errs::error CheckFreeAPIPort() override {
    {
      std::lock_guard lock(mu_);
      held_ = {};
    }
    if (auto err = probePort()) return err;
    const int port = Port();
    // Listening from here on: a runner that the caller starts before the
    // server's task runs is queued by the system, not refused.
    auto server = NewServer();
    if (!server.server->Bind(kListenHost, port)) {
      std::lock_guard lock(mu_);
      held_ = std::move(server);
    }
    Publish(port);
    return nullptr;
  }

  errs::error StartAPIServer(const core::Context& ctx, std::shared_ptr<core::DiscoveryChannel> out,
                             models::BriselYamlConfig& cfg) override {
    struct DropHeld {
      apiServer& s;
      ~DropHeld() {
        std::lock_guard lock(s.mu_);
        s.held_ = {};
      }
    } dropHeld{*this};
    logger_->Debugf("Starting API server");
    utils::Backoff restarts(RestartSchedule());
    for (;;) {
      if (ctx.Done()) {
        logger_->Debugf("Context cancelled. Stopping sink proxy");
        return nullptr;
      }
      errs::error err = invokeAPIServer(ctx, out, cfg);
      if (!err) return nullptr;
      logger_->ErrorPrettyf(err, "API server start error");
      logger_->Warnf("Restarting api server");
      if (restarts.Wait(ctx) == utils::Backoff::Step::kExhausted) return errs::ErrAPIMaxAttempt;
    }
  }

  // One start: serves until the run context ends (no error) or serving fails.
  errs::error invokeAPIServer(const core::Context& ctx, const std::shared_ptr<core::DiscoveryChannel>& out,
                              models::BriselYamlConfig& cfg) {
    Held server;
    {
      std::lock_guard lock(mu_);
      server = std::move(held_);
    }
    const bool bound = server.server != nullptr;
    if (!bound) {
      if (auto err = probePort()) return err;
      server = NewServer();
    }
    const int port = Port();
    Route(*server.router, port, out, cfg);

    // At the end of the run context the server stops taking connections and
    // lets the requests in progress finish; a stop before it runs holds too.
    std::stop_callback watcher(ctx.StopToken(), [&] {
      logger_->Debugf("Shutting down the api server");
      server.server->Stop();
    });

    logger_->Debugf("Starting API server for test results on port: %d", port);
    Publish(port);
    if (!bound) {
      if (auto cause = server.server->Bind(kListenHost, port)) {
        logger_->ErrorPrettyf(errs::ErrNetListen(cause), gofmt::Sprintf("Failed to start api server on port %d", port));
        return errs::ErrAPIServerStart(cause.Text());
      }
    }
    // Serving ends only with the stop above: a failing accept is tried again.
    server.server->Run();
    return nullptr;
  }

  std::string getJobID() const { return jobID_ ? jobID_->Get() : std::string(); }

  std::string EndpointEntry() override { return std::string(kEndpointVariable) + "=" + EndpointURL(Port()); }

 private:
  int Port() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(cfg_->APIServerPort);
  }

  // Keeps the configured port when nothing answers there, else moves to a free one.
  errs::error probePort() {
    const int port = Port();
    if (!utils::LocalPortAnswers(port, kProbeTimeout)) return nullptr;
    logger_->Warnf("Port %s is already in use. Trying on a random free tcp port.", std::to_string(port));
    auto [ports, err] = utils::GetFreePorts(1, nullptr);
    if (err || ports.empty()) return errs::ErrNetFreePort(err ? err : errs::New("no port"));
    std::lock_guard lock(mu_);
    cfg_->APIServerPort = ports.front();
    return nullptr;
  }

  static std::string EndpointURL(int port) {
    return gofmt::Sprintf("%s:%d%s", "http://127.0.0.1", port, kTestListPath);
  }

  // Written only when it changes: the road may be starting a runner, which
  // copies the environment, while the server's task publishes again.
  void Publish(int port) const {
    if (!publish_) return;
    const std::string name(kEndpointVariable);
    const std::string url = EndpointURL(port);
    if (platform::Getenv(name) != url) platform::Setenv(name, url);
  }

  // A listener and the routes it will serve, filled in when it starts.
  struct Held {
    std::shared_ptr<httpserver::Router> router;
    std::unique_ptr<httpserver::Server> server;
  };

  static Held NewServer() {
    Held h;
    h.router = std::make_shared<httpserver::Router>();
    httpserver::Limits limits;
    limits.io_threads = 2;
    h.server = std::make_unique<httpserver::Server>(h.router, limits);
    return h;
  }

  void Route(httpserver::Router& router, int port, const std::shared_ptr<core::DiscoveryChannel>& out,
             models::BriselYamlConfig& cfg) {
    // Requests are screened before their body is read; the callers are the
    // runners, programs of this machine, so no web page has any business here.
    router.SetScreen([this, policy = httpserver::CallerPolicy{port, false, {}}, &cfg](
                         const httpserver::Request& req, httpserver::Response& res) {
      if (httpserver::ScreenCaller(policy, req) != httpserver::Caller::kAllowed) {
        res.status = 403;
        res.body = FailureBody("Forbidden");
        return true;
      }
      if (req.path == kSummaryPath) {
        testSummarHandler(cfg, res);
        return true;
      }
      if (req.path == kTestListPath && req.method != "POST") {
        res.status = 406;
        res.body = FailureBody("Not Acceptable");
        return true;
      }
      return false;
    });
    router.Route("POST", kTestListPath, [this, out](const httpserver::Request& req, httpserver::Response& res) {
      testListHandler(req, res, out);
    });
  }

  void testListHandler(const httpserver::Request& req, httpserver::Response& res,
                       const std::shared_ptr<core::DiscoveryChannel>& out) {
    auto decoded = DecodeDiscoveryRequest(req.body);
    if (!decoded) {
      logger_->ErrorPrettyf(errs::ErrJSONDecode(decoded.error()), "error while reading request body.");
      res.status = 500;
      res.body = FailureBody(decoded.error().Text());
      return;
    }
    logger_->Debugf("Tests discovered %s", DescribeDiscoveryRequest(*decoded));
    // Handed over before the reply, in the order of acceptance; the channel
    // has room for every list, so no request waits for the reader.
    if (out && !out->TrySend(std::move(*decoded))) {
      logger_->Debugf("Test list not handed over: nobody takes test lists any more");
    }
    res.status = 200;
    res.body = AcknowledgementBody();
  }

  void testSummarHandler(models::BriselYamlConfig& cfg, httpserver::Response& res) {
    ordered_json data = {{"totalTests", jobID_ ? jobID_->TotalTests() : 0},
                         {"finishedTests", sm_ ? sm_->CompletedStageCount() : 0},
                         {"jobID", getJobID()},
                         {"projectID", cfg.Project.ID}};
    res.status = 200;
    res.SetHeader("Content-Type", "application/json");
    res.body = Dump(ordered_json{{"status", "Success"}, {"data", data}});
  }

  config::Config* cfg_;
  lumber::Logger* logger_;
  std::shared_ptr<core::JobCell> jobID_;
  std::shared_ptr<core::StageManager> sm_;
  const bool publish_;  // the address goes into the process environment
  // Guards the port in cfg_ and the listener that CheckFreeAPIPort opened.
  mutable std::mutex mu_;
  Held held_;
};

}  // namespace

errs::Result<models::DiscoveryRequest> DecodeDiscoveryRequest(std::string_view body) {
  json j;
  try {
    j = utils::ParseJson<json>(body);
  } catch (const json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
  models::DiscoveryRequest out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return errs::Fail(errs::New(gofmt::Sprintf("json: cannot unmarshal %s into a test list", j.type_name())));
  }
  if (const json* v = Member(j, "testNGXMLSuite"); v && !v->is_null()) {
    if (!v->is_boolean()) return errs::Fail(WrongType("testNGXMLSuite", *v, "bool"));
    out.TestNGXMLSuite = v->get<bool>();
  }
  if (const json* v = Member(j, "discoveredItems")) {
    if (auto err = ReadTexts("discoveredItems", *v, out.DiscoveredItems)) return errs::Fail(err);
  }
  if (const json* v = Member(j, "discoveryResultMap"); v && !v->is_null()) {
    if (!v->is_object()) return errs::Fail(WrongType("discoveryResultMap", *v, "map[string][]string"));
    for (auto it = v->begin(); it != v->end(); ++it) {
      std::vector<std::string> tests;
      if (auto err = ReadTexts("discoveryResultMap", it.value(), tests)) return errs::Fail(err);
      out.DiscoveryResultMap[it.key()] = std::move(tests);
    }
  }
  return out;
}

std::string DescribeDiscoveryRequest(const models::DiscoveryRequest& request) {
  return gofmt::Sprintf("{IsTestNGXmlSuite:%t DiscoveredItems:%v DiscoveryResults:%v}", request.TestNGXMLSuite,
                        request.DiscoveredItems, request.DiscoveryResultMap);
}

std::shared_ptr<core::APIServer> NewAPIServer(config::Config* cfg, lumber::Logger* logger,
                                              std::shared_ptr<core::JobCell> job,
                                              std::shared_ptr<core::StageManager> sm, bool publish) {
  return std::make_shared<apiServer>(cfg, logger, std::move(job), std::move(sm), publish);
}

}  // namespace cindral::apiserver
