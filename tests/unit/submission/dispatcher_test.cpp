// Dispatch against the stand-in: the body, and every kind of refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/dispatchermanager/dispatchermanager.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "support/temp_dir.h"

namespace cindral::dispatchermanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

// Each test builds a new manager from cfg_ and log_, so the account, target directory and job
// record below reach every dispatch.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "k";
    cfg_.TargetDirectory = dir_.str();
    // Dropping the fake service's base URL from the table entry leaves the path the POST arrives
    // at.
    route_ = global::Lookup(global::DispatcherBaseURL(), "prod").substr(svc_.BaseURL().size()) + "/api/dispatcher";
    // The dispatcher reads this job file from the target directory; its content "version: 0.2\n"
    // is 13 bytes, which becomes fileSize in the body.
    std::ofstream(dir_.path() / ".updatedcindral.yaml") << "version: 0.2\n";
    job_.JobID = "J1";
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  testsupport::TempDir dir_;
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
  std::string route_;
  models::BriselYamlConfig job_;
};

TEST_F(DispatcherTest, BodyAndReplies) {
  struct Case {
    const char* name;
    Reply reply;
    const char* code;
    const char* text;  // the whole error text; "" for success
  };
  // 401 and 403 give uncoded text errors, 403 with a non-string reason falling back to a fixed
  // message; other failing statuses carry the status and body; a 200 that does not decode gives
  // ERR::JOB::DIS, and a 200 with a reason gives ERR::DIS::RESP.
  const Case cases[] = {
      {"success", Reply(200, "{}"), "", ""},
      {"success without error text", Reply(200, R"({"error":""})"), "", ""},
      {"401 with a reason", Reply(401, R"({"error":"bad key"})"), "", "authentication failed: bad key"},
      {"401 without JSON", Reply(401, "nope").Type("text/plain"), "",
       "authentication failed: Invalid username or access key. Please verify your credentials"},
      {"403 with a number", Reply(403, R"({"error":7})"), "",
       "access denied: You do not have the required permissions to trigger this job."},
      {"403 with a reason", Reply(403, R"({"error":"not yours"})"), "", "not yours"},
      {"404 plain text", Reply(404, "no such route").Type("text/plain"), "",
       "unable to dispatch job (Status=404): no such route"},
      {"501 with a reason", Reply(501, R"({"error":"later"})"), "", "unable to dispatch job (Status=501): later"},
      {"200 with an empty body", Reply(200, ""), "ERR::JOB::DIS", nullptr},
      {"200 whose error is a number", Reply(200, R"({"error":1})"), "ERR::JOB::DIS", nullptr},
      {"200 with a refusal", Reply(200, R"({"error":"queue full"})"), "ERR::DIS::RESP", nullptr},
  };
  for (const auto& c : cases) {
    svc_.Set("POST", route_, c.reply);
    auto err = NewDispatcherManager(&cfg_, &log_)->DispatchJob(core::Background(), job_, "blob-1");
    // An empty text marks success, while a null text means only the code is checked; substituting
    // "x" keeps a null from being read as success.
    if (std::string(c.text ? c.text : "x").empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(errs::CodeOf(err), c.code) << c.name;
    if (c.text) {
      EXPECT_EQ(err.Text(), c.text) << c.name;
    }
  }
  auto seen = svc_.RequestsTo("POST", route_);
  ASSERT_FALSE(seen.empty());
  // Every case sends the same body, so the first request stands for all: fileName is JobID plus
  // ".yaml" and payloadFileName is the blob name passed in.
  EXPECT_EQ(seen[0].body, R"({"fileName":"J1.yaml","fileSize":13,"payloadFileName":"blob-1"})");
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("k")));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST_F(DispatcherTest, DecodingErrorIsKeptAsTheCause) {
  svc_.Set("POST", route_, Reply(200, "not json").Type("text/plain"));
  auto err = NewDispatcherManager(&cfg_, &log_)->DispatchJob(core::Background(), job_, "b");
  const auto* coded = errs::AsErr(err);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code, "ERR::JOB::DIS");
  // The decoding failure stays reachable as OrigErr under the coded error.
  EXPECT_TRUE(coded->OrigErr);
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Unable to unmarshal."));
}

TEST_F(DispatcherTest, NoRetriesAndMissingJobFile) {
  svc_.Set("POST", route_, Reply(503).Forever());
  auto err = NewDispatcherManager(&cfg_, &log_)->DispatchJob(core::Background(), job_, "b");
  EXPECT_EQ(errs::CodeOf(err), "ERR:HTTP:HOST");
  EXPECT_NE(err.Text().find("DISPATCHER_HOST"), std::string::npos);
  // Unlike other callers, dispatch makes exactly one attempt against a service that always answers
  // 503.
  EXPECT_EQ(svc_.RequestsTo("POST", route_).size(), 1u);
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Dispatcher request failed (URL="));

  // Without the job file the call fails with the file error before any request is sent.
  fs::remove(dir_.path() / ".updatedcindral.yaml");
  svc_.ClearLog();
  err = NewDispatcherManager(&cfg_, &log_)->DispatchJob(core::Background(), job_, "b");
  EXPECT_EQ(errs::CodeOf(err), "ERR::OS::FILE");
  EXPECT_TRUE(svc_.Requests().empty());

  std::ofstream(dir_.path() / ".updatedcindral.yaml") << "x";
  // An entry that is not a valid address fails before any request; this writes straight into the
  // prod entry of the table.
  global::DispatcherBaseURL()["prod"] = "http://bad host";
  err = NewDispatcherManager(&cfg_, &log_)->DispatchJob(core::Background(), job_, "b");
  EXPECT_TRUE(err);
  EXPECT_TRUE(svc_.Requests().empty());
}

}  // namespace
}  // namespace cindral::dispatchermanager
