// The report downloader against the stand-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/reportmanager/reportmanager.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "unit/submission/download_fixture.h"

namespace cindral::reportmanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using lumber::Level;

// Exactly two framework names match, in any letter case; longer names, bare names and the empty
// string do not.
TEST(ReportNamesTest, JUnitPathForTheRealDeviceFrameworksInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"android/espresso", true}, {"Android/Espresso", true}, {"IOS/XCUI", true},  {"ios/xcui", true},
      {"android/espresso2", false}, {"espresso", false},     {"ios/xcuitest", false}, {"", false},
  };
  for (const auto& [name, junit] : cases) EXPECT_EQ(IsJUnitFramework(name), junit) << name;
}

TEST(ReportNamesTest, TypesFromThePartialReports) {
  auto entry = [](std::string fw, std::string type) {
    models::PartialReportsOpts o;
    o.FrameWork = std::move(fw);
    o.Type = std::move(type);
    return o;
  };
  struct Case {
    models::PartialReportsArray reports;
    std::vector<std::string> want;
  };
  // An empty list gives no types. A single entry gives "default", whatever its fields. Several
  // entries give "framework-type" each, in order, so empty fields give "-".
  const Case cases[] = {
      {{}, {}},
      {{entry("testng", "html")}, {"default"}},
      {{entry("testng", "html"), entry("cucumber", "json")}, {"testng-html", "cucumber-json"}},
      {{entry("a", "x"), entry("", ""), entry("b", "y")}, {"a-x", "-", "b-y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportTypes(c.reports), c.want);
}

class ReportManagerTest : public testsupport::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // Ticks of 5 ms and a limit of 900 ms.
    httpclient::SetWaitScale(0.001);
    record_.JobID = "job-1";
    record_.Report = true;
    models::PartialReportsOpts only;
    only.FrameWork = "testng";
    only.Type = "html";
    record_.PartialReports = {only};
    // The job number 42 becomes the folder below reports where linked files are saved.
    svc_.Set("GET", tovald_ + "/v1.0/job/job-1/job-number", Reply(200, "42"));
  }
  void TearDown() override {
    httpclient::SetWaitScale(-1);
    DownloadTest::TearDown();
  }

  // Builds a fresh manager on each call, so table cases and repeated runs share no manager state.
  errs::error Run() {
    auto rm = NewReportManager(&cfg_, &log_);
    return rm->DownloadReport(core::Background(), job_, record_);
  }
  std::string ReportRoute() const { return logistics_ + "/v1.0/report/job-1/download"; }
  // The link begins with the {{base_url}} placeholder; the manager resolves it against the
  // service.
  static std::string LinkReply(const std::string& path) {
    return R"({"Status":"success","DATA":"{{base_url}})" + path + R"("})";
  }
  fs::path Reports() const { return dir_.path() / "reports"; }
};

TEST_F(ReportManagerTest, WaitsForProcessingThenSavesTheLinkedFile) {
  // The first 202 means the report is still processing, so the manager waits once; the second
  // reply carries the link.
  svc_.Set("GET", ReportRoute(), {Reply(202, "{}"), Reply(200, LinkReply("/reports/42/abc/html/index.html"))});
  svc_.Set("GET", "/reports/42/abc/html/index.html", Reply(200, "<html>ok</html>").Type("text/html"));

  auto err = Run();
  ASSERT_FALSE(err) << err.Text();
  // The link path /reports/42/... is saved under Reports() with its /reports prefix removed.
  EXPECT_EQ(testsupport::ReadFile(Reports() / "42" / "abc" / "html" / "index.html"), "<html>ok</html>");
  int waits = 0;
  for (const auto& [level, line] : log_.Lines()) waits += line == "Waiting for report processing to complete.";
  EXPECT_EQ(waits, 1);

  auto asked = svc_.RequestsTo("GET", ReportRoute());
  ASSERT_EQ(asked.size(), 2u);
  // A single partial report is asked for under the "default" type.
  EXPECT_EQ(asked[0].params.at("type"), "default");
  EXPECT_EQ(asked[0].BasicAuth(), std::make_pair(std::string("u"), std::string("k")));
  EXPECT_EQ(svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1/job-number")[0].BasicAuth().second, "k");
  auto fetched = svc_.RequestsTo("GET", "/reports/42/abc/html/index.html");
  ASSERT_EQ(fetched.size(), 1u);
  // The report route and the job-number route carry the account's basic auth, while the linked
  // file is fetched with no Authorization header.
  EXPECT_EQ(fetched[0].Header("Authorization"), "") << "a report link is fetched without the account";
}

TEST_F(ReportManagerTest, APassAsksEveryTypeAgainButFetchesOnlyMissingFiles) {
  models::PartialReportsOpts second;
  second.FrameWork = "cucumber";
  second.Type = "json";
  record_.PartialReports.push_back(second);
  // Shared and atomic because the handler is a copied lambda that runs on the service's side while
  // the test reads the count.
  auto asked = std::make_shared<std::atomic<int>>(0);
  svc_.Handle("GET", ReportRoute(), [asked](const fakeservice::RecordedRequest& r) {
    if (r.params.at("type") == "testng-html") return Reply(200, LinkReply("/reports/42/testng/index.html"));
    return ++*asked < 3 ? Reply(202, "{}") : Reply(200, LinkReply("/reports/42/cucumber/report.json"));
  });
  svc_.Set("GET", "/reports/*", Reply(200, "body"));

  ASSERT_FALSE(Run());
  // Trace: each pass asks both types. Cucumber answers 202 on the first two asks and a link on the
  // third, so three passes make 6 requests. The testng file already exists after the first pass,
  // so it is fetched once.
  EXPECT_EQ(svc_.RequestsTo("GET", ReportRoute()).size(), 6u);
  EXPECT_EQ(svc_.RequestsTo("GET", "/reports/42/testng/index.html").size(), 1u);
  EXPECT_TRUE(fs::exists(Reports() / "42" / "cucumber" / "report.json"));
}

TEST_F(ReportManagerTest, LastingProcessingEndsAtTheLimit) {
  // A 202 that never ends runs into the 900 ms limit set in SetUp.
  svc_.Set("GET", ReportRoute(), Reply(202, "{}").Forever());
  auto err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "timeout waiting for report");
  // 900 ms at 5 ms a pass, give or take the passes' own time.
  EXPECT_GT(svc_.RequestsTo("GET", ReportRoute()).size(), 20u);
}

TEST_F(ReportManagerTest, NoPartialReportsIsDoneWithoutARequest) {
  // With no partial reports the run succeeds without asking the report route.
  record_.PartialReports.clear();
  ASSERT_FALSE(Run());
  EXPECT_TRUE(svc_.RequestsTo("GET", ReportRoute()).empty());
}

TEST_F(ReportManagerTest, FailuresOfAPass) {
  struct Case {
    const char* name;
    Reply jobNumber;
    Reply report;
    std::string code;  // or the plain text
    std::string logged;
  };
  // A code starting with "ERR" is compared with errs::CodeOf; any other code is compared with the
  // whole error text. logged is a fragment expected in some log line, and an empty value means no
  // log check.
  const Case cases[] = {
      {"job number not a number", Reply(200, R"("42")"), Reply(200, "{}"), "ERR::RPT::POL",
       "Unable to parse job number response."},
      {"job number an error page", Reply(404, "not found"), Reply(200, "{}"), "ERR::RPT::POL", "ERR::JSON::UN_MAR"},
      {"job API down", Reply(503).Forever(), Reply(200, "{}"), "ERR:HTTP:HOST", ""},
      {"report reply not JSON", Reply(200, "42"), Reply(200, "<html>"), "ERR::RPT::POL",
       "Unable to parse download reports response."},
      {"report refused", Reply(200, "42"), Reply(400, R"({"status":"bad"})"), "report download failed",
       "Reports Response: {Status:bad Data:}"},
      {"linked file missing", Reply(200, "42"), Reply(200, LinkReply("/reports/42/gone/index.html")), "ERR::DWN::RPT",
       "Unable to download reports from generated links."},
  };
  // Verbose logging so the response texts appear in the log lines checked below.
  cfg_.Verbose = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes are set again for each case so no reply carries over from the previous row.
    svc_.Set("GET", tovald_ + "/v1.0/job/job-1/job-number", c.jobNumber);
    svc_.Set("GET", ReportRoute(), c.report);
    auto err = Run();
    ASSERT_TRUE(err);
    if (c.code.starts_with("ERR")) EXPECT_EQ(errs::CodeOf(err), c.code) << err.Text();
    else EXPECT_EQ(err.Text(), c.code);
    if (!c.logged.empty()) {
      bool found = false;
      for (const auto& [level, line] : log_.Lines()) found |= line.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.logged;
    }
  }
  // The missing file left nothing that later passes or runs would take as saved.
  EXPECT_FALSE(fs::exists(Reports() / "42" / "gone" / "index.html"));
  // The folder for the missing file exists but is empty, so no partial file is left to look like a
  // saved report.
  EXPECT_TRUE(fs::is_empty(Reports() / "42" / "gone"));
}

TEST_F(ReportManagerTest, LinksThatWouldLeaveTheReportFolder) {
  // Each link is refused before any fetch; ".." arrives escaped too.
  for (const char* path : {"/reports/42/../../escaped.html", "/reports/42/a//b.html", "/reports/42/%2E%2E/x.html",
                           "/reports/42/dir/"}) {
    SCOPED_TRACE(path);
    svc_.Set("GET", ReportRoute(), Reply(200, LinkReply(path)));
    // Nothing was written, so the download is not a success.
    auto err = Run();
    ASSERT_TRUE(err);
    EXPECT_EQ(errs::CodeOf(err), "ERR::DWN::RPT") << err.Text();
    EXPECT_NE(err.Text().find("1 of 1 report link(s) refused"), std::string::npos) << err.Text();
    EXPECT_TRUE(log_.Has(Level::kError, "leaves the report folder"));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.html"));
  EXPECT_FALSE(fs::exists(Reports() / "escaped.html"));
  // Four runs, each sending the job-number request and one report request, make 8; no link was
  // fetched.
  EXPECT_EQ(svc_.Requests().size(), 8u) << "only the job number and report requests were sent";
}

TEST_F(ReportManagerTest, ALinkWithoutAFilePathNamesTheLink) {
  // The link has a path with no file name and a query string.
  svc_.Set("GET", ReportRoute(), Reply(200, R"({"status":"ok","data":"{{base_url}}/reports/x?sig=secret"})"));
  auto err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::DWN::RPT");
  EXPECT_NE(err.Text().find(svc_.BaseURL() + "/reports/x"), std::string::npos) << err.Text();
  // The error names the link without its query, so the signature value never reaches the error
  // text.
  EXPECT_EQ(err.Text().find("secret"), std::string::npos);
}

TEST_F(ReportManagerTest, RealDeviceJobsGetTheJUnitFileWithTheAccountInTheLink) {
  record_.Framework.Name = "Android/Espresso";
  record_.JobID = "jid-7";
  record_.User = "me";
  // The key holds characters that URLs reserve, to show it is sent unchanged in basic auth.
  record_.Key = "k@y/:x%";
  const std::string route = "/mobile-automation/api/v1/framework/jobs/jid-7/report/";
  svc_.Set("GET", route, Reply(200, "<testsuite/>").Type("application/xml"));

  ASSERT_FALSE(Run());
  // The JUnit route bypasses the job number: the file goes to Reports()/jobID/report.xml.
  EXPECT_EQ(testsupport::ReadFile(Reports() / "jid-7" / "report.xml"), "<testsuite/>");
  auto seen = svc_.RequestsTo("GET", route);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("me"), std::string("k@y/:x%")));
  EXPECT_EQ(seen[0].params.at("encoder"), "false");
  EXPECT_TRUE(svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1/job-number").empty());
  // Neither the key nor the JUnit route appears in any log line.
  for (const auto& [level, line] : log_.Lines()) {
    EXPECT_EQ(line.find("k@y"), std::string::npos) << line;
    EXPECT_EQ(line.find("mobile-automation"), std::string::npos) << line;
  }

  // A refused download leaves no report.xml behind and does not show the key.
  fs::remove(Reports() / "jid-7" / "report.xml");
  svc_.Set("GET", route, Reply(403, "denied"));
  auto err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::DWN::RPT");
  // Not even the percent-encoded form of the key appears in the error.
  EXPECT_EQ(err.Text().find("k%40y"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(Reports() / "jid-7" / "report.xml"));
}

// Counts the replies that reached the manager.
class AnsweredClient : public httpclient::HTTPClient {
 public:
  // Wraps another client and forwards each request to it.
  explicit AnsweredClient(std::shared_ptr<httpclient::HTTPClient> inner) : inner_(std::move(inner)) {}
  // Counts only after the inner call returns, so the count means a reply or an error has reached
  // the manager.
  errs::Result<httpclient::Response> Do(const httpclient::Request& req) override {
    auto r = inner_->Do(req);
    ++answered;
    return r;
  }
  // Atomic because the run thread writes it while the test thread polls it.
  std::atomic<int> answered{0};

 private:
  std::shared_ptr<httpclient::HTTPClient> inner_;
};

// The run's end (a stop) cuts the wait: no report came, so that is the
// cancellation, never a success.
TEST_F(ReportManagerTest, TheRunsEndStopsTheWaitAsCancelled) {
  svc_.Set("GET", ReportRoute(), Reply(202, "{}").Forever());
  // A 5 s tick, so the cancel below always falls inside the first wait.
  httpclient::SetWaitScale(1);  // a tick of 5 s
  auto client = std::make_shared<AnsweredClient>(httpclient::GetRetriableClient(std::chrono::seconds(60)));
  auto rm = std::make_shared<ReportManager>(&cfg_, &log_, client);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Preset, so a run that never assigns a result shows up as this error.
  errs::error got = errs::New("DownloadReport did not return");
  {
    // The jthread joins at the end of the block, so got is read only after DownloadReport returns.
    std::jthread run([&, ctx = ctx] { got = rm->DownloadReport(ctx, job_, record_); });
    // The job number is read: from here the manager waits for its first tick.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return client->answered >= 1; }));
    cancel();
  }
  // With no report received, the stop ends the run as cancelled.
  EXPECT_TRUE(errs::Is(got, core::ErrCanceled)) << (got ? got.Text() : "no error");
  EXPECT_TRUE(svc_.RequestsTo("GET", ReportRoute()).empty()) << "the first pass waits a whole tick";
}

}  // namespace
}  // namespace cindral::reportmanager
