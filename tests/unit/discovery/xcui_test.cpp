// The XCUI builder: its three uploads, the two forms of the extraction
// request and their link lookups, the reply's test names, and the filters
// and shards applied to them.
#include <nlohmann/json.hpp>

#include "fakeservice/body_server.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/frameworks/realdevice/xcui/xcui.h"
#include "pkg/global/global.h"
#include "unit/discovery/realdevice_fixture.h"

namespace cindral::testing {
namespace {

using fakeservice::Reply;
using lumber::Level;

// This is the route on the extraction server. The failure table also compares against it to decide
// which server receives a row's reply.
constexpr const char* kExtractRoute = "/v1.0/xcui/tests";

class XcuiTest : public RealDeviceFixture {
 protected:
  void SetUp() override {
    RealDeviceFixture::SetUp();
    // The extraction is a GET with a body: its own small server reads it.
    ASSERT_TRUE(extraction_.Start());
    // Points the "prod" entry of the global extraction URL table at the local body server, so the
    // builder's request reaches extraction_.
    global::XcuiTestsURL()["prod"] = extraction_.BaseURL() + kExtractRoute;
    job_.Framework.Name = "ios/xcui";
    cfg_.XcuiUser = "mvuser";
    cfg_.XcuiPassword = "Xc_ui-extraction-secret1";
    cfg_.OrgID = "org-9";
    Args().TestSuiteAppID = "mv://123";
    Args().XcTestPlanID = "mv://77";
    DefaultRoutes();
  }
  // Sets working link lookups for suite and plan plus a three-test extraction reply. Each failure
  // row calls it again so that only one route fails at a time.
  void DefaultRoutes() {
    svc_.Set("GET", "/app/123/url", Reply(200, R"({"url":"https://store/suite"})"));
    svc_.Set("GET", "/app/77/url", Reply(200, R"({"url":"https://store/plan"})"));
    Extracts({"LoginTests.testA", "LoginTests.testB.sub", "PayTests.testPay"});
  }
  // Resets the feature flag and the resign switch that tests set, so later tests start from the
  // defaults.
  void TearDown() override {
    featureflags::EnabledFeatures().erase("enable_vorn");
    global::UseIOSResignV2 = false;
    RealDeviceFixture::TearDown();
  }
  void Extracts(const std::vector<std::string>& tests) {
    extraction_.Set({Reply(200, nlohmann::json{{"test_args", tests}}.dump())});
  }
  std::vector<fakeservice::RecordedRequest> Extractions() const { return extraction_.Requests(); }
  std::shared_ptr<xcui::xcuiFramework> Builder() {
    return std::make_shared<xcui::xcuiFramework>(job_, &cfg_, &log_, nullptr);
  }
  errs::Result<execute::CmdWithArgs> Discover() { return Builder()->GetDiscoveryCommandAndArgs(core::Background()); }
  // The last extraction request's body.
  nlohmann::json SentExtraction() {
    auto seen = Extractions();
    EXPECT_FALSE(seen.empty());
    if (seen.empty()) return nlohmann::json();
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().path, kExtractRoute);
    return nlohmann::json::parse(seen.back().body);
  }

  fakeservice::BodyServer extraction_;
};

// With enable_vorn on, the request carries the bare ids and the org id, leaves both urls empty,
// and passes the virtual-device switch. No link lookup is made.
TEST_F(XcuiTest, IdsFormSkipsTheLinkLookups) {
  featureflags::EnabledFeatures()["enable_vorn"] = true;
  Args().IsVirtualDevice = true;
  ASSERT_TRUE(Discover());
  nlohmann::json want = {{"testId", "mv://123"}, {"testSuiteAppID", "123"}, {"xcTestPlanID", "77"},
                         {"org_id", "org-9"},    {"url", ""},               {"xctestplanUrl", ""},
                         {"isVirtualDevice", true}};
  EXPECT_EQ(SentExtraction(), want);
  EXPECT_TRUE(svc_.RequestsTo("GET", "/app/123/url").empty());
  EXPECT_TRUE(svc_.RequestsTo("GET", "/app/77/url").empty());
}

// Without the flag both files' links are looked up with the job's user and key, and ids and org
// are sent empty. The first dot of each name becomes a slash, so "LoginTests.testB.sub" becomes
// "LoginTests/testB.sub".
TEST_F(XcuiTest, LinksFormLooksUpEachFile) {
  ASSERT_TRUE(Discover());
  nlohmann::json want = {{"testId", "mv://123"},           {"testSuiteAppID", ""}, {"xcTestPlanID", ""},
                         {"org_id", ""},                   {"url", "https://store/suite"},
                         {"xctestplanUrl", "https://store/plan"}, {"isVirtualDevice", false}};
  EXPECT_EQ(SentExtraction(), want);
  for (const char* path : {"/app/123/url", "/app/77/url"}) {
    auto seen = svc_.RequestsTo("GET", path);
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].BasicAuth(), (std::pair<std::string, std::string>{"job-user", "job-key"}));
  }
  // The extraction goes with the extraction service's own account, as a GET
  // that carries its request without a content type.
  auto extraction = Extractions()[0];
  EXPECT_EQ(extraction.BasicAuth(), (std::pair<std::string, std::string>{"mvuser", "Xc_ui-extraction-secret1"}));
  EXPECT_EQ(extraction.Header("Content-Type"), "");
  EXPECT_EQ(job_.TestDiscoveryResult,
            (std::vector<std::string>{"LoginTests/testA", "LoginTests/testB.sub", "PayTests/testPay"}));

  // Without a test plan only the suite is looked up.
  svc_.ClearLog();
  // With the plan id cleared, only the suite link is fetched and xctestplanUrl is sent empty.
  Args().XcTestPlanID.clear();
  ASSERT_TRUE(Discover());
  EXPECT_EQ(SentExtraction()["xctestplanUrl"], "");
  EXPECT_TRUE(svc_.RequestsTo("GET", "/app/77/url").empty());
}

TEST_F(XcuiTest, ResignSwitchChoosesTheSecondEndpoint) {
  global::XcuiTestsV2URL()["prod"] = extraction_.BaseURL() + "/v2/xcui/tests";
  // This switch makes the builder read the V2 URL table, so the single extraction lands on
  // /v2/xcui/tests.
  global::UseIOSResignV2 = true;
  ASSERT_TRUE(Discover());
  ASSERT_EQ(Extractions().size(), 1u);
  EXPECT_EQ(Extractions()[0].path, "/v2/xcui/tests");
}

// Each row breaks one route. The codes differ in form, for example ERR::HTTP::RESP for a 404 on
// the plan link against ERR:HTTP:HOST for a server that stays down. Message-only failures carry no
// code at all.
TEST_F(XcuiTest, LookupAndExtractionFailures) {
  struct Row {
    const char* name;
    const char* route;
    Reply reply;
    std::string want_code;
    std::string want_text;
  };
  const Row rows[] = {
      {"link refused", "/app/123/url", Reply(200, R"({"message":"expired"})"), "", "Error getting s3 Url - Msg := expired"},
      {"no link", "/app/123/url", Reply(200, R"({"url":""})"), "", "empty url Received. Please contact support"},
      {"plan link refused", "/app/77/url", Reply(404, "{}"), "ERR::HTTP::RESP", "non-20x status code 404"},
      {"link service down", "/app/123/url", Reply(503).Forever(), "ERR:HTTP:HOST", "ZORITH_HOST"},
      {"extraction error", kExtractRoute, Reply(200, R"({"error":"bad suite"})"), "",
       "Error getting TestSuiteApp Url - Msg := bad suite"},
      {"no tests", kExtractRoute, Reply(200, R"({"test_args":[]})"), "",
       "no tests found. Please recheck your test suite or contact support"},
      {"extraction no JSON", kExtractRoute, Reply(200, "<x>").Type("text/html"), "ERR::JSON::UN_MAR", ""},
      {"extraction down", kExtractRoute, Reply(500).Forever(), "ERR:HTTP:HOST", "ZORITH_HOST"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultRoutes();
    if (std::string(row.route) == kExtractRoute) extraction_.Set({row.reply});
    else svc_.Set("GET", row.route, row.reply);
    auto cmd = Discover();
    ASSERT_FALSE(cmd);
    EXPECT_EQ(errs::CodeOf(cmd.error()), row.want_code) << cmd.error().Text();
    EXPECT_NE(cmd.error().Text().find(row.want_text), std::string::npos) << cmd.error().Text();
  }
  // The extraction failure is also logged at debug level with its message.
  EXPECT_TRUE(log_.Has(Level::kDebug, "Error in extracting tests - Msg := "));
  // Failures are logged without the credentials that went with the requests.
  for (const auto& [level, line] : log_.Lines()) {
    EXPECT_EQ(line.find(cfg_.XcuiPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(job_.Key), std::string::npos) << line;
  }
}

// testName and className attributes select matches in attribute order without repeats. Here testB
// is taken first and the className then adds only testA. A class name must equal the whole part
// before the first slash, so "Login" selects nothing. Other types select nothing, and an empty
// list keeps all tests.
TEST_F(XcuiTest, FiltersSelectFromTheExtractedTests) {
  using Attrs = std::vector<models::Attribute>;
  struct Row {
    const char* name;
    Attrs attributes;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"in attribute order without repeats",
       {{"testName", {"LoginTests/testB"}, ""}, {"className", {"LoginTests"}, ""}},
       {"LoginTests/testB", "LoginTests/testA"}},
      {"class names match the part before the first slash", {{"className", {"Login", "PayTests"}, ""}}, {"PayTests/testPay"}},
      {"other types select nothing", {{"tag", {"smoke"}, ""}}, {}},
      {"no filters", {}, {"LoginTests/testA", "LoginTests/testB", "PayTests/testPay"}},
  };
  Extracts({"LoginTests.testA", "LoginTests.testB", "PayTests.testPay"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Args().Filters.Attributes = row.attributes;
    auto cmd = Discover();
    ASSERT_TRUE(cmd) << cmd.error().Text();
    EXPECT_EQ(job_.TestDiscoveryResult, row.want);
  }
}

TEST_F(XcuiTest, ShardsKeepOnlyDiscoveredTests) {
  Extracts({"LoginTests.testA", "LoginTests.testB"});
  // With shards present, this tag filter, which would select nothing, is ignored, and the full
  // list is stored.
  Args().Filters.Attributes = {{"tag", {"x"}, ""}};  // unread with shards
  // In this run "LoginTests/testA" and "Login" stay while "LoginTests/testZ" and "Pay" are
  // dropped, since only names under "LoginTests" were discovered. Shard two is left empty and
  // removed.
  Args().Shards.Mappings = {{"one", "only-testing", {"LoginTests/testA", "LoginTests/testZ", "Login", "Pay"}},
                            {"two", "skip-testing", {"Nope/x"}}};
  ASSERT_TRUE(Discover());
  EXPECT_EQ(Args().Shards.Mappings,
            (std::vector<models::ShardMap>{{"one", "only-testing", {"LoginTests/testA", "Login"}}}));
  EXPECT_EQ(job_.TestDiscoveryResult, (std::vector<std::string>{"LoginTests/testA", "LoginTests/testB"}));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Skipping undiscovered test \"LoginTests/testZ\" in shard one"));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Skipping undiscovered class \"Pay\" in shard one"));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Skipping shard with zero valid tests with name two"));

  // No shard left: the error, the shards as they were, the tests stored.
  const std::vector<models::ShardMap> none = {{"z", "only-testing", {"Zed"}}};
  Args().Shards.Mappings = none;
  job_.TestDiscoveryResult.clear();
  auto cmd = Discover();
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().Text(), "no shard found with valid tests");
  EXPECT_EQ(Args().Shards.Mappings, none);
  EXPECT_EQ(job_.TestDiscoveryResult, (std::vector<std::string>{"LoginTests/testA", "LoginTests/testB"}));
}

TEST_F(XcuiTest, SetupUploadsTheThreeFiles) {
  AnswerUploads();
  AnswerUploads("/app/xctestplan");
  WriteTargetFile("apps/suite.ipa", "suite");
  WriteTargetFile("plans/all.xctestplan", "{}");
  Args().TestSuiteAppID.clear();
  Args().XcTestPlanID.clear();
  Args().AppPath = "apps/app.apk";
  Args().TestSuitePath = "apps/suite.ipa";
  Args().XcTestPlanPath = "plans/all.xctestplan";
  ASSERT_FALSE(Builder()->Setup(core::Background(), ""));
  EXPECT_EQ(job_.TestType, "ios/xcui");
  EXPECT_FALSE(job_.Framework.DefaultReports);
  EXPECT_EQ(job_.SourcePayload.Platform, "realDevice");
  EXPECT_TRUE(job_.TriggerMode);
  EXPECT_EQ(Args().AppID, "mv://id-app.apk");
  EXPECT_EQ(Args().TestSuiteAppID, "mv://id-suite.ipa");
  EXPECT_EQ(Args().XcTestPlanID, "mv://id-all.xctestplan");
  auto plans = svc_.RequestsTo("POST", "/app/xctestplan");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(Part(plans[0], "type"), "xctestplan");
  for (const auto& r : svc_.RequestsTo("POST", kUploadRoute)) EXPECT_EQ(Part(r, "type"), "xcuit-ios");
  EXPECT_TRUE(log_.Has(Level::kInfo, "Unique Id for XcTestPlan File - mv://id-all.xctestplan"));
  EXPECT_TRUE(svc_.RequestsTo("POST", kPatchRoute).empty());

  // Without a test plan its task does nothing.
  svc_.ClearLog();
  Args().AppID.clear();
  Args().XcTestPlanID.clear();
  Args().XcTestPlanPath.clear();
  // The suite id kept from the first run stops a second suite upload. The cleared app id makes the
  // app upload again, giving one upload, and the cleared plan path skips the plan task.
  ASSERT_FALSE(Builder()->Setup(core::Background(), ""));
  EXPECT_EQ(svc_.RequestsTo("POST", kUploadRoute).size(), 1u);
  EXPECT_TRUE(svc_.RequestsTo("POST", "/app/xctestplan").empty());
  EXPECT_TRUE(log_.Has(Level::kInfo, "Using testSuite app with unique id - mv://id-suite.ipa"));
}

// Without the extraction account's password neither the apps nor the
// extraction request go out: the error names the setting to fill in.
TEST_F(XcuiTest, MissingExtractionPasswordStopsBeforeAnyRequest) {
  AnswerUploads();
  WriteTargetFile("apps/suite.ipa", "suite");
  Args().TestSuiteAppID.clear();
  Args().TestSuitePath = "apps/suite.ipa";
  // Clearing the extraction password makes both Setup and Discover fail before sending anything.
  cfg_.XcuiPassword.clear();
  errs::error setup = Builder()->Setup(core::Background(), "");
  ASSERT_TRUE(setup);
  EXPECT_NE(setup.Text().find("BRS_XCUI_PASSWORD"), std::string::npos) << setup.Text();
  // The suite id is set so that Discover, too, stops on the missing password rather than on the
  // missing id.
  Args().TestSuiteAppID = "mv://123";
  auto cmd = Discover();
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().Text(), setup.Text());
  // Neither the uploads nor the link lookups nor the extraction were sent.
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_TRUE(Extractions().empty());
}

// Validate refuses a job that enables Appium for this framework.
TEST_F(XcuiTest, AppiumIsRefused) {
  job_.Appium.SetValue(true);
  errs::error err = Builder()->Validate(core::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "appium not supported for xcui framework");
}

}  // namespace
}  // namespace cindral::testing
