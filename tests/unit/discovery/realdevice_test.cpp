// What the real-device builders share: the app upload (its form, its replies, a
// retry that reads the file again), the wait for the app's network-capture
// patch, the path rule and the random pick.
#include <set>

#include "pkg/errs/errs.h"
#include "pkg/frameworks/realdevice/realdevice.h"
#include "unit/discovery/realdevice_fixture.h"

namespace cindral::testing {
namespace {

using fakeservice::Reply;
using lumber::Level;

// Each upload goes through a new builder made from the fixture's settings, job record and captured
// log, so changes made through Args() before a call are what that upload reads.
class UploadPayloadTest : public RealDeviceFixture {
 protected:
  // Posts the file at path to the fake service's upload route with the given type. The default
  // "appium" is used where the form's type part is not checked.
  errs::Result<std::string> Upload(const std::string& path, const std::string& type = "appium") {
    realdevice::RealDeviceBuilder rd{&cfg_, &job_, &log_};
    return rd.UploadPayload(core::Background(), path, svc_.BaseURL() + kUploadRoute, type);
  }
  std::string AppPath() const { return (target_.path() / "apps" / "app.apk").string(); }
};

// The form must carry exactly these parts, in this order, because the whole vector is compared.
// Each expected part lists its name, text value, file name and byte length. With no app name the
// name part is "cindral" (7 bytes), and with no custom id there is no custom_id part at all.
TEST_F(UploadPayloadTest, FormPartsNameTheFileAndTheJobsOptions) {
  struct Row {
    const char* name;
    std::string app_name, custom_id;
    std::vector<fakeservice::FormPart> want;
  };
  // The appFile part's length is the fixture file's: "apk-bytes-0123456789" is 20 bytes.
  const std::size_t size = std::string(kAppBytes).size();
  const Row rows[] = {
      {"defaults", "", "",
       {{"appFile", "", "app.apk", size}, {"name", "cindral", "", 7}, {"type", "espresso-android", "", 16}}},
      {"the job's app name and custom id", "Shop", "build-7",
       {{"appFile", "", "app.apk", size},
        {"name", "Shop", "", 4},
        {"type", "espresso-android", "", 16},
        {"custom_id", "build-7", "", 7}}},
  };
  svc_.Set("POST", kUploadRoute, Reply(200, R"({"app_id":"42"})"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the log lets each row's RequestsTo see only that row's single upload.
    svc_.ClearLog();
    // Both fields are set on every row, so the second row's values replace the first row's empty
    // ones and nothing carries over.
    Args().AppName = row.app_name;
    Args().CustomID = row.custom_id;
    auto id = Upload(AppPath(), "espresso-android");
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, "mv://42");
    auto seen = svc_.RequestsTo("POST", kUploadRoute);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].MultipartParts(), row.want);
    EXPECT_TRUE(seen[0].Header("Content-Type").starts_with("multipart/form-data; boundary=")) << seen[0].Header("Content-Type");
    // The credentials are the job record's User and Key set in the fixture, not anything from the
    // settings.
    EXPECT_EQ(seen[0].BasicAuth(), (std::pair<std::string, std::string>{"job-user", "job-key"}));
  }
}

TEST_F(UploadPayloadTest, RepliesGiveTheIdOrAnError) {
  struct Row {
    const char* name;
    Reply reply;
    std::string want_id;    // "" when an error is expected
    std::string want_text;  // the error's text
    std::string want_log = "";
  };
  // The table pins these rules. A key in capitals ("APP_ID") is read, and an id that already has
  // the prefix is not prefixed twice. A message fails the upload even under 200 and even beside an
  // id. A 502 that never ends gives up after 5 attempts. An empty want_log leaves the log
  // unchecked.
  const Row rows[] = {
      {"bare id gets the prefix", Reply(200, R"({"app_id":"123"})"), "mv://123", ""},
      {"prefixed id stays", Reply(201, R"({"APP_ID":"mv://9"})"), "mv://9", ""},
      {"message on success", Reply(200, R"({"message":"bad"})"), "", "error uploading payload: Error - bad"},
      {"message beside an id", Reply(200, R"({"app_id":"1","message":"bad"})"), "",
       "error uploading payload: Error - bad"},
      {"refusal without message", Reply(401, "{}"), "", "error uploading payload: status 401",
       "Failed uploading, err: error uploading payload: status 401"},
      {"refusal with message", Reply(403, R"({"message":"quota"})"), "",
       "error uploading payload: status 403 - Error - quota"},
      {"refusal that is no JSON", Reply(404, "<html>").Type("text/html"), "", "error uploading payload: status 404"},
      {"success without an id", Reply(200, R"({"app_id":""})"), "",
       "error uploading payload: the reply carries no app id"},
      {"success that is no JSON", Reply(200, "<html>").Type("text/html"), "", "invalid character",
       "Error unmarshalling response body, err: "},
      {"id of the wrong type", Reply(200, R"({"app_id":7})"), "", "json: cannot unmarshal number",
       "Error unmarshalling response body, err: "},
      {"a lasting server error", Reply(502).Forever(), "", "giving up after 5 attempt(s)", "Failed uploading, err: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.Set("POST", kUploadRoute, row.reply);
    auto id = Upload(AppPath());
    if (!row.want_id.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(*id, row.want_id);
      continue;
    }
    ASSERT_FALSE(id) << *id;
    // This is a substring match, so want_text can be a fragment such as the JSON reader's "invalid
    // character".
    EXPECT_NE(id.error().Text().find(row.want_text), std::string::npos) << id.error().Text();
    if (!row.want_log.empty()) {
      EXPECT_TRUE(log_.Has(Level::kError, row.want_log)) << row.want_log;
    }
  }
}

// The file is 3 * 1024 * 1024 + 17 = 3,145,745 bytes.
TEST_F(UploadPayloadTest, EveryAttemptSendsTheWholeFileAgain) {
  std::string big(3 * 1024 * 1024 + 17, 'x');
  WriteTargetFile("apps/big.apk", big);
  // Two 503 replies come before the 200, so the upload takes three attempts and three requests
  // reach the service.
  svc_.Set("POST", kUploadRoute, {Reply(503).Repeat(2), Reply(200, R"({"app_id":"7"})")});
  auto id = Upload((target_.path() / "apps" / "big.apk").string());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "mv://7");
  auto seen = svc_.RequestsTo("POST", kUploadRoute);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    ASSERT_FALSE(r.MultipartParts().empty());
    // Each attempt's appFile part must be the full 3,145,745 bytes, not what is left of a body an
    // earlier attempt already sent.
    EXPECT_EQ(r.MultipartParts()[0].size, big.size());
  }
}

// An empty want_text matches any error text, since find("") returns 0. The no-address row
// therefore checks only its log line.
TEST_F(UploadPayloadTest, LocalFailuresSendNothing) {
  struct Row {
    const char* name;
    std::string path, url;
    std::string want_text;
    std::string want_log;  // "" when the failure is not logged
  };
  const std::string missing = (target_.path() / "apps" / "gone.apk").string();
  const Row rows[] = {
      {"missing file", missing, svc_.BaseURL() + kUploadRoute, "open " + missing + ": no such file or directory", ""},
      {"a folder", target_.str(), svc_.BaseURL() + kUploadRoute, "read " + target_.str() + ": is a directory",
       "Failed creating form file, err: read "},
      {"no address", AppPath(), "/app/upload/realDevice", "", "Failed creating http request, err: "},
  };
  // One builder and one log serve all rows, so the line count below covers the whole table.
  realdevice::RealDeviceBuilder rd{&cfg_, &job_, &log_};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto id = rd.UploadPayload(core::Background(), row.path, row.url, "appium");
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().Text().find(row.want_text), std::string::npos) << id.error().Text();
    if (!row.want_log.empty()) {
      EXPECT_TRUE(log_.Has(Level::kError, row.want_log));
    }
  }
  // The two lines come from the folder row and the no-address row.
  EXPECT_EQ(log_.Lines().size(), 2u) << "the missing file is returned without a log line";
  // None of the failures gets as far as sending a request.
  EXPECT_TRUE(svc_.Requests().empty());
}

class PatchWaitTest : public RealDeviceFixture {
 protected:
  errs::error Check(const core::Context& ctx = core::Background()) {
    return realdevice::CheckAppUpdate(ctx, "mv://123", &cfg_, job_, &log_, nullptr);
  }
};

// The first reply is pending and the second succeeds with a link. The wait should end without
// error after exactly two requests, each tick taking milliseconds under the fixture's scale.
TEST_F(PatchWaitTest, PatchedAppEndsTheWait) {
  svc_.Set("POST", kPatchRoute,
           {Reply(200, R"({"status":"pending","data":{"patched_url":""}})"),
            Reply(200, R"({"status":"Success","data":{"patched_url":"https://x/app.apk","network_ready":true}})")});
  EXPECT_FALSE(Check());
  auto seen = svc_.RequestsTo("POST", kPatchRoute);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"appId":"123","networkLogsEnabled":true})");
  EXPECT_EQ(seen[0].BasicAuth(), (std::pair<std::string, std::string>{"job-user", "job-key"}));
  EXPECT_TRUE(log_.Has(Level::kDebug, "App patched successfully for network logs"));
}

TEST_F(PatchWaitTest, FailuresEndTheWait) {
  struct Row {
    const char* name;
    Reply reply;
    std::string want_text;
    std::string want_log;
  };
  // A refusal is logged with its status, error, body and URL. A reply that is not JSON, or whose
  // data has the wrong type, is logged as an unmarshal failure.
  const Row rows[] = {
      {"refused", Reply(403, R"({"error":"no"})").Forever(), "non-20x status code 403",
       "Failed to check app update, status code: 403, error: non-20x status code 403, response: {\"error\":\"no\"}, url: "},
      {"no JSON", Reply(200, "<html>").Type("text/html"), "invalid character",
       "Failed to unmarshal response from mobile host, error: "},
      {"data of the wrong type", Reply(200, R"({"status":"success","data":"x"})"), "json: cannot unmarshal",
       "Failed to unmarshal response from mobile host, error: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.Set("POST", kPatchRoute, row.reply);
    errs::error err = Check();
    // Each of these ends the wait with an error rather than another poll.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(row.want_text), std::string::npos) << err.Text();
    EXPECT_TRUE(log_.Has(Level::kError, row.want_log)) << row.want_log;
  }
}

TEST_F(PatchWaitTest, SuccessWithoutALinkIsNoSuccess) {
  // Ticks at once, the limit unscaled: only the replies end the wait.
  httpclient::SetSleeper([](const core::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); });
  httpclient::SetWaitScale(1);
  const Reply capitals(200, R"({"status":"SUCCESS","data":{"patched_url":""}})");
  // A success status with an empty patched_url counts as no success, whether the status is written
  // "Success" or "SUCCESS".
  svc_.Set("POST", kPatchRoute,
           {Reply(capitals).Repeat(3), Reply(200, R"({"status":"SUCCESS","data":{"patched_url":"https://x"}})")});
  EXPECT_FALSE(Check());
  // Three replies with an empty link and one with a link give four requests.
  EXPECT_EQ(svc_.RequestsTo("POST", kPatchRoute).size(), 4u);

  // With real (scaled) ticks the wait runs out after 300 s, here 300 ms.
  httpclient::SetSleeper(nullptr);
  httpclient::SetWaitScale(0.001);
  // Every reply carries an empty link, so only the time limit ends this wait, with the plain "app
  // update failed".
  svc_.Set("POST", kPatchRoute, Reply(capitals).Forever());
  errs::error err = Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "app update failed");
}

TEST_F(PatchWaitTest, EndOfTheRunStopsTheWait) {
  svc_.Set("POST", kPatchRoute, Reply(200, R"({"status":"pending"})").Forever());
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The context is cancelled before Check runs, so the abort is seen before any request goes out.
  cancel();
  errs::error err = Check(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "app update check aborted by user");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST(RealDeviceHelpersTest, AbsolutePathsStayUnderTheBase) {
  struct Row {
    std::string path, want;
  };
  const Row rows[] = {
      {"apps/app.apk", "/t/base/apps/app.apk"},
      {"/t/base/apps/app.apk", "/t/base/apps/app.apk"},
      // A byte prefix, not a folder boundary.
      {"/t/basement/app.apk", "/t/basement/app.apk"},
      {"/elsewhere/app.apk", "/t/base/elsewhere/app.apk"},
      {"./apps/../apps//app.apk", "/t/base/apps/app.apk"},
      {"", "/t/base"},
  };
  // A relative path is joined to the base. An absolute path that starts with the base's bytes is
  // kept as it is. Any other absolute path is put under the base. Dot segments and doubled slashes
  // are cleaned, and an empty path gives the base itself.
  for (const auto& row : rows) EXPECT_EQ(realdevice::getAbsolutePath(row.path, "/t/base"), row.want) << row.path;
}

TEST(RealDeviceHelpersTest, RandomElementPicksFromTheList) {
  // An empty list gives an empty string with found set to false.
  EXPECT_EQ(realdevice::RandomElement(std::vector<std::string>{}), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(realdevice::RandomElement(std::vector<std::string>{"only"}), (std::pair<std::string, bool>{"only", true}));
  const std::vector<std::string> devices = {"a", "b", "c"};
  std::set<std::string> seen;
  // If picks were uniform, the chance that 200 draws miss one of three is about 3 * (2/3)^200,
  // roughly 1.8e-35.
  for (int i = 0; i < 200; ++i) {
    auto [pick, found] = realdevice::RandomElement(devices);
    ASSERT_TRUE(found);
    seen.insert(pick);
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace cindral::testing
