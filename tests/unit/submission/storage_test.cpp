// Signed-link uploads: the kinds, the copy tool's argument vector and
// fallback, cancellation, and links kept out of error texts and logs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/storage/blob_upload.h"
#include "pkg/storage/storage.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::storage {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using fakeservice::Reply;
using testsupport::ScopedEnv;
using namespace std::chrono_literals;

TEST(StorageKinds, ChoiceRuleAndClientKinds) {
  struct Case {
    const char* link;
    const char* type;
    const char* want;
  };
  // A googleapis host gives GCP even when the type says "S3", and the type "aws" maps to "S3". A
  // minio host with no type gives S3, and an unknown host with no type falls to AZURE.
  const Case cases[] = {
      {"https://acct.blob.core.windows.net/c/b?sig=x", "aws", "S3"},
      {"https://bucket.s3.amazonaws.com/b", "GCP", "GCP"},
      {"https://minio.local/b", "", "S3"},
      {"https://storage.googleapis.com/b", "S3", "GCP"},
      {"https://unknown/b", "", "AZURE"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::StorageKindFor(c.link, c.type), c.want) << c.link << " " << c.type;

  config::Config cfg;
  fakeservice::CaptureLogger log;
  // Lower-case "s3" and "gcp" give the S3 and GCP clients, while "AWS" and "AZURE" both give the
  // Azure client.
  EXPECT_TRUE(dynamic_cast<AwsS3Storage*>(NewStorageClient("s3", &log, cfg, nullptr).get()));
  EXPECT_TRUE(dynamic_cast<GCPStorage*>(NewStorageClient("gcp", &log, cfg, nullptr).get()));
  EXPECT_TRUE(dynamic_cast<AzBlobStorage*>(NewStorageClient("AWS", &log, cfg, nullptr).get()));
  EXPECT_TRUE(dynamic_cast<AzBlobStorage*>(NewStorageClient("AZURE", &log, cfg, nullptr).get()));
}

TEST(StorageKinds, FinalStatusOfTheCopyTool) {
  // Only Cancelled and Failed are returned as a failure status; CompletedWithErrors gives an empty
  // string.
  EXPECT_EQ(azCopyFailureStatus("x\nFinal Job Status: Cancelled\n"), "Cancelled");
  EXPECT_EQ(azCopyFailureStatus("Final Job Status: Failed"), "Failed");
  EXPECT_EQ(azCopyFailureStatus("Final Job Status: CompletedWithErrors"), "");
  // The logged form drops the user info, query and fragment; ScrubLink swaps the full link in a
  // text for that form.
  EXPECT_EQ(LinkForLog("https://u:p@h.net/c/b?sv=1&sig=abc#f"), "https://h.net/c/b");
  EXPECT_EQ(ScrubLink("PUT \"https://h/b?sig=abc\": refused", "https://h/b?sig=abc"), "PUT \"https://h/b\": refused");
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.TargetDirectory = dir_.str();
    source_ = (dir_.path() / "payload.zip").string();
    // 300000 bytes, which the block upload test cuts into three blocks of 100000.
    std::ofstream(source_, std::ios::binary) << std::string(300000, 'p');
    saved_sdk_ = global::UseAzureSDK;
  }
  void TearDown() override {
    global::UseAzureSDK = saved_sdk_;
    // The seam is ended here explicitly, before the service it points at is destroyed.
    seam_.reset();
  }
  std::string Link(const std::string& name, const std::string& sig = "secret") {
    return svc_.BaseURL() + "/blob/" + name + "?sv=1&sig=" + sig;
  }
  std::unique_ptr<core::Storage> Client(const char* kind) { return NewStorageClient(kind, &log_, cfg_, nullptr); }
  void ServeCopyTool() {
    // Serves the fixture script at the route of the prod tool download link, so the client
    // installs and runs it.
    std::string route = global::PlatformLink(global::AzcopyBinaryDownloadLink(), "prod").substr(svc_.BaseURL().size());
    svc_.Set("GET", route, Reply(200, ReadFile(fs::path(CINDRAL_FIXTURES) / "submission" / "fake-azcopy.sh"))
                               .Type("application/octet-stream"));
  }
  bool LogsMention(const std::string& text) {
    for (const auto& [level, line] : log_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  testsupport::TempDir dir_;
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
  std::string source_;
  bool saved_sdk_ = false;
};

TEST_F(StorageTest, CopyToolGetsTheLinkAsOneArgument) {
  global::UseAzureSDK = false;
  ServeCopyTool();
  const fs::path args = dir_.path() / "args.txt";
  ScopedEnv record("FAKE_AZCOPY_ARGS", args.string());
  ScopedEnv status("FAKE_AZCOPY_STATUS", "Completed");
  // The signature holds a quote, $(...) and backticks, to show whether anything passes the link
  // through a shell.
  const std::string link = Link("code", "it's$(touch${IFS}pwned)`touch${IFS}pwned`");
  ASSERT_FALSE(Client("AZURE")->Upload(core::Background(), source_, link));
  // The recorded arguments hold the link whole on one line between the source and the two flags,
  // and no pwned file appears.
  EXPECT_EQ(ReadFile(args), "copy\n" + source_ + "\n" + link + "\n--log-level=NONE\n--skip-version-check\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  // svc_ holds no blob, so the client's own block upload never ran.
  EXPECT_FALSE(svc_.Blob("/blob/code"));  // the tool stored it, not us
  EXPECT_TRUE(log_.Has(lumber::Level::kInfo, "File: " + source_ + " upload completed in "));
  // Nothing from the signature may reach the logs.
  EXPECT_FALSE(LogsMention("touch"));
}

TEST_F(StorageTest, CopyToolFailureFallsBackToTheBlockUpload) {
  global::UseAzureSDK = false;
  ServeCopyTool();
  // Both terminal statuses force the block upload, which stores the whole payload in svc_.
  for (const char* status : {"Failed", "Cancelled"}) {
    ScopedEnv env("FAKE_AZCOPY_STATUS", status);
    const std::string name = std::string("fallback-") + status;
    ASSERT_FALSE(Client("AZURE")->Upload(core::Background(), source_, Link(name))) << status;
    EXPECT_EQ(svc_.Blob("/blob/" + name), ReadFile(source_)) << status;
    EXPECT_TRUE(log_.Has(lumber::Level::kDebug,
                         std::string("Azcopy reported terminal status ") + status + ", forcing fallback upload path"));
  }
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "Dependency failed with error azcopy job completed with terminal status"));
  EXPECT_FALSE(LogsMention("sig=secret"));
}

// A copy tool whose download breaks off once is fetched again and used.
TEST_F(StorageTest, CopyToolCutMidDownloadOnceStillInstalls) {
  global::UseAzureSDK = false;
  std::string route = global::PlatformLink(global::AzcopyBinaryDownloadLink(), "prod").substr(svc_.BaseURL().size());
  const std::string tool = ReadFile(fs::path(CINDRAL_FIXTURES) / "submission" / "fake-azcopy.sh");
  // The first download is cut after 20 bytes; the second reply carries the whole tool.
  svc_.Set("GET", route, {Reply(200, tool).Type("application/octet-stream").Truncate(20), Reply(200, tool)});
  const fs::path args = dir_.path() / "args.txt";
  ScopedEnv record("FAKE_AZCOPY_ARGS", args.string());
  ASSERT_FALSE(Client("AZURE")->Upload(core::Background(), source_, Link("code")));
  // Exactly two downloads, then the tool runs, so no fallback upload is needed.
  EXPECT_EQ(svc_.RequestsTo("GET", route).size(), 2u);
  EXPECT_TRUE(ReadFile(args).starts_with("copy\n")) << "the tool ran";
  EXPECT_FALSE(svc_.Blob("/blob/code")) << "no fallback upload was needed";
}

TEST_F(StorageTest, CancelledCopyRunIsNotASuccess) {
  global::UseAzureSDK = false;
  ServeCopyTool();
  // The tool sleeps 30s and the context is cancelled after 1.5s; the 20s bound shows the run was
  // stopped rather than waited out.
  ScopedEnv env("FAKE_AZCOPY_SLEEP", "30");
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(1500ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = Client("AZURE")->Upload(ctx, source_, Link("cancelled"));
  // Cancellation must come back as ErrCanceled, with nothing stored and no completion logged.
  EXPECT_TRUE(errs::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(svc_.Blob("/blob/cancelled"));
  EXPECT_FALSE(log_.Has(lumber::Level::kInfo, "upload completed"));
}

TEST_F(StorageTest, UploadsEndWithTheRunContext) {
  global::UseAzureSDK = true;
  // The PUT never answers, so for each client kind only cancelling the context can end the upload.
  svc_.Set("PUT", "/blob/held", Reply().Hang());
  for (const char* kind : {"AZURE", "GCP", "S3"}) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    std::jthread stopper([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto err = Client(kind)->Upload(ctx, source_, Link("held"));
    EXPECT_TRUE(errs::Is(err, core::ErrCanceled)) << kind << ": " << err.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << kind;
  }
}

TEST_F(StorageTest, FailuresKeepTheSignatureOut) {
  global::UseAzureSDK = true;
  // Nothing listens on port 1.
  const std::string dead = "http://127.0.0.1:1/blob/x?sv=1&sig=secret";
  for (const char* kind : {"AZURE", "GCP", "S3"}) {
    auto err = Client(kind)->Upload(core::Background(), source_, dead);
    ASSERT_TRUE(err) << kind;
    EXPECT_EQ(err.Text().find("sig=secret"), std::string::npos) << kind << ": " << err.Text();
  }
  auto bad = Client("AZURE")->Upload(core::Background(), source_, "not a link?sig=secret");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Text().find("error uploading file to Azure Blob Storage: "), std::string::npos) << bad.Text();
  EXPECT_EQ(bad.Text().find("sig=secret"), std::string::npos) << bad.Text();

  // A missing source fails with ERR::JOB::UPL before any request reaches svc_.
  auto missing = Client("S3")->Upload(core::Background(), (dir_.path() / "none.zip").string(), Link("m"));
  EXPECT_EQ(errs::CodeOf(missing), "ERR::JOB::UPL");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(StorageTest, BlockUploadRetriesOnceAndReportsProgress) {
  // The first PUT answers 503 and the next 201.
  svc_.Set("PUT", "/blob/flaky", {Reply(503), Reply(201)});
  BlockUploadOptions opt;
  opt.block_size = 100000;
  std::vector<std::int64_t> seen;
  opt.progress = [&](std::int64_t sent, std::int64_t total) {
    EXPECT_EQ(total, 300000);
    seen.push_back(sent);
  };
  // The first block's first try fails; the second try and the rest succeed.
  ASSERT_FALSE(UploadBlockBlob(core::Background(), source_, 300000, Link("flaky"), opt));
  // Three 100000-byte blocks and one retry make five PUT requests in all; progress is reported
  // three times, ending at 300000.
  EXPECT_EQ(svc_.RequestsTo("PUT", "/blob/flaky").size(), 5u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), 300000);

  // An endless 503 fails the upload, and the error names the status.
  svc_.Set("PUT", "/blob/down", Reply(503).Forever());
  auto err = UploadBlockBlob(core::Background(), source_, 300000, Link("down"), opt);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("status 503"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace cindral::storage
