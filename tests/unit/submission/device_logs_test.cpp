// Real-device test logs against the stand-in: the test list, the session
// logs of each test with escaped credentials, and the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/artifactsmanager/device_logs.h"
#include "pkg/artifactsmanager/static_sync.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/model/job.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::artifactsmanager {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using fakeservice::Reply;
using lumber::Level;

// Each session-log request path begins with this prefix, followed by the test id, "/log/" and the
// log kind, as Log() registers them; the first test counts requests by this prefix.
constexpr const char* kSessions = "/mobile-automation/api/v1/sessions/";
// A key that would move the host if it went into the address unescaped.
constexpr const char* kKey = "k@evil.example:80/x?y#z%";

// Captures what the code under test prints on standard output.
class StdoutCapture {
 public:
  // out_ is declared before old_, so it is built first and its buffer exists when std::cout is
  // switched to it; the previous buffer is kept for the destructor.
  StdoutCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  // Puts the saved buffer back; without this, std::cout would keep writing into out_ after it is
  // destroyed.
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

// The account's user holds a space and its key holds URL-reserved characters, so any step that
// escapes, or fails to escape, the credentials shows in the requests the fake service records.
class DeviceLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // The seam needs the service's base URL, so it can only be emplaced after Start() has
    // succeeded.
    seam_.emplace(svc_.BaseURL());
    cfg_.TargetDirectory = dir_.path().string();
    cfg_.Env = "prod";
    cfg_.User = "us er";
    cfg_.Key = kKey;
    artefacts_ = dir_.path() / "artifacts";
    // The table entry begins with the fake service's base URL; cutting that prefix off leaves the
    // path the service actually sees, to which the job's tests route is appended.
    tests_ = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) + "/v1.0/tests/job-1";
    job_.ID = "job-1";
    yaml_.Framework.Name = "Android/Espresso";
    env_.Cfg = &cfg_;
    env_.Logger = &logger_;
    env_.ArtefactsDir = artefacts_.string();
  }
  // Wraps the list in the success envelope, e.g. Tests(R"(["t1"])") serves
  // {"status":"success","data":["t1"]}.
  void Tests(const std::string& data) {
    svc_.Set("GET", tests_, Reply(200, R"({"status":"success","data":)" + data + "}"));
  }
  // Registers one reply per test and kind, e.g. "t2" and "devicelog" give kSessions +
  // "t2/log/devicelog"; a later call for the same pair replaces the earlier reply.
  void Log(const std::string& test, const std::string& kind, Reply reply) {
    svc_.Set("GET", std::string(kSessions) + test + "/log/" + kind, std::move(reply));
  }
  // Each body names its kind and test, e.g. "network of t1", so every written file can be traced
  // to the request that filled it.
  void AllLogs(const std::string& test) {
    for (const char* kind : {"instrumentation", "devicelog", "network"}) {
      Log(test, kind, Reply(200, std::string(kind) + " of " + test).Type("text/plain"));
    }
  }
  // Runs the operation the way the manager does.
  errs::error Run(std::string* printed = nullptr) {
    // Capture starts before the call so the address the operation prints is kept, and ends when
    // out leaves scope on return.
    StdoutCapture out;
    // env_ points at cfg_ and logger_, so changes a test makes to cfg_ or yaml_ before calling
    // Run() take effect.
    errs::error e = DownloadStaticVersionArtefacts(core::Background(), env_, job_, yaml_);
    if (printed) *printed = out.Text();
    return e;
  }

  testsupport::TempDir dir_;
  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger logger_;
  config::Config cfg_;
  fs::path artefacts_;
  std::string tests_;
  jobmanager::model::Job job_;
  models::BriselYamlConfig yaml_;
  StaticSyncEnv env_;
};

TEST_F(DeviceLogsTest, EachTestGetsItsAskedForLogsWithTheUsersCredentials) {
  // Args must be emplaced before its fields can be set; the instrumentation log is fetched without
  // any flag, DeviceLog and Network add the other two kinds.
  yaml_.Framework.Args.emplace();
  yaml_.Framework.Args->DeviceLog = true;
  yaml_.Framework.Args->Network = true;
  Tests(R"(["t1","t2"])");
  AllLogs("t1");
  AllLogs("t2");
  // This overrides the devicelog reply that AllLogs set for t2, so one refused log must not stop
  // t2's other logs or t1's.
  Log("t2", "devicelog", Reply(404, "no such log"));
  std::string printed;
  // A falsy error means success; a single failed log download does not fail the whole operation.
  ASSERT_FALSE(Run(&printed));

  EXPECT_EQ(printed, global::Lookup(global::TovaldBaseURL(), "prod") + "/v1.0/tests/job-1\n");
  EXPECT_EQ(ReadFile(artefacts_ / "t1/instrumentation.log"), "instrumentation of t1");
  EXPECT_EQ(ReadFile(artefacts_ / "t1/device.log"), "devicelog of t1");
  EXPECT_EQ(ReadFile(artefacts_ / "t1/network.log"), "network of t1");
  EXPECT_EQ(ReadFile(artefacts_ / "t2/network.log"), "network of t2");
  EXPECT_FALSE(fs::exists(artefacts_ / "t2/device.log"));  // the 404 leaves no file
  EXPECT_TRUE(logger_.Has(Level::kDebug, "Error downloading device log for testID: t2 Error: "));
  EXPECT_TRUE(logger_.Has(Level::kDebug, "Downloaded network log for testID: t2"));

  // Both the tests route and every session-log route must carry the user and key unchanged once
  // basic auth is decoded, so escaping for the address never leaks into the credentials.
  auto seen = svc_.Requests();
  int logs = 0;
  for (const auto& r : seen) {
    if (r.path == tests_) {
      EXPECT_EQ(r.BasicAuth(), std::make_pair(std::string("us er"), std::string(kKey)));
    } else if (r.path.starts_with(kSessions)) {
      ++logs;
      EXPECT_EQ(r.BasicAuth(), std::make_pair(std::string("us er"), std::string(kKey))) << r.path;
    }
  }
  // Two tests times three kinds gives 6 session requests, the refused one included.
  EXPECT_EQ(logs, 6);
  // No log line may hold the key raw ("k@evil") or escaped ("k%40evil"), so addresses carrying
  // credentials are never logged.
  for (const auto& [level, line] : logger_.Lines()) {
    EXPECT_EQ(line.find("k@evil"), std::string::npos) << line;
    EXPECT_EQ(line.find("k%40evil"), std::string::npos) << line;
  }
}

TEST_F(DeviceLogsTest, WhichLogsAreAskedFor) {
  struct Case {
    std::optional<bool> device_log;
    bool network_log, network, with_args;
    std::vector<std::string> files;
  } cases[] = {
      {std::nullopt, false, false, false, {"instrumentation.log"}},
      {false, false, false, true, {"instrumentation.log"}},
      {true, false, false, true, {"device.log", "instrumentation.log"}},
      {std::nullopt, true, false, true, {"instrumentation.log", "network.log"}},
      {std::nullopt, false, true, true, {"instrumentation.log", "network.log"}},
  };
  Tests(R"(["t1"])");
  AllLogs("t1");
  for (const auto& c : cases) {
    // Each case starts with no artifacts folder and no Args, so neither files nor settings from an
    // earlier case are counted.
    fs::remove_all(artefacts_);
    yaml_.Framework.Args.reset();
    if (c.with_args) {
      yaml_.Framework.Args.emplace();
      yaml_.Framework.Args->DeviceLog = c.device_log;
      yaml_.Framework.Args->NetworkLog = c.network_log;
      yaml_.Framework.Args->Network = c.network;
    }
    ASSERT_FALSE(Run());
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(artefacts_ / "t1")) files.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so names are sorted before comparing with the
    // sorted expectation.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
  }
}

TEST_F(DeviceLogsTest, FailuresOfTheTestList) {
  // An empty list is an error, yet the address has already been printed.
  svc_.Set("GET", tests_, Reply(200, R"({"status":"success","data":[]})"));
  std::string printed;
  errs::error e = Run(&printed);
  EXPECT_EQ(e.Text(), "no tests found for artefacts");
  EXPECT_NE(printed.find("/v1.0/tests/job-1"), std::string::npos);

  // A null data field is treated the same as an empty list.
  svc_.Set("GET", tests_, Reply(200, R"({"status":"success","data":null})"));
  EXPECT_EQ(Run().Text(), "no tests found for artefacts");

  // A 401 yields the coded response error with the status in its text, and the address is still
  // printed first.
  svc_.Set("GET", tests_, Reply(401, "{}"));
  e = Run(&printed);
  EXPECT_EQ(errs::CodeOf(e), "ERR::HTTP::RESP");
  EXPECT_NE(e.Text().find("non-20x status code 401"), std::string::npos);
  EXPECT_NE(printed.find("/v1.0/tests/job-1"), std::string::npos);  // printed before the request

  // A service that answers 503 to every attempt ends in the host error, whose text names
  // TOVALD_HOST.
  svc_.Set("GET", tests_, Reply(503).Forever());
  e = Run();
  EXPECT_EQ(errs::CodeOf(e), "ERR:HTTP:HOST");
  EXPECT_NE(e.Text().find("TOVALD_HOST"), std::string::npos);

  // A data field that is a string rather than a list fails before any artifacts folder is made.
  svc_.Set("GET", tests_, Reply(200, R"({"data":"t1"})"));
  EXPECT_TRUE(Run());
  EXPECT_FALSE(fs::exists(artefacts_));
}

TEST_F(DeviceLogsTest, ATestIdCannotLeaveTheArtefactsFolder) {
  // Ids that are empty or walk out of the folder sit before a valid one, which must still be
  // downloaded afterwards.
  Tests(R"(["../x", "..", "", "t1"])");
  AllLogs("t1");
  ASSERT_FALSE(Run());
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_.path())) entries.push_back(e.path().filename().string());
  // The temp dir holds only the artifacts folder, so nothing was created beside it.
  EXPECT_EQ(entries, std::vector<std::string>{"artifacts"});
  EXPECT_TRUE(fs::exists(artefacts_ / "t1/instrumentation.log"));
  // An unescaped "../x" id would put "/x/" in the path before "log", so no such request may
  // appear.
  for (const auto& r : svc_.Requests()) EXPECT_EQ(r.path.find("/x/"), std::string::npos) << r.path;
  // The refused ids are reported at error level instead of failing the run.
  EXPECT_TRUE(logger_.Has(Level::kError, "Error creating base download path: "));
}

TEST(SessionLogAddressTest, EscapesCredentialsAndTheTestId) {
  // This plain test has no seam, so the tables are rebuilt and the address comes from their own
  // prod entry, which begins with https.
  global::RebuildTables();
  std::string url = SessionLogAddress("prod", "a:b@c", "k/@:?#%", "../t 1?x");
  auto at = url.find('@');
  ASSERT_NE(at, std::string::npos);
  // Before the first '@' every reserved character in user and key is escaped (':' to %3A, '@' to
  // %40, '/' to %2F, '?' to %3F, '#' to %23, '%' to %25), leaving the separating ':' as the only
  // raw one.
  EXPECT_EQ(url.substr(0, at), "https://a%3Ab%40c:k%2F%40%3A%3F%23%25");
  // The id's '/', space and '?' are escaped while its dots stay as they are, so it remains one
  // path segment.
  EXPECT_NE(url.find("/sessions/..%2Ft%201%3Fx/log"), std::string::npos) << url;
  // A second '@' would let the credentials change the host; there must be none.
  EXPECT_EQ(url.find('@', at + 1), std::string::npos);
}

}  // namespace
}  // namespace cindral::artifactsmanager
