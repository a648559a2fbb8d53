#include "pkg/apiserver/apiserver.h"

#include <chrono>
#include <map>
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
#include "pkg/utils/json_depth.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/json_text.h"
#include "pkg/utils/port_probe.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "platform/environment.h"

namespace cindral::apiserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Only this machine may reach the server: anyone else could add tests to the
// user's job or read its identifiers.
constexpr const char* kListenHost = "127.0.0.1";
constexpr std::string_view kTestListPath = "/v1.0/test-list";
constexpr std::string_view kSummaryPath = "/v1.0/test-summary";
constexpr std::chrono::milliseconds kProbeTimeout{50};
// The largest test list a runner may post at once: hundreds of thousands of
// test names.
constexpr std::uint64_t kMaxTestListBody = 32ull << 20;
// What a list takes for each byte of its body at most: a list of empty texts
// holds a text record for every three bytes, and the log line repeats it.
constexpr std::uint32_t kTestListCost = 14;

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

std::string FailureBody(std::string_view error) {
  // (Also the form of the server's refusals: 413, 503.)
  return utils::JsonTextObject({{"status", "Failed"}, {"error", error}}) + "\n";
}

std::string AcknowledgementBody() {
  return utils::JsonTextObject({{"status", "Success"}, {"message", "Acknowledged"}}) + "\n";
}

// The kind's name as the JSON library gives it in messages.
const char* KindName(json::value_t t) {
  switch (t) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "discarded";
  }
}

errs::error WrongType(std::string_view key, const char* kind, std::string_view want) {
  return errs::New(gofmt::Sprintf("json: cannot unmarshal %s into field \"%s\" of type %s", kind, key, want));
}

// A runner's test list read as its text streams in: the texts go straight
// into their lists, and members of no interest take no memory. A member is
// read for the name it matches exactly, else for the one it matches without
// regard to case (the exact one wins; of several, the last); an error is the
// error of the member that is kept.
class TestListReader {
 public:
  bool null() { return Scalar(json::value_t::null); }
  bool boolean(bool v) {
    if (depth_ == 1 && slot_ != nullptr && field_ == kSuite && !Skipping()) {
      slot_->suite = v;
      return true;
    }
    return Scalar(json::value_t::boolean);
  }
  bool number_integer(json::number_integer_t) { return Scalar(json::value_t::number_integer); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(json::value_t::number_unsigned); }
  bool number_float(json::number_float_t, const std::string&) { return Scalar(json::value_t::number_float); }
  bool binary(json::binary_t&) { return Scalar(json::value_t::binary); }
  bool string(std::string& v) {
    if (!Skipping() && list_ != nullptr && depth_ == list_depth_) {
      list_->push_back(std::move(v));
      return true;
    }
    return Scalar(json::value_t::string);
  }
  bool start_object(std::size_t) { return Open(json::value_t::object); }
  bool start_array(std::size_t) { return Open(json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    if (Skipping()) return true;
    if (depth_ == 1) {
      Choose(k);
    } else if (depth_ == 2 && field_ == kResults && slot_ != nullptr) {
      key_ = std::move(k);
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    failure = errs::New(ex.what());
    return false;
  }

  errs::error failure;  // the body is no JSON document, or not a test list

  // The request, once the whole text was read.
  errs::Result<models::DiscoveryRequest> Take() {
    models::DiscoveryRequest out;
    for (int f = 0; f < kFields; ++f) {
      Slot& s = slots_[f][0].seen ? slots_[f][0] : slots_[f][1];
      if (!s.seen) continue;
      if (s.err) return errs::Fail(s.err);
      if (f == kSuite) out.TestNGXMLSuite = s.suite;
      if (f == kItems) out.DiscoveredItems = std::move(s.items);
      if (f == kResults) out.DiscoveryResultMap = std::move(s.results);
    }
    return out;
  }

 private:
  enum Field { kSuite, kItems, kResults, kNone };
  static constexpr int kFields = 3;
  static constexpr const char* kNames[kFields] = {"testNGXMLSuite", "discoveredItems", "discoveryResultMap"};
  static constexpr const char* kWants[kFields] = {"bool", "[]string", "map[string][]string"};

  struct Slot {
    bool seen = false;
    errs::error err;
    bool suite = false;
    std::vector<std::string> items;
    std::map<std::string, std::vector<std::string>> results;
  };

  bool Skipping() const { return skip_from_ > 0 && depth_ >= skip_from_; }

  // A member of the top object: the slot its value goes to, emptied (a name
  // given again keeps its last value).
  void Choose(const std::string& name) {
    field_ = kNone;
    slot_ = nullptr;
    const std::string lowered = utils::ToLower(name);
    for (int f = 0; f < kFields; ++f) {
      const bool exact = name == kNames[f];
      if (!exact && lowered != utils::ToLower(kNames[f])) continue;
      field_ = static_cast<Field>(f);
      slot_ = &slots_[f][exact ? 0 : 1];
      *slot_ = Slot{};
      slot_->seen = true;
      return;
    }
  }

  void Wrong(const char* kind, std::string_view want) {
    if (slot_ != nullptr && !slot_->err) slot_->err = WrongType(kNames[field_], kind, want);
  }

  bool Scalar(json::value_t kind) {
    if (!Placed()) return false;
    if (depth_ == 0) {
      if (kind != json::value_t::null) return Refuse(KindName(kind));
      return true;
    }
    if (Skipping() || slot_ == nullptr) return true;
    if (depth_ == 1) {
      if (kind != json::value_t::null) Wrong(KindName(kind), kWants[field_]);
      return true;
    }
    if (list_ != nullptr && depth_ == list_depth_) {
      // A null item stays an empty text.
      if (kind == json::value_t::null) list_->emplace_back();
      else Wrong(KindName(kind), "string");
      return true;
    }
    if (depth_ == 2 && field_ == kResults) {
      if (kind == json::value_t::null) slot_->results[key_];
      else Wrong(KindName(kind), "[]string");
    }
    return true;
  }

  bool Open(json::value_t kind) {
    if (!Placed()) return false;
    const int at = depth_++;
    if (at == 0) {
      if (kind != json::value_t::object) return Refuse(KindName(kind));
      return true;
    }
    if (Skipping()) return true;
    bool wanted = false;
    if (slot_ != nullptr && !slot_->err) {
      if (at == 1) {
        wanted = (field_ == kItems && kind == json::value_t::array) ||
                 (field_ == kResults && kind == json::value_t::object);
        if (field_ == kItems && wanted) List(&slot_->items, depth_);
        if (!wanted) Wrong(KindName(kind), kWants[field_]);
      } else if (at == 2 && field_ == kResults) {
        wanted = kind == json::value_t::array;
        if (wanted) {
          auto& tests = slot_->results[key_];
          tests.clear();
          List(&tests, depth_);
        } else {
          Wrong(KindName(kind), "[]string");
        }
      } else {
        Wrong(KindName(kind), "string");
      }
    }
    if (!wanted) skip_from_ = depth_;
    return true;
  }

  bool Close() {
    if (skip_from_ == depth_) skip_from_ = 0;
    if (list_ != nullptr && depth_ == list_depth_) List(nullptr, 0);
    --depth_;
    if (depth_ == 1) {
      field_ = kNone;
      slot_ = nullptr;
    }
    return true;
  }

  void List(std::vector<std::string>* list, int depth) {
    list_ = list;
    list_depth_ = depth;
  }

  // A value lies inside the containers open now.
  bool Placed() {
    if (depth_ <= utils::kMaxJsonDepth) return true;
    failure = errs::New("json: " + utils::NestedTooDeeplyText(utils::kMaxJsonDepth));
    return false;
  }

  bool Refuse(const char* kind) {
    failure = errs::New(gofmt::Sprintf("json: cannot unmarshal %s into a test list", kind));
    return false;
  }

  Slot slots_[kFields][2];  // by field: the exact name's, the other letter case's
  int depth_ = 0;
  Field field_ = kNone;
  Slot* slot_ = nullptr;
  std::string key_;  // the test group being read
  std::vector<std::string>* list_ = nullptr;
  int list_depth_ = 0;
  int skip_from_ = 0;  // values from this depth on are not read
};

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
    // A runner's list may be long; it is decoded off the I/O threads.
    router.Route("POST", kTestListPath,
                 [this, out](const httpserver::Request& req, httpserver::Response& res) {
                   testListHandler(req, res, out);
                 },
                 {.work = httpserver::Work::kLong,
                  .max_body = kMaxTestListBody,
                  .body_cost = kTestListCost,
                  .error_body = FailureBody});
    router.SetErrorBody(FailureBody);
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
    std::string body = R"({"status":"Success","data":{"totalTests":)" +
                       std::to_string(jobID_ ? jobID_->TotalTests() : 0) + R"(,"finishedTests":)" +
                       std::to_string(sm_ ? sm_->CompletedStageCount() : 0) + R"(,"jobID":)";
    utils::AppendJsonString(body, getJobID());
    body += R"(,"projectID":)";
    utils::AppendJsonString(body, cfg.Project.ID);
    res.status = 200;
    res.SetHeader("Content-Type", "application/json");
    res.body = std::move(body) + "}}";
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
  TestListReader reader;
  json::sax_parse(body.begin(), body.end(), &reader);
  if (reader.failure) return errs::Fail(reader.failure);
  try {
    utils::RefuseJsonNul(body);
  } catch (const json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
  return reader.Take();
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
