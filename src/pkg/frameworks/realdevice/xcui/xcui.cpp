/*
 * Sets up and discovers the tests of an iOS XCUITest job on the real-device service. Setup marks
 * the job record, stops early when the extraction account has no password, and then uploads the
 * app, the test suite and an optional test plan together, each new id going into the job's
 * framework arguments. Discovery later reads those ids: it asks the extraction endpoint for the
 * suite's tests, rewrites each one as "Class/test", and then either narrows the job's shards to
 * tests that exist or selects tests by the filter attributes. The resulting list is stored as the
 * job's discovered tests. Setup therefore has to run before discovery, or the suite id that
 * discovery sends is whatever the job file gave.
 */
#include "pkg/frameworks/realdevice/xcui/xcui.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/json_fields.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::xcui {
namespace {

using namespace std::chrono_literals;

std::string WithoutPrefix(std::string id) {
  if (id.starts_with(realdevice::kAppIDPrefix)) id.erase(0, realdevice::kAppIDPrefix.size());
  return id;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The extraction account's password has no built-in value; without one the
// service could only refuse the request, so the job stops first, naming the
// setting.
errs::error CheckExtractionAccount(const config::Config& cfg) {
  // Only emptiness is checked; the user name is never looked at here.
  if (!cfg.XcuiPassword.empty()) return nullptr;
  return errs::New(
      "the iOS test extraction needs its account's password: set BRS_XCUI_PASSWORD (or XCUI_PASSWORD in the settings "
      "file)");
}

}  // namespace

xcuiFramework::xcuiFramework(models::BriselYamlConfig& yaml_config, config::Config* cfg, lumber::Logger* logger,
                             terminal::TerminalHelper* th)
    : DeviceBuilder(yaml_config, cfg, logger, th), httpClient(httpclient::GetRetriableClient(60s)) {}

std::shared_ptr<core::FrameworkBuilder> NewXcuiFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                                config::Config* cfg, lumber::Logger* logger,
                                                                terminal::TerminalHelper* th) {
  return std::make_shared<xcuiFramework>(yaml_config, cfg, logger, th);
}

errs::error xcuiFramework::Validate(const core::Context&) {
  // Appium is refused only when its Type is "bool" and its value is true; a value of any other
  // type passes.
  if (yamlConfig->Appium.Type == "bool" && yamlConfig->Appium.GetBoolValue()) {
    return errs::New("appium not supported for xcui framework");
  }
  return nullptr;
}

errs::error xcuiFramework::Setup(const core::Context& ctx, const std::string&) {
  models::BriselYamlConfig& job = *yamlConfig;
  // These fields are written before anything can fail, so the record stays marked even when the
  // password check or an upload returns an error.
  job.TestType = "ios/xcui";
  job.Framework.DefaultReports = false;
  job.SourcePayload.Platform = "realDevice";
  job.TriggerMode = true;
  // Before the apps go up: the tests could not be extracted afterwards.
  if (auto err = CheckExtractionAccount(*cfg)) return err;
  return uploadXcuiFrameworkPayload(ctx);
}

errs::error xcuiFramework::uploadXcuiFrameworkPayload(const core::Context& ctx) {
  models::FrameworkArgs& a = args();
  // The plan is built on its own so that optional can be set; the aggregate initializer fills only
  // the six leading members.
  realdevice::AppFile plan{a.XcTestPlanPath,          &a.XcTestPlanID, "/app/xctestplan", "xctestplan",
                           "Using XcTestPlan with unique id - %s", "Unique Id for XcTestPlan File - %s"};
  plan.optional = true;
  // The app and the suite share the real-device upload path and the type "xcuit-ios", while the
  // plan has its own path. Each id pointer aims into the job's framework arguments, so uploadGroup
  // writes the returned ids straight into the job record.
  const std::vector<realdevice::AppFile> files = {
      {a.AppPath, &a.AppID, realdevice::kRealDeviceUploadPath, "xcuit-ios", "Using app with unique id - %s",
       "Unique Id for App - %s"},
      {a.TestSuitePath, &a.TestSuiteAppID, realdevice::kRealDeviceUploadPath, "xcuit-ios",
       "Using testSuite app with unique id - %s", "Unique Id for TestSuite App - %s"},
      plan,
  };
  return uploadGroup(ctx, files, [](const errs::error& err) {
    return gofmt::Sprintf("Failed uploading the payload, with error: %s\n\n", err);
  });
}

errs::Result<execute::CmdWithArgs> xcuiFramework::GetDiscoveryCommandAndArgs(const core::Context& ctx) {
  auto found = extractTestCases(ctx, [&] { return getTestCases(ctx); });
  if (!found) return errs::Fail(found.error());
  // An ended run gives an empty command and no error, and leaves TestDiscoveryResult untouched.
  if (!*found) return execute::CmdWithArgs{};
  // Stored even when the shard check fails, with its error returned.
  auto [selected, err] = applyYamlFilters(std::move(**found));
  yamlConfig->TestDiscoveryResult = std::move(selected);
  if (err) return errs::Fail(err);
  return execute::CmdWithArgs{};
}

errs::Result<std::string> xcuiFramework::getAppURL(const std::string& id) {
  const std::string url =
      global::Lookup(global::ZorithBaseURL(), cfg->Env) + "/app/" + WithoutPrefix(id) + "/url";
  httpclient::Request req;
  req.URL = url;
  // Not the run's context: a cancelled run does not cut the lookup short.
  req.Ctx = core::Background();
  // This request uses the user's own credentials, unlike the extraction request in getTestCases.
  req.SetBasicAuth(yamlConfig->User, yamlConfig->Key);
  auto body = realdevice::ReadServiceReply(httpClient->Do(req), global::kZorithHostLabel, url, cfg->Env);
  if (!body) return errs::Fail(body.error());
  std::string link, message;
  if (auto err = realdevice::DecodeObject(*body, [&](utils::JsonFields& f) { f.Str("url", link).Str("message", message); })) {
    return errs::Fail(errs::ErrJSONUnmarshal(err));
  }
  // A non-empty "message" counts as a failure even when a "url" came back with it.
  if (!message.empty()) return errs::Fail(errs::New("Error getting s3 Url - Msg := " + message));
  if (link.empty()) return errs::Fail(errs::New("empty url Received. Please contact support"));
  return link;
}

errs::Result<std::vector<std::string>> xcuiFramework::getTestCases(const core::Context& ctx) {
  if (auto err = CheckExtractionAccount(*cfg)) return errs::Fail(err);
  const models::FrameworkArgs& a = args();
  // ordered_json sends the keys in the order they are set here. Every key is always present, and
  // keys that one branch does not fill go out as empty strings.
  nlohmann::ordered_json payload;
  // testId always carries the id as stored, prefix included, while testSuiteAppID below is sent
  // without it.
  payload["testId"] = a.TestSuiteAppID;
  payload["testSuiteAppID"] = "";
  payload["xcTestPlanID"] = "";
  payload["org_id"] = "";
  payload["url"] = "";
  payload["xctestplanUrl"] = "";
  payload["isVirtualDevice"] = a.IsVirtualDevice;
  // With the flag on, bare ids and the org id are sent and no links are fetched. With it off, the
  // suite's link is always fetched, and the plan's link is fetched only when a plan id exists.
  if (featureflags::IsEnabled("enable_vorn")) {
    payload["testSuiteAppID"] = WithoutPrefix(a.TestSuiteAppID);
    payload["xcTestPlanID"] = WithoutPrefix(a.XcTestPlanID);
    payload["org_id"] = cfg->OrgID;
  } else {
    auto suite = getAppURL(a.TestSuiteAppID);
    if (!suite) return errs::Fail(suite.error());
    payload["url"] = *suite;
    if (!a.XcTestPlanID.empty()) {
      auto plan = getAppURL(a.XcTestPlanID);
      if (!plan) return errs::Fail(plan.error());
      payload["xctestplanUrl"] = *plan;
    }
  }
  const std::string endpoint =
      global::Lookup(global::UseIOSResignV2 ? global::XcuiTestsV2URL() : global::XcuiTestsURL(), cfg->Env);

  // A GET that carries its request as a body, authenticated with the
  // extraction service's own account rather than the user's.
  httpclient::Request req;
  req.URL = endpoint;
  req.Body = payload.dump();
  req.Ctx = ctx;
  req.SetBasicAuth(cfg->XcuiUser, cfg->XcuiPassword);
  auto res = httpClient->Do(req);
  // A failed connection is only logged here; ReadServiceReply then turns the same result into the
  // labelled connection error.
  if (!res) logger->Debugf("Error in extracting tests - Msg := %s", res.error());
  auto body = realdevice::ReadServiceReply(res, global::kZorithHostLabel, endpoint, cfg->Env);
  if (!body) return errs::Fail(body.error());
  std::vector<std::string> tests;
  std::string error;
  if (auto err = realdevice::DecodeObject(
          *body, [&](utils::JsonFields& f) { f.Strings("test_args", tests).Str("error", error); })) {
    return errs::Fail(errs::ErrJSONUnmarshal(err));
  }
  // A non-empty "error" member fails the call even when test_args also came back.
  if (!error.empty()) return errs::Fail(errs::New("Error getting TestSuiteApp Url - Msg := " + error));
  // An empty list is an error rather than an empty result, so discovery never stores zero tests.
  if (tests.empty()) return errs::Fail(errs::New("no tests found. Please recheck your test suite or contact support"));
  // Class and test are joined by their first dot only.
  for (auto& test : tests) {
    // For example, "LoginTests.testValid" becomes "LoginTests/testValid" and "A.b.c" becomes
    // "A/b.c"; a name without a dot is left as it is.
    if (auto dot = test.find('.'); dot != std::string::npos) test[dot] = '/';
  }
  return tests;
}

std::pair<std::vector<std::string>, errs::error> xcuiFramework::applyYamlFilters(std::vector<std::string> tests) {
  const models::FrameworkArgs& a = args();
  // When any shard mapping exists the filters are ignored and every test is kept; only the shards
  // are narrowed.
  if (!a.Shards.Mappings.empty()) {
    errs::error err = validateShardTests(tests);
    return {std::move(tests), err};
  }
  if (a.Filters.Attributes.empty()) return {std::move(tests), nullptr};
  std::vector<std::string> selected;
  auto select = [&](const std::string& test) {
    if (!Contains(selected, test)) selected.push_back(test);
  };
  // The result is ordered by attribute first and then by test. A className value "A" takes "A/x"
  // and "A/y", while a testName value must match the full "A/x". A test selected twice is kept
  // once.
  for (const auto& attribute : a.Filters.Attributes) {
    for (const auto& test : tests) {
      if (attribute.Type == "className" && Contains(attribute.Values, test.substr(0, test.find('/')))) select(test);
      else if (attribute.Type == "testName" && Contains(attribute.Values, test)) select(test);
    }
  }
  return {std::move(selected), nullptr};
}

errs::error xcuiFramework::validateShardTests(const std::vector<std::string>& tests) {
  auto& mappings = args().Shards.Mappings;
  std::vector<models::ShardMap> kept;
  for (const auto& shard : mappings) {
    // The copy keeps the shard's name and strategy and starts with no values.
    models::ShardMap narrowed{shard.Name, shard.Strategy, {}};
    for (const auto& value : shard.Values) {
      // A value containing "/" names one test and must match a discovered test exactly.
      if (value.find('/') != std::string::npos) {
        if (Contains(tests, value)) narrowed.Values.push_back(value);
        else logger->Infof("Skipping undiscovered test \"%s\" in shard %s", value, shard.Name);
        continue;
      }
      // A class by plain prefix, not bounded at "/".
      bool any = std::any_of(tests.begin(), tests.end(), [&](const std::string& t) { return t.starts_with(value); });
      if (any) narrowed.Values.push_back(value);
      else logger->Infof("Skipping undiscovered class \"%s\" in shard %s", value, shard.Name);
    }
    if (narrowed.Values.empty()) {
      logger->Infof("Skipping shard with zero valid tests with name %s", shard.Name);
      continue;
    }
    kept.push_back(std::move(narrowed));
  }
  // When every shard is dropped, the error is returned and the mappings keep their original
  // values; otherwise only the narrowed shards replace them.
  if (kept.empty()) return errs::New("no shard found with valid tests");
  mappings = std::move(kept);
  return nullptr;
}

}  // namespace cindral::xcui
