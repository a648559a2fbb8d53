// The Espresso builder: its marks and parallel uploads, the filters it works
// out, the extraction request and the orchestrator poll that lowers the
// job's concurrency.
#include <nlohmann/json.hpp>

#include "pkg/errs/errs.h"
#include "pkg/frameworks/realdevice/espresso/espresso.h"
#include "unit/discovery/realdevice_fixture.h"

namespace cindral::testing {
namespace {

using fakeservice::Reply;
using lumber::Level;

// Extraction requests are posted here; the tests count and inspect what arrives on this route.
constexpr const char* kBuildRoute = "/framework/v1/espresso/build";
// The trailing wildcard lets one reply cover every poll, whose path ends in the generated job id
// that is checked against the build body's jobId.
constexpr const char* kTestsRoute = "/orchestrator/v1.0/espresso/tests/*";

class EspressoTest : public RealDeviceFixture {
 protected:
  // The base setup runs first so the fixture's state exists before the framework name is set; the
  // suite file is written under the target so an upload of apps/suite.apk has bytes to read.
  void SetUp() override {
    RealDeviceFixture::SetUp();
    job_.Framework.Name = "android/espresso";
    WriteTargetFile("apps/suite.apk", "suite-bytes");
  }
  // Each call makes a fresh builder over the same job_, cfg_ and log_, so what one builder writes
  // into job_ (trigger mode, concurrency) is what the next assertion reads.
  std::shared_ptr<espresso::espressoFramework> Builder() {
    return std::make_shared<espresso::espressoFramework>(job_, &cfg_, &log_, nullptr);
  }
  // The orchestrator's reply carrying tests (its "data" is JSON text).
  static Reply Tests(const std::vector<std::string>& tests) {
    nlohmann::json data = {{"tests", tests}};
    return Reply(200, nlohmann::json{{"data", data.dump()}, {"status", "success"}}.dump());
  }
};

TEST_F(EspressoTest, SetupMarksTheJobAndUploadsBothFilesAtOnce) {
  AnswerUploads();
  Args().AppPath = "apps/app.apk";
  Args().TestSuitePath = "apps/suite.apk";
  // Setup returns an error that is false on success; its second argument plays no part here.
  ASSERT_FALSE(Builder()->Setup(core::Background(), "ignored"));
  EXPECT_EQ(job_.TestType, "android/espresso");
  EXPECT_FALSE(job_.Framework.DefaultReports);
  EXPECT_EQ(job_.SourcePayload.Platform, "realDevice");
  EXPECT_TRUE(job_.TriggerMode);
  EXPECT_EQ(Args().AppID, "mv://id-app.apk");
  EXPECT_EQ(Args().TestSuiteAppID, "mv://id-suite.apk");
  auto seen = svc_.RequestsTo("POST", kUploadRoute);
  ASSERT_EQ(seen.size(), 2u);
  // Both files go up as separate POSTs carrying the same "espresso-android" type part.
  for (const auto& r : seen) EXPECT_EQ(Part(r, "type"), "espresso-android");
  EXPECT_TRUE(log_.Has(Level::kInfo, "Unique Id for App - mv://id-app.apk"));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Unique Id for TestSuite App - mv://id-suite.apk"));
  // Without NetworkLog no patch request is made.
  EXPECT_TRUE(svc_.RequestsTo("POST", kPatchRoute).empty());
}

// Trigger mode is off only when the cloud is private and the device preserved; either flag alone
// leaves it on. Since both ids are given, no request reaches the service at all.
TEST_F(EspressoTest, GivenIdsAndTriggerMode) {
  struct Row {
    bool private_cloud, preserved, want_trigger;
  };
  for (const Row& row : {Row{true, true, false}, Row{true, false, true}, Row{false, true, true}}) {
    Args().AppID = "mv://a";
    Args().TestSuiteAppID = "mv://s";
    Args().PrivateCloud = row.private_cloud;
    Args().PreservedDevice = row.preserved;
    // A new builder per row, because job_ still holds the previous row's trigger mode and Setup
    // must overwrite it each time.
    auto builder = Builder();
    ASSERT_FALSE(builder->Setup(core::Background(), ""));
    EXPECT_EQ(job_.TriggerMode, row.want_trigger);
    EXPECT_EQ(builder->GetTriggerMode(), row.want_trigger);
  }
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_TRUE(log_.Has(Level::kInfo, "Using app with unique id - mv://a"));
  EXPECT_TRUE(log_.Has(Level::kInfo, "Using testSuite app with unique id - mv://s"));
}

TEST_F(EspressoTest, NetworkLogWaitsForThePatchOfAGivenApp) {
  svc_.Set("POST", kPatchRoute, Reply(200, R"({"status":"success","data":{"patched_url":"https://x"}})"));
  Args().AppID = "mv://given";
  Args().TestSuiteAppID = "mv://s";
  Args().NetworkLog = true;
  ASSERT_FALSE(Builder()->Setup(core::Background(), ""));
  auto checks = svc_.RequestsTo("POST", kPatchRoute);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].body, R"({"appId":"given","networkLogsEnabled":true})");
}

TEST_F(EspressoTest, OneFailedUploadFailsSetupAndTheOtherStillRuns) {
  svc_.Handle("POST", kUploadRoute, [](const fakeservice::RecordedRequest& r) {
    for (const auto& p : r.MultipartParts()) {
      if (p.filename == "suite.apk") return Reply(200, R"({"message":"suite refused"})");
    }
    return Reply(200, R"({"app_id":"1"})");
  });
  Args().AppPath = "apps/app.apk";
  Args().TestSuitePath = "apps/suite.apk";
  errs::error err = Builder()->Setup(core::Background(), "");
  ASSERT_TRUE(err);
  // The refusing reply's message is wrapped as "error uploading payload: Error - <message>".
  EXPECT_EQ(err.Text(), "error uploading payload: Error - suite refused");
  EXPECT_EQ(svc_.RequestsTo("POST", kUploadRoute).size(), 2u);
  EXPECT_EQ(Args().AppID, "mv://1");
}

// TestSuitePath stays empty and is joined to the target, so the read hits the target directory
// itself and fails with "is a directory" instead of skipping the upload.
TEST_F(EspressoTest, AnEmptyPathIsUploadedAndFails) {
  AnswerUploads();
  Args().AppPath = "apps/app.apk";
  errs::error err = Builder()->Setup(core::Background(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read " + target_.str() + ": is a directory");
}

// Validate passes by default and refuses once Appium is set.
TEST_F(EspressoTest, AppiumIsRefused) {
  EXPECT_FALSE(Builder()->Validate(core::Background()));
  job_.Appium.SetValue(true);
  errs::error err = Builder()->Validate(core::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "appium not supported for espresso framework");
}

// Shards, when present, decide the filters and the attributes are ignored; a later shard of the
// same filter replaces an earlier one and a shard with no values adds nothing. Attribute names are
// accepted in any case (SKIPCLASS, Class) and unknown or empty ones dropped, but the three
// conflict checks compare exact spellings, so "Class" with "package" passes.
TEST_F(EspressoTest, FiltersAndShards) {
  using Attrs = std::vector<models::Attribute>;
  using Shards = std::vector<models::ShardMap>;
  struct Row {
    const char* name;
    Shards shards;
    Attrs attributes;
    models::StringListMap want;
    std::string want_error;
  };
  const Row rows[] = {
      {"shards name their filter", {{"s1", "class", {"A", "B"}}}, {}, {{"class", {"A", "B"}}}, ""},
      {"a later shard of the same filter wins", {{"s1", "class", {"A"}}, {"s2", "class", {"C"}}, {"s3", "size", {}}},
       {}, {{"class", {"C"}}}, ""},
      {"a shard strategy is no filter", {{"s1", "only-testing", {"A"}}}, {}, {}, "invalid filter name only-testing"},
      {"shards leave the filters unread", {{"s1", "package", {"p"}}}, {{"class", {"A"}, ""}}, {{"package", {"p"}}}, ""},
      {"filters by their names", {}, {{"method", {"m"}, "and"}, {"SKIPCLASS", {"x"}, ""}},
       {{"method", {"m"}}, {"SKIPCLASS", {"x"}}}, ""},
      {"unknown and empty filters are dropped", {}, {{"tag", {"t"}, ""}, {"size", {}, ""}}, {}, ""},
      {"class and package", {}, {{"class", {"A"}, ""}, {"package", {"p"}, ""}}, {},
       "you can not use class and package filters simultaneously"},
      {"class and skipClass", {}, {{"class", {"A"}, ""}, {"skipClass", {"B"}, ""}}, {},
       "you can not use class and skipClass filters simultaneously"},
      {"package and skipPackage", {}, {{"package", {"p"}, ""}, {"skipPackage", {"q"}, ""}}, {},
       "you can not use package and skipPackage filters simultaneously"},
      {"another spelling escapes the checks", {}, {{"Class", {"A"}, ""}, {"package", {"p"}, ""}},
       {{"Class", {"A"}}, {"package", {"p"}}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset per row so the success branch can prove these paths never touch concurrency.
    job_.Concurrency = 5;
    Args().Shards.Mappings = row.shards;
    Args().Filters.Attributes = row.attributes;
    // A stale entry tells the outcomes apart: an error leaves ReducedFilters as it was, success
    // replaces it wholly.
    Args().ReducedFilters = {{"stale", {"x"}}};
    // No extraction: shards, or a virtual device.
    Args().IsVirtualDevice = row.shards.empty();
    auto cmd = Builder()->GetDiscoveryCommandAndArgs(core::Background());
    if (!row.want_error.empty()) {
      ASSERT_FALSE(cmd);
      EXPECT_EQ(cmd.error().Text(), row.want_error);
      EXPECT_EQ(Args().ReducedFilters, (models::StringListMap{{"stale", {"x"}}}));
      continue;
    }
    ASSERT_TRUE(cmd) << cmd.error().Text();
    // An empty command: nothing is run locally for discovery.
    EXPECT_EQ(cmd->Cmd, "");
    EXPECT_EQ(Args().ReducedFilters, row.want);
    EXPECT_EQ(job_.Concurrency, 5);
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

// The build is queued, the poll sees three 204s and then three tests, and concurrency 5 drops to
// 3, the count of tests found.
TEST_F(EspressoTest, ExtractionThenPollLowersConcurrency) {
  svc_.Set("POST", kBuildRoute, Reply(200, R"({"status":["queued"],"buildId":["b"],"message":[]})"));
  // Three 204 replies then the list, so four GETs in all.
  svc_.Set("GET", kTestsRoute, {Reply(204).Repeat(3), Tests({"a", "b", "c"})});
  job_.Concurrency = 5;
  Args().AppID = "mv://app";
  Args().TestSuiteAppID = "mv://suite";
  Args().Devices = {"Pixel 7"};
  Args().Filters.Attributes = {{"class", {"A"}, ""}};
  auto cmd = Builder()->GetDiscoveryCommandAndArgs(core::Background());
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(job_.Concurrency, 3);
  EXPECT_TRUE(log_.Has(Level::kInfo, "Concurrency 5 is overwritten by 3"));

  auto builds = svc_.RequestsTo("POST", kBuildRoute);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].BasicAuth(), (std::pair<std::string, std::string>{"job-user", "job-key"}));
  // The body is sent without a Content-Type header.
  EXPECT_EQ(builds[0].Header("Content-Type"), "");
  auto sent = nlohmann::json::parse(builds[0].body);
  const std::string job_id = sent["jobId"];
  EXPECT_EQ(sent["app"], "mv://app");
  EXPECT_EQ(sent["testSuite"], "mv://suite");
  EXPECT_EQ(sent["device"], nlohmann::json::array({"Pixel 7"}));
  // Extraction asks for one concurrent shard, index 1, in discovery mode, whatever the job's own
  // concurrency.
  EXPECT_EQ(sent["concurrency"], 1);
  EXPECT_EQ(sent["orchestrationRequired"], true);
  EXPECT_EQ(sent["shardIndex"], 1);
  EXPECT_EQ(sent["discovery"], true);
  // Attributes go out as a map from filter name to its values.
  EXPECT_EQ(sent["filters"], nlohmann::json({{"class", {"A"}}}));
  // A 36-character job id, distinct from the task id.
  EXPECT_EQ(job_id.size(), 36u);
  EXPECT_NE(sent["taskId"], sent["jobId"]);

  std::vector<fakeservice::RecordedRequest> polls;
  for (const auto& r : svc_.Requests()) {
    if (r.method == "GET") polls.push_back(r);
  }
  ASSERT_EQ(polls.size(), 4u);
  for (const auto& p : polls) EXPECT_EQ(p.path, "/orchestrator/v1.0/espresso/tests/" + job_id);

  // A concurrency already below the count stays.
  job_.Concurrency = 2;
  Args().Devices.clear();
  // Clearing the log makes index 0 below the second run's build request; the POST reply set
  // earlier still answers it.
  svc_.ClearLog();
  svc_.Set("GET", kTestsRoute, Tests({"a", "b", "c"}));
  ASSERT_TRUE(Builder()->GetDiscoveryCommandAndArgs(core::Background()));
  EXPECT_EQ(job_.Concurrency, 2);
  EXPECT_EQ(nlohmann::json::parse(svc_.RequestsTo("POST", kBuildRoute)[0].body)["device"],
            nlohmann::json::array({".*"}));
}

// A first status reading "failed" in any case stops before polling, with the first message or a
// fixed text; HTTP and JSON problems carry codes, while refusals reported by the orchestrator are
// plain errors.
TEST_F(EspressoTest, ExtractionFailures) {
  struct Row {
    const char* name;
    Reply build;
    Reply tests;
    std::string want_code;  // "" for a plain error
    std::string want_text;
  };
  // Any first status other than failed lets extraction go on to poll.
  const Reply queued(200, R"({"status":["ok"]})");
  const Row rows[] = {
      {"refused with a message", Reply(200, R"({"status":["FAILED","x"],"message":["no suite","y"]})"), Tests({}), "",
       "no suite"},
      {"refused without one", Reply(200, R"({"status":["failed"],"message":[]})"), Tests({}), "",
       "failed to extract test cases"},
      {"build request refused", Reply(400, "{}"), Tests({}), "ERR::HTTP::RESP", "non-20x status code 400"},
      {"build reply no JSON", Reply(200, "<x>").Type("text/html"), Tests({}), "ERR::JSON::UN_MAR", ""},
      {"build service down", Reply(500).Forever(), Tests({}), "ERR:HTTP:HOST", "HOST"},
      {"orchestrator down", queued, Reply(500).Forever(), "ERR:HTTP:HOST", "Facing problem in connecting with HOST"},
      {"orchestrator error", queued, Reply(200, R"({"data":"{\"error\":\"suite broken\"}"})"), "", "suite broken"},
      {"data no JSON", queued, Reply(200, R"({"data":"tests"})"), "ERR::JSON::UN_MAR", ""},
      {"no tests", queued, Tests({}), "", "no test cases found"},
  };
  Args().AppID = "mv://app";
  Args().TestSuiteAppID = "mv://suite";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.Set("POST", kBuildRoute, row.build);
    svc_.Set("GET", kTestsRoute, row.tests);
    auto cmd = Builder()->GetDiscoveryCommandAndArgs(core::Background());
    ASSERT_FALSE(cmd);
    EXPECT_EQ(errs::CodeOf(cmd.error()), row.want_code) << cmd.error().Text();
    // An empty want_text is found in any text, so those rows check only the code.
    EXPECT_NE(cmd.error().Text().find(row.want_text), std::string::npos) << cmd.error().Text();
  }
}

// A build reply of "{}" still lets extraction go on; the poll then stops after exactly 120 GETs
// answered with 204.
TEST_F(EspressoTest, PollGivesUpAfter120Requests) {
  svc_.Set("POST", kBuildRoute, Reply(200, "{}"));
  svc_.Set("GET", kTestsRoute, Reply(204).Forever());
  auto cmd = Builder()->GetDiscoveryCommandAndArgs(core::Background());
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().Text(), "retry attempts exhausted");
  std::size_t polls = 0;
  for (const auto& r : svc_.Requests()) polls += r.method == "GET";
  EXPECT_EQ(polls, 120u);
}

}  // namespace
}  // namespace cindral::testing
