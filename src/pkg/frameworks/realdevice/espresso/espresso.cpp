/*
 * Builds Android Espresso jobs on the service's devices. Setup marks the shared job record,
 * uploads the app and the test-suite app together, and may wait for a network-log patch.
 * GetDiscoveryCommandAndArgs then settles the filters into ReducedFilters. For an unsharded
 * real-device job it also asks the build service to start a discovery run and polls the
 * orchestrator under the same job id until it lists the tests. The filters must be stored before
 * getTestCases runs, because it sends them.
 */
#include "pkg/frameworks/realdevice/espresso/espresso.h"

#include <array>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/requests/requests.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/json_fields.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/text.h"
#include "pkg/utils/uuid.h"

namespace cindral::espresso {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBuildPath = "/framework/v1/espresso/build";
constexpr const char* kTestsPath = "/v1.0/espresso/tests/";
constexpr const char* kHostLabel = "HOST";
// Together these bound the wait: 120 requests, each after a 5 s pause, plus a 121st pause before
// giving up, about 605 s in all.
constexpr auto kPollEvery = 5s;
constexpr int kMaxPolls = 120;

// The filters the service knows, matched without regard to case.
constexpr std::array<std::string_view, 9> kFilterNames = {
    "package", "skipPackage", "class", "skipClass", "method", "skipMethod", "annotation", "skipAnnotation", "size"};

// Case-insensitive, so "CLASS" and "skipclass" both count as known names.
bool IsFilterName(const std::string& name) {
  const std::string lowered = utils::ToLower(name);
  for (auto known : kFilterNames) {
    if (utils::ToLower(known) == lowered) return true;
  }
  return false;
}

// A key that is present with an empty list counts as absent.
bool HasValues(const models::StringListMap& filters, const std::string& key) {
  auto it = filters.find(key);
  return it != filters.end() && !it->second.empty();
}

}  // namespace

std::shared_ptr<core::FrameworkBuilder> NewEspressoFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                                    config::Config* cfg, lumber::Logger* logger,
                                                                    terminal::TerminalHelper* th) {
  return std::make_shared<espressoFramework>(yaml_config, cfg, logger, th);
}

// Only a boolean true is refused; an appium value of another type, such as a matrix reference,
// passes.
errs::error espressoFramework::Validate(const core::Context&) {
  if (yamlConfig->Appium.Type == "bool" && yamlConfig->Appium.GetBoolValue()) {
    return errs::New("appium not supported for espresso framework");
  }
  return nullptr;
}

// False only when the job is both on a private cloud and on a preserved device; either one alone
// keeps it true.
bool espressoFramework::GetTriggerMode() {
  const models::FrameworkArgs& a = args();
  return !(a.PrivateCloud && a.PreservedDevice);
}

errs::error espressoFramework::Setup(const core::Context& ctx, const std::string&) {
  models::BriselYamlConfig& job = *yamlConfig;
  job.TestType = "android/espresso";
  job.Framework.DefaultReports = false;
  job.SourcePayload.Platform = "realDevice";
  job.TriggerMode = GetTriggerMode();
  // The upload comes first so that AppID is filled in before the patch check reads it.
  if (auto err = uploadEspressoFrameworkPayload(ctx)) return err;
  // Also for an app id that the job file gave.
  if (args().NetworkLog) return realdevice::CheckAppUpdate(ctx, args().AppID, cfg, job, logger, th);
  return nullptr;
}

errs::error espressoFramework::uploadEspressoFrameworkPayload(const core::Context& ctx) {
  models::FrameworkArgs& a = args();
  const std::vector<realdevice::AppFile> files = {
      {a.AppPath, &a.AppID, realdevice::kRealDeviceUploadPath, "espresso-android", "Using app with unique id - %s",
       "Unique Id for App - %s"},
      {a.TestSuitePath, &a.TestSuiteAppID, realdevice::kRealDeviceUploadPath, "espresso-android",
       "Using testSuite app with unique id - %s", "Unique Id for TestSuite App - %s"},
  };
  return uploadGroup(ctx, files, [](const errs::error&) {
    return "Failed uploading the payload. You can upload manually using these docs: `" +
           std::string(global::EspressoDocumentationURL()) + "`\n\n";
  });
}

errs::Result<execute::CmdWithArgs> espressoFramework::GetDiscoveryCommandAndArgs(const core::Context& ctx) {
  auto filters = applyYamlFilters();
  if (!filters) return errs::Fail(filters.error());
  models::FrameworkArgs& a = args();
  // Stored before any early return, so sharded and virtual-device jobs also carry their filters.
  a.ReducedFilters = std::move(*filters);
  // Sharded and virtual-device jobs skip extraction, so their concurrency stays as the job file
  // set it.
  if (!a.Shards.Mappings.empty() || a.IsVirtualDevice) return execute::CmdWithArgs{};

  auto found = extractTestCases(ctx, [&] { return getTestCases(ctx); });
  if (!found) return errs::Fail(found.error());
  // An empty optional means the run was cancelled after extraction; the job goes on with an empty
  // command and unchanged concurrency.
  if (!*found) return execute::CmdWithArgs{};
  const std::vector<std::string>& tests = **found;
  if (tests.empty()) return errs::Fail(errs::New("no test cases found"));
  const auto count = static_cast<std::int64_t>(tests.size());
  // Concurrency only goes down: 3 tests with concurrency 5 give 3, while 8 tests leave 5 as it
  // was.
  if (count < yamlConfig->Concurrency) {
    logger->Infof("Concurrency %d is overwritten by %d", yamlConfig->Concurrency, count);
    yamlConfig->Concurrency = count;
  }
  return execute::CmdWithArgs{};
}

errs::Result<models::StringListMap> espressoFramework::applyYamlFilters() {
  const models::FrameworkArgs& a = args();
  models::StringListMap out;
  // With shards the job file's filter attributes are ignored, and the class/package conflict
  // checks below never run.
  if (!a.Shards.Mappings.empty()) {
    // Shards name their filter in the strategy; a later one of the same name wins.
    for (const auto& shard : a.Shards.Mappings) {
      // An unknown strategy fails the whole result, unlike an unknown attribute type, which is
      // dropped silently.
      if (!IsFilterName(shard.Strategy)) {
        return errs::Fail(errs::New(gofmt::Sprintf("invalid filter name %s", shard.Strategy)));
      }
      if (!shard.Values.empty()) out[shard.Strategy] = shard.Values;
    }
    return out;
  }
  if (a.Filters.Attributes.empty()) return out;
  for (const auto& attribute : a.Filters.Attributes) {
    if (IsFilterName(attribute.Type) && !attribute.Values.empty()) out[attribute.Type] = attribute.Values;
  }
  // The keys as the service spells them: another spelling passes unchecked.
  if (HasValues(out, "class") && HasValues(out, "package")) {
    return errs::Fail(errs::New("you can not use class and package filters simultaneously"));
  }
  if (HasValues(out, "class") && HasValues(out, "skipClass")) {
    return errs::Fail(errs::New("you can not use class and skipClass filters simultaneously"));
  }
  if (HasValues(out, "package") && HasValues(out, "skipPackage")) {
    return errs::Fail(errs::New("you can not use package and skipPackage filters simultaneously"));
  }
  return out;
}

errs::Result<std::vector<std::string>> espressoFramework::getTestCases(const core::Context& ctx) {
  const models::FrameworkArgs& a = args();
  const std::string url = global::Lookup(global::MobileFrameworkBaseURL(), cfg->Env) + kBuildPath;
  // One device picked at random from the job's list, or the pattern ".*" when the list gives none.
  auto [device, found] = realdevice::RandomElement(a.Devices);
  const std::string job_id = utils::NewUUID();

  nlohmann::ordered_json body;
  body["app"] = a.AppID;
  body["testSuite"] = a.TestSuiteAppID;
  body["device"] = std::vector<std::string>{found ? device : ".*"};
  body["concurrency"] = 1;
  body["orchestrationRequired"] = true;
  body["shardIndex"] = 1;
  // The same job id is what pollForDiscoveryResult asks the orchestrator about.
  body["jobId"] = job_id;
  body["taskId"] = utils::NewUUID();
  body["discovery"] = true;
  body["filters"] = nlohmann::ordered_json::object();
  for (const auto& [name, values] : a.ReducedFilters) body["filters"][name] = values;

  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = body.dump();
  req.Ctx = ctx;
  req.SetBasicAuth(yamlConfig->User, yamlConfig->Key);
  // A transport failure or a non-2xx status ends extraction here.
  auto reply = realdevice::ReadServiceReply(httpclient::GetRetriableClient(60s)->Do(req), kHostLabel, url, cfg->Env);
  if (!reply) return errs::Fail(reply.error());

  std::vector<std::string> status, build_id, message;
  if (auto err = realdevice::DecodeObject(*reply, [&](utils::JsonFields& f) {
        f.Strings("status", status).Strings("buildId", build_id).Strings("message", message);
      })) {
    return errs::Fail(errs::ErrJSONUnmarshal(err));
  }
  // Compared in lower case; only the first status and message entries are used.
  if (!status.empty() && utils::ToLower(status.front()) == "failed") {
    return errs::Fail(errs::New(message.empty() ? "failed to extract test cases" : message.front()));
  }
  return pollForDiscoveryResult(ctx, job_id);
}

errs::Result<std::vector<std::string>> espressoFramework::pollForDiscoveryResult(const core::Context& ctx,
                                                                                  const std::string& job_id) {
  for (int polls = 0;; ++polls) {
    // A cancelled run ends the wait early and the next request with its error.
    httpclient::Wait(ctx, kPollEvery);
    // polls counts completed requests; at 120 the loop gives up without making a further request.
    if (polls == kMaxPolls) return errs::Fail(errs::New("retry attempts exhausted"));
    auto got = getTestCasesFromOrchestrator(ctx, job_id);
    if (!got) return errs::Fail(got.error());
    // Any status other than 200, not only 204, keeps the loop polling; a decode failure or an
    // error reply ends it.
    if (got->second == 200) return std::move(got->first);
  }
}

errs::Result<std::pair<std::vector<std::string>, int>> espressoFramework::getTestCasesFromOrchestrator(
    const core::Context& ctx, const std::string& job_id) {
  const std::string url = global::Lookup(global::OrchestratorBaseURL(), cfg->Env) + kTestsPath + job_id;
  auto res = requests::SendRequest(ctx, "GET", url, "", {}, yamlConfig->User, yamlConfig->Key);
  // A request that got no reply becomes an error naming the orchestrator host, with the URL
  // redacted.
  if (res.Err) {
    return errs::Fail(httpclient::NoReplyError(res.Err, errs::ErrHTTPHost(kHostLabel, httpclient::RedactURL(url), cfg->Env)));
  }
  // A 204 is handled before decoding, as it carries no body to parse.
  if (res.Status == 204) return std::pair<std::vector<std::string>, int>{{}, 204};

  // "data" is a JSON text of its own.
  std::string data, status, error;
  std::vector<std::string> tests;
  auto err = realdevice::DecodeObject(res.Body, [&](utils::JsonFields& f) { f.Str("data", data).Str("status", status); });
  // data is parsed only when the outer reply decoded; an empty data string fails as unexpected end
  // of JSON input.
  if (!err) {
    err = realdevice::DecodeObject(data, [&](utils::JsonFields& f) { f.Strings("tests", tests).Str("error", error); });
  }
  if (err) return errs::Fail(errs::ErrJSONUnmarshal(err));
  // An error text from the orchestrator ends polling with that text, whatever the status.
  if (!error.empty()) return errs::Fail(errs::New(error));
  return std::pair<std::vector<std::string>, int>{std::move(tests), res.Status};
}

}  // namespace cindral::espresso
