#include "pkg/server/apis/discovery/discovery.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "config/config.h"
#include "pkg/core/channel.h"
#include "pkg/core/models/codec.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/core/thread.h"
#include "pkg/core/work_environment.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/lumber/logger.h"
#include "pkg/projectmanager/projectmanager.h"
#include "pkg/taskstagemanager/sse_stage_manager.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/terminal/terminal.h"
#include "shared/errormapping.h"

namespace cindral::server::apis::discovery {

class Workers {
 public:
  ~Workers() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    all.clear();  // joins
  }
  // Starts fn on a thread of its own; a refused thread is returned, and fn
  // never runs.
  [[nodiscard]] errs::error Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Task> finished;
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) finished.splice(finished.end(), tasks_, it++);
      else ++it;
    }
    // The task's place first: once the thread runs, keeping it must not fail.
    tasks_.push_back(Task{done, {}});
    // fn answers its own failures; one that leaves it anyway ends the
    // task, not the process.
    auto thread = core::StartThread("the discovery", [fn = std::move(fn), done] {
      try {
        fn();
      } catch (...) {
      }
      done->store(true);
    });
    if (!thread) {
      tasks_.pop_back();
      return thread.error();
    }
    tasks_.back().thread = std::move(*thread);
    // finished tasks are joined on the way out, each already past its last step
    return nullptr;
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

namespace {

constexpr const char* kVersionError = "discovery only allowed for version 0.3";
constexpr auto kPeerPoll = std::chrono::milliseconds(50);

const char* const kUnsupportedV2Frameworks[] = {"tosca", "ttaforsap", "provar", "wdio/jasmine", "wdio/mocha",
                                                 "android/espresso", "appium", "cits", "raw", "ios/xcui"};

bool RemoteOrDiscoveryPre(const models::BriselYamlConfig& record) {
  return record.GlobalPre.Location == "remote" || record.GlobalPre.Type == "discovery";
}

}  // namespace

errs::Result<DiscoverBody> DecodeDiscoverBody(std::string_view text) {
  auto doc = utils::JsonDoc::Parse(text);
  if (!doc) return errs::Fail(errs::New("json: " + doc.error().Text()));
  const utils::JsonDoc::Value j = doc->Root();
  if (!j.IsNull() && !j.IsObject()) return errs::Fail(errs::New("the request body is not a JSON object"));
  DiscoverBody body;
  if (j.IsNull()) return body;
  if (auto config = j.Find("yamlConfig"); config && !config.IsNull()) {
    if (!config.IsObject()) return errs::Fail(errs::New("\"yamlConfig\" is not a JSON object"));
    auto record = models::FromJsonValue(config);
    if (!record) return errs::Fail(record.error());
    body.YamlConfig = std::move(*record);
  }
  if (auto local = j.Find("localEnv"); local && !local.IsNull()) {
    if (!local.IsObject()) return errs::Fail(errs::New("\"localEnv\" is not a JSON object of texts"));
    for (const auto& [name, value] : local.Entries()) {
      if (!value.IsString()) {
        return errs::Fail(errs::New(gofmt::Sprintf("\"localEnv\" entry %q is not a text", std::string(name))));
      }
      body.LocalEnv.insert_or_assign(std::string(name), std::string(value.String()));
    }
  }
  return body;
}

DiscoveryController NewDiscoveryController(config::Config* cfg, lumber::Logger* logger, const core::Context& ctx,
                                           std::shared_ptr<proxy::LocalProxyManager> proxyManager,
                                           std::shared_ptr<errormapping::ErrorMappingService> errMappingManager,
                                           const Components& components) {
  DiscoveryController c;
  c.cfg = cfg;
  c.logger = logger;
  c.ctx = ctx;
  c.proxyManager = std::move(proxyManager);
  c.errMappingManager = std::move(errMappingManager);
  c.components = components;
  c.workers = std::make_shared<Workers>();
  return c;
}

Handler DiscoveryController::Discover() const {
  return [self = *this](const Request& req, Response& res) {
    // Ends the work of this request, also a worker still running, when the
    // handler returns; the server's stop ends it too.
    auto [cctx, cancel] = core::WithCancel(self.ctx);
    struct CancelAtEnd {
      core::CancelFunc cancel;
      ~CancelAtEnd() { cancel(); }
    } cancelAtEnd{cancel};
    // So does a caller that goes away: nothing is done any more for it, from
    // the project check on.
    std::stop_callback cancelWhenGone(req.Gone(), [cancel = cancel] { cancel(); });

    const bool v2 = req.Param("v2") == "true";
    auto decoded = DecodeDiscoverBody(req.body);
    if (!decoded) return ReplyFailed(res, 400, decoded.error());
    auto body = std::make_shared<DiscoverBody>(std::move(*decoded));
    // The document is gone: from here on, while the request waits on the
    // service and on the discovery, it holds its body and its record.
    req.HoldOnly(req.body.size() + models::MemoryHeld(body->YamlConfig) + models::MemoryHeld(body->LocalEnv));
    // The request's work, worker included, goes through the proxy it names.
    const core::Context rctx = self.proxyManager->Switch(cctx, body->YamlConfig.LocalHTTPProxy);

    // The request's own settings: resolving the target directory and the
    // test-list API port write into them, and requests run concurrently.
    auto cfg = std::make_shared<config::Config>(*self.cfg);
    {
      auto pipeline = core::NewPipeline(rctx, cancel, cfg.get(), self.logger);
      pipeline->ProjectManager = projectmanager::NewProjectManager(cfg.get(), self.logger, self.errMappingManager);
      if (auto err = pipeline->ValidateAndCreateProject(body->YamlConfig.Project, false)) {
        return ReplyFailed(res, 500, err);
      }
    }
    if (body->YamlConfig.Version != "0.3") return ReplyFailed(res, 500, kVersionError);

    // One slot, so the worker never waits on it, also when nobody reads it.
    auto replies = core::MakeChannel<Reply>(1);
    DiscoveryController worker = self;
    worker.workers.reset();  // the workers must not keep their own owner alive
    auto refused = self.workers->Go([worker, c = rctx, cfg, body, v2, replies] {
      // Tasks the work started that run until the request's context ends.
      std::vector<std::jthread> tasks;
      Reply reply;
      try {
        reply = worker.work(c, *cfg, *body, v2, tasks);
      } catch (...) {
        // Answered by the handler as the server answers a handler's failure.
        reply.failure = std::current_exception();
      }
      replies->TrySend(std::move(reply));
    });
    if (refused) return ReplyFailed(res, 503, httpserver::NoThreadReason(refused));

    std::optional<Reply> reply;
    while (!reply) {
      int fired = core::Select({core::OnRecv(*replies, [&](std::optional<Reply> r) { reply = std::move(r); })}, &rctx,
                               kPeerPoll);
      // A reply taken after the request ended is one of a cancelled request.
      if (fired == core::kSelectDone || (fired == core::kSelectTimeout && req.ClientGone()) || (reply && rctx.Done())) {
        return ReplyFailed(res, 400, "request cancelled");
      }
    }
    if (reply->failure) std::rethrow_exception(reply->failure);
    if (!reply->result) return ReplyFailed(res, 500, reply->result.error());
    std::string text = R"({"status":"success","data":)" + *reply->result;
    if (reply->v2result) text += R"(,"v2discovery":)" + ToJson(*reply->v2result);
    ReplyJSON(res, 200, text + "}");
  };
}

DiscoveryController::Reply DiscoveryController::work(const core::Context& c, config::Config& conf, DiscoverBody& body,
                                                     bool v2, std::vector<std::jthread>& tasks) const {
  Reply out;
  auto& record = body.YamlConfig;
  const models::StringMap before = record.Env;
  for (const auto& [name, value] : body.LocalEnv) record.Env[name] = value;
  out.result = discoverTests(c, conf, record);
  // Version 2 sees the record's own environment only.
  record.Env = before;
  if (v2) out.v2result = runV2Discovery(c, conf, body, tasks);
  return out;
}

errs::Result<std::string> DiscoveryController::discoverTests(const core::Context& c, config::Config& conf,
                                                             models::BriselYamlConfig& record) const {
  terminal::TerminalHelper th = terminal::NewTerminalHelper(logger);
  auto selector = components.NewFramework(&conf, logger);
  auto target = conf.GetTargetDirectory();
  if (!target) return errs::Fail(target.error());
  auto builder = selector->GetFrameworkBuilder(record, &th, *target);
  if (!builder) return errs::Fail(builder.error());
  // Made before the builder's set-up: making it cleans up what version-2 runs
  // left in the project, which must come before the set-up builds anything.
  auto discoverer = components.DiscoverV3(&conf, logger, &th, *target);
  if (!discoverer) return errs::Fail(discoverer.error());
  if (auto err = (*builder)->Setup(c, *target)) return errs::Fail(err);
  auto command = (*builder)->GetDiscoveryCommandAndArgs(c);
  if (!command) return errs::Fail(command.error());
  return (*discoverer)->DiscoverWithFramework(c, record, *command);
}

DiscoveryV2 DiscoveryController::runV2Discovery(const core::Context& c, config::Config& conf, DiscoverBody& body,
                                                std::vector<std::jthread>& tasks) const {
  body.YamlConfig.Version = "0.2";
  auto tests = discoverV2(c, conf, body.YamlConfig, tasks);
  if (!tests) {
    DiscoveryV2 v;
    v.Status = "failed";
    v.Message = "Error: " + tests.error().Text();
    return v;
  }
  body.YamlConfig.Version = "0.3";
  return getV2DiscoveryFilter(body.YamlConfig, *tests);
}

errs::Result<std::vector<std::string>> DiscoveryController::discoverV2(const core::Context& c, config::Config& conf,
                                                                      models::BriselYamlConfig& record,
                                                                      std::vector<std::jthread>& tasks) const {
  const auto& name = record.Framework.Name;
  if (std::find(std::begin(kUnsupportedV2Frameworks), std::end(kUnsupportedV2Frameworks), name) !=
      std::end(kUnsupportedV2Frameworks)) {
    return errs::Fail(errs::New(gofmt::Sprintf("framework %s not supported", name)));
  }
  if (!record.AutoSplit) return errs::Fail(errs::New("only autoSplit is supported for version 0.2"));

  terminal::TerminalHelper th = terminal::NewTerminalHelper(logger);
  auto discoverer = components.NewTestDiscoverer(&conf, logger, &th);
  auto jobs = jobmanager::GetJobManager(&conf, logger, &th);
  auto stages = taskstagemanager::GetStageManager(&conf, logger, &th, jobs,
                                                  jobmanager::NewJobSummaryManager(logger, &th, &conf));
  auto requests = core::MakeChannel<models::DiscoveryRequest>(core::kUnbounded);

  auto target = conf.GetTargetDirectory();
  if (!target) return errs::Fail(target.error());
  auto builder = components.NewFramework(&conf, logger)->GetFrameworkBuilder(record, &th, *target);
  if (!builder) {
    logger->ErrorPrettyf(builder.error(), "Error while detecting framework");
    return errs::Fail(builder.error());
  }
  if (auto err = (*builder)->Validate(c)) {
    logger->Errorf("%+v - Error in validating framework.", err);
    return errs::Fail(err);
  }

  // setupAPIServerIfNeeded: the server lives until the request's context
  // ends, after the reply; the worker joins its task after handing the reply over.
  // Its runners find it through their own environment: requests run side by
  // side, each with its own server.
  core::Context runners = c;
  if ((*builder)->RequiresAPIServer()) {
    auto server = components.NewAPIServer(&conf, logger, std::make_shared<core::JobCell>(), stages);
    if (auto err = server->CheckFreeAPIPort()) {
      logger->ErrorPrettyf(err, "Error while starting api server");
      return errs::Fail(err);
    }
    runners = core::WithChildEntries(c, {server->EndpointEntry()});
    tasks.reserve(tasks.size() + 1);
    auto task = core::StartThread("the test-list API", [server, c, requests, record_copy = record,
                                                          log = logger]() mutable {
      if (auto err = server->StartAPIServer(c, requests, record_copy)) {
        log->ErrorPrettyf(err, "Error while starting api server");
        log->Debugf("Aborting job!");
      }
    });
    if (!task) {
      logger->ErrorPrettyf(task.error(), "Error while starting api server");
      return errs::Fail(task.error());
    }
    tasks.push_back(std::move(*task));
  }

  execute::CmdWithArgs command;
  if (!RemoteOrDiscoveryPre(record)) {  // shouldSetupBuilder
    if (auto err = (*builder)->Setup(runners, *target)) {
      logger->Errorf("%+v - Error setting up framework.", err);
      return errs::Fail(err);
    }
    auto cmd = (*builder)->GetDiscoveryCommandAndArgs(runners);
    if (!cmd) {
      logger->Errorf("%+v - Error doing test discovery.", cmd.error());
      return errs::Fail(cmd.error());
    }
    command = std::move(*cmd);
  }
  if (RemoteOrDiscoveryPre(record)) return std::vector<std::string>{};  // shouldRunTestDiscovery

  // executeTestDiscovery
  auto outcome = discoverer->DiscoverWithFramework(runners, record, command, requests);
  if (outcome.Err) logger->Debugf("%+v - Error doing test discovery.", outcome.Err);
  if (outcome.Tests.empty() && !record.IsDependentScenariosEnabled()) {
    if (outcome.Err) return errs::Fail(outcome.Err);
    logger->Warnf("No tests discovered, Quitting!!");
    return errs::Fail(errs::ErrNoTestsDiscovered);
  }
  logger->Infof("Total tests discovered: %d \n Tests are: %+v", outcome.Tests.size(), outcome.Tests);
  return std::vector<std::string>(outcome.Tests.begin(), outcome.Tests.end());
}

}  // namespace cindral::server::apis::discovery
