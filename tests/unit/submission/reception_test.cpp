// Job creation at the reception service: the request body, the reply's rules,
// and the uploads that follow, against the stand-in's blob store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/receptionmanager/receptionmanager.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::receptionmanager {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using fakeservice::Reply;
using testsupport::ScopedEnv;

// The value has UUID form, so it passes the reply's UUID check. It also names the masked copy of
// the job file in the raw-file test.
constexpr const char* kJobID = "6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";

// The file is written in binary mode and any earlier content is replaced, so the bytes on disk are
// exactly data.
void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// REPO_NAME and TRIGGER_BY fill the first two members of every request, which is why each case's
// expected text starts with head.
TEST(ReceptionRequest, MembersAndRules) {
  ScopedEnv repo("REPO_NAME", "shop");
  ScopedEnv by("TRIGGER_BY", "CX-CLI");
  struct Case {
    const char* name;
    std::function<void(models::BriselYamlConfig&)> setup;
    const char* want;
  };
  // test_type and trigger_source are empty strings because the record leaves them unset.
  const std::string head = R"({"repo_name":"shop","trigger_by":"CX-CLI","test_type":"","trigger_source":"",)";
  const Case cases[] = {
      {"bare record: empty project, no differential member, null configPath, no tag",
       [](auto&) {},
       R"("jobID":"","performance":false,"project":{"id":"","name":"","type":""},)"
       R"("storageConfig":{"region":"","enabled":false,"name":"","platform":""},"configPath":null})"},
      {"job id without a mode is not sent",
       [](auto& c) { c.JobID = "j-1"; },
       R"("jobID":"","performance":false,"project":{"id":"","name":"","type":""},)"
       R"("storageConfig":{"region":"","enabled":false,"name":"","platform":""},"configPath":null})"},
      {"job id with quick-run mode, performance section, differential without ttl",
       [](auto& c) {
         c.JobID = "j-1";
         c.QuickRunMode = true;
         c.Performance.emplace();
         c.DifferentialUpload = models::DifferentialUpload{true, std::nullopt, false};
         c.Project = {"p1", "Shop", "web"};
       },
       R"("jobID":"j-1","performance":true,"project":{"id":"p1","name":"Shop","type":"web"},)"
       R"("differentialUpload":{"enabled":true,"ttlHours":null,"forcedDisabled":false},)"
       R"("storageConfig":{"region":"","enabled":false,"name":"","platform":""},"configPath":null})"},
      {"configuration paths: last element of each, either slash, entries without one skipped",
       [](auto& c) {
         // Three entries, with the middle one left without a path. Only the last path element of
         // each entry is sent, split at / or at \, so the result is ["a.json","c.json"].
         c.PartialReports.resize(3);
         c.PartialReports[0].ConfigPath = "reports/a.json";
         c.PartialReports[2].ConfigPath = "b\\c.json";
       },
       R"("jobID":"","performance":false,"project":{"id":"","name":"","type":""},)"
       R"("storageConfig":{"region":"","enabled":false,"name":"","platform":""},"configPath":["a.json","c.json"]})"},
      {"own tag wins over the accessibility tag",
       [](auto& c) {
         c.WhiteLabelProductTag = "brand";
         c.AccessibilityJob = true;
       },
       R"("jobID":"","performance":false,"project":{"id":"","name":"","type":""},)"
       R"("storageConfig":{"region":"","enabled":false,"name":"","platform":""},"configPath":null,)"
       R"("white_label_product_tag":"brand"})"},
      {"accessibility job without a tag",
       [](auto& c) { c.AccessibilityJob = true; },
       R"("jobID":"","performance":false,"project":{"id":"","name":"","type":""},)"
       R"("storageConfig":{"region":"","enabled":false,"name":"","platform":""},"configPath":null,)"
       R"("white_label_product_tag":"accessibility-scheduling"})"},
  };
  for (const auto& c : cases) {
    models::BriselYamlConfig cfg;
    c.setup(cfg);
    auto got = ReceptionRequestJSON(cfg);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, head + c.want) << c.name;
  }
}

// config_file as a single string becomes a one-entry ReportConfig, and JOBID matches despite its
// letter case. A wrong member type, an empty body or a top-level array is refused.
TEST(ReceptionReply, DecodingRules) {
  auto one = DecodeReceptionResponse(R"({"config_file":"https://s/a","JOBID":"x","differentialUpload":true,)"
                                     R"("projectDetails":{"name":"P","basePath":"b","digestPath":"d","digestSASURL":"u"}})");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->ReportConfig, models::ReportConfigArray{"https://s/a"});
  EXPECT_EQ(one->JobID, "x");
  EXPECT_TRUE(one->DifferentialUpload);
  EXPECT_EQ(one->ProjectDetails.GetDigestSASUrl(), "u");
  EXPECT_FALSE(DecodeReceptionResponse(R"({"config_file":7})"));
  EXPECT_FALSE(DecodeReceptionResponse(R"({"code":7})"));
  EXPECT_FALSE(DecodeReceptionResponse(""));
  EXPECT_FALSE(DecodeReceptionResponse("[]"));
  // Parts nested past the record bound are refused before they are decoded.
  auto deep = DecodeReceptionResponse(R"({"projectDetails":{"x":)" + std::string(100000, '[') +
                                      std::string(100000, ']') + "}}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "json: value nested too deeply");
}

class ReceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "secret-key";
    cfg_.TargetDirectory = dir_.str();
    // init_ keeps only the path part of the reception entry, since the seam puts the service's
    // address first.
    init_ = global::Lookup(global::ReceptionBaseURL(), "prod").substr(svc_.BaseURL().size()) + "/api/init";
    // UseAzureSDK is global, so its value is saved here and restored in TearDown. Without that,
    // the setting would carry into other tests.
    saved_sdk_ = global::UseAzureSDK;
    global::UseAzureSDK = true;  // the block upload; the copy tool has its own test
  }
  void TearDown() override {
    global::UseAzureSDK = saved_sdk_;
    seam_.reset();
  }
  std::shared_ptr<core::ReceptionManager> Manager() { return NewReceptionManager(&cfg_, &log_, nullptr); }
  // Every upload target points at the service's blob store. The sig parameter is checked later to
  // travel unchanged on each block PUT.
  std::string Link(const std::string& name) { return svc_.BaseURL() + "/blob/" + name + "?sv=1&sig=secret"; }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  testsupport::TempDir dir_;
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
  std::string init_;
  bool saved_sdk_ = false;
};

TEST_F(ReceptionTest, GetJobUploadLinkStatusesAndErrors) {
  const std::string ok = std::string(R"({"jobId":")") + kJobID + R"(","blobName":"b.zip"})";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool success;
    int status;
    const char* code;  // "" for a plain error
    const char* text;  // part of the error text
  };
  // The status out-parameter is checked in each case. The 400 reply with a good body reports 200,
  // and the case where retries run out reports 0.
  const Case cases[] = {
      {"body Unauthorized with 200", {Reply(200, "Unauthorized").Type("text/plain")}, false, 200, "ERR::JOB::INI",
       "Invalid user/key credentials"},
      {"a body that only holds the word", {Reply(401, "Unauthorized.").Type("text/plain")}, false, 401,
       "ERR::JSON::UN_MAR", "Unable to unmarshal."},
      {"400 whose body is a good reply", {Reply(400, ok)}, true, 200, "", ""},
      {"403 whose body is not JSON", {Reply(403, "<html>").Type("text/html")}, false, 403, "ERR::JSON::UN_MAR", ""},
      {"403 with JSON, whatever its error says",
       {Reply(403, std::string(R"({"error":"","jobId":")") + kJobID + "\"}")}, false, 403, "ERR::JOB::INI",
       "Forbidden access"},
      {"the service's refusal text", {Reply(200, R"({"error":"quota exceeded"})")}, false, 200, "ERR::RESP::STRCT",
       "Error in response struct. quota exceeded"},
      {"job id that is not a UUID", {Reply(200, R"({"jobId":"not-a-uuid"})")}, false, 200, "", "invalid UUID"},
      {"server errors until the retries run out", {Reply(500).Forever()}, false, 0, "ERR:HTTP:HOST", "RECEPTION_HOST"},
      {"two server errors, then a reply", {Reply(500).Repeat(2), Reply(200, ok)}, true, 200, "", ""},
  };
  for (const auto& c : cases) {
    svc_.ClearLog();
    svc_.Set("POST", init_, c.replies);
    models::BriselYamlConfig job;
    int status = -1;
    auto got = Manager()->GetJobUploadLink(core::Background(), job, status);
    EXPECT_EQ(static_cast<bool>(got), c.success) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    if (!got) {
      EXPECT_EQ(errs::CodeOf(got.error()), c.code) << c.name;
      EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << c.name << ": " << got.error().Text();
    } else {
      EXPECT_EQ(got->JobID, kJobID);
    }
  }
  auto seen = svc_.RequestsTo("POST", init_);
  // The log is cleared at the start of each case, so only the last case's requests are left: two
  // 500s and the reply.
  ASSERT_EQ(seen.size(), 3u);  // the last case: two server errors and the reply
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("secret-key")));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "got invalid jobID from reception API not-a-uuid"));
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Unable to parse job upload link response."));
}

TEST_F(ReceptionTest, PayloadAsBlocksAndJobFileWithOlderRuntimeForm) {
  std::string payload(1000 * 1000, '\0');
  // The payload is a million bytes in a repeating but non-constant pattern, so blocks put together
  // in the wrong order would not match.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) % 251);
  const fs::path zip = dir_.path() / "payload.zip";
  WriteFile(zip, payload);

  ReceptionResponse resp;
  resp.Code = Link("code.zip");
  resp.Config = Link("job.yaml");
  resp.JobID = kJobID;
  models::BriselYamlConfig job;
  job.Version = "0.2";
  job.Runtime.push_back(models::Runtime{"java", "17", {}, {}});
  job.Concurrency = 2;
  // The upload returns an error value that is empty on success, so ASSERT_FALSE means the upload
  // succeeded.
  ASSERT_FALSE(Manager()->UploadJobPayloadAndYaml(core::Background(), resp, zip.string(), job));

  EXPECT_EQ(svc_.Blob("/blob/code.zip"), payload);
  std::vector<std::string> comps;
  for (const auto& r : svc_.RequestsTo("PUT", "/blob/code.zip")) {
    comps.push_back(r.params.count("comp") ? r.params.at("comp") : "");
    EXPECT_EQ(r.Header("x-ms-version"), "2021-08-06");
    EXPECT_EQ(r.params.at("sig"), "secret");
  }
  // The payload goes up as four block PUTs and then one blocklist PUT, which is five in all. The
  // source zip is left in place.
  EXPECT_EQ(std::count(comps.begin(), comps.end(), "block"), 4);
  EXPECT_EQ(comps.back(), "blocklist");
  EXPECT_EQ(comps.size(), 5u);
  EXPECT_TRUE(fs::exists(zip));

  // The updated job file is written into the target directory with mode 0644 and uploaded in one
  // Put Blob.
  const fs::path yaml = dir_.path() / ".updatedcindral.yaml";
  ASSERT_TRUE(fs::exists(yaml));
  EXPECT_EQ(fs::status(yaml).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string text = ReadFile(yaml);
  EXPECT_EQ(svc_.Blob("/blob/job.yaml"), text);
  auto put = svc_.RequestsTo("PUT", "/blob/job.yaml");
  ASSERT_EQ(put.size(), 1u);  // one block: Put Blob
  EXPECT_EQ(put[0].Header("x-ms-blob-type"), "BlockBlob");
  // One runtime: a mapping, and the document's keys in sorted order.
  EXPECT_NE(text.find("runtime:\n  "), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime:\n  -"), std::string::npos) << text;
  EXPECT_LT(text.find("\nconcurrency:"), text.find("\nruntime:"));
  EXPECT_LT(text.find("\nruntime:"), text.find("\nversion:"));
  EXPECT_NE(text.find("\nkey: \"********\""), std::string::npos) << text;
}

TEST_F(ReceptionTest, OlderFormatOnlyForASingleEntry) {
  models::BriselYamlConfig job;
  job.Version = "0.2";
  job.Runtime = {models::Runtime{"java", "17", {}, {}}, models::Runtime{"node", "20", {}, {}}};
  const std::string yaml = models::EncodeYaml(job);
  // With two runtimes the text comes back unchanged, and a debug line says so.
  EXPECT_EQ(mapRuntimeToOlderFormat(yaml, job, &log_), yaml);
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "number of entries in runtimes: 2, switching to new yaml format"));

  // Types survive the generic mapping: a quoted number stays a text.
  job.Runtime.resize(1);
  job.Runtime[0].Version = "17";
  job.PartialReports.resize(1);
  job.PartialReports[0].Type = "json";
  job.PartialReports[0].Location = "010";
  const std::string once = mapRuntimeToOlderFormat(models::EncodeYaml(job), job, &log_);
  const std::string twice = mapPartialReportsToOlderFormat(once, job, &log_);
  auto back = models::DecodeYaml(twice);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << twice;
  EXPECT_EQ(back->Runtime, job.Runtime);
  EXPECT_EQ(back->PartialReports[0].Location, "010");
  EXPECT_EQ(twice.find("partialReports:\n  -"), std::string::npos) << twice;
  // Text whose top level is a list cannot be mapped. It is returned unchanged and a debug line is
  // logged.
  EXPECT_EQ(mapRuntimeToOlderFormat("- a\n- b\n", job, &log_), "- a\n- b\n");
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "error occurred while mapping runtime data to older yaml format"));
}

// Report configurations are uploaded only for entries with a ConfigPath. Entry 0 has only a URL,
// so nothing is sent to r0, while r1 receives second.json's content.
TEST_F(ReceptionTest, ReportConfigurationsOnlyForEntriesWithAPath) {
  const fs::path first = dir_.path() / "first.json", second = dir_.path() / "second.json";
  WriteFile(first, "{\"a\":1}");
  WriteFile(second, "{\"b\":2}");
  WriteFile(dir_.path() / "payload.zip", "zip");
  models::BriselYamlConfig job;
  job.PartialReports.resize(2);
  job.PartialReports[0].ConfigPathURL = Link("r0");
  job.PartialReports[1].ConfigPath = second.string();
  job.PartialReports[1].ConfigPathURL = Link("r1");
  ReceptionResponse resp;
  resp.Code = Link("code");
  resp.Config = Link("cfg");
  ASSERT_FALSE(Manager()->UploadJobPayloadAndYaml(core::Background(), resp, (dir_.path() / "payload.zip").string(), job));
  EXPECT_TRUE(svc_.RequestsTo("PUT", "/blob/r0").empty());
  EXPECT_EQ(svc_.RequestsTo("PUT", "/blob/r1").size(), 1u);
  EXPECT_EQ(svc_.Blob("/blob/r1"), "{\"b\":2}");
}

// The storage hint picks the upload form. S3 sends one PUT with a Content-Length of 70000 and no
// blob-type header. gcp sends the same bytes with chunked transfer encoding.
TEST_F(ReceptionTest, StorageKindsFromTheHint) {
  const fs::path file = dir_.path() / "payload.zip";
  WriteFile(file, std::string(70000, 'x'));
  ReceptionResponse resp;
  resp.Code = Link("s3");
  resp.Config = Link("s3cfg");
  resp.StorageType = "S3";
  models::BriselYamlConfig job;
  ASSERT_FALSE(Manager()->UploadJobPayloadAndYaml(core::Background(), resp, file.string(), job));
  auto s3 = svc_.RequestsTo("PUT", "/blob/s3");
  ASSERT_EQ(s3.size(), 1u);
  EXPECT_EQ(s3[0].Header("Content-Length"), "70000");
  EXPECT_EQ(s3[0].Header("x-ms-blob-type"), "");
  EXPECT_EQ(svc_.Blob("/blob/s3"), std::string(70000, 'x'));

  resp.Code = Link("gcs");
  resp.StorageType = "gcp";
  ASSERT_FALSE(Manager()->UploadJobPayloadAndYaml(core::Background(), resp, file.string(), job));
  auto gcs = svc_.RequestsTo("PUT", "/blob/gcs");
  ASSERT_EQ(gcs.size(), 1u);
  EXPECT_EQ(gcs[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(gcs[0].Header("Content-Length"), "");
  EXPECT_EQ(svc_.Blob("/blob/gcs"), std::string(70000, 'x'));

  // Only the code link is refused. A 201 counts as a failure for an S3 upload, and the error and
  // the log carry the status and the body.
  svc_.Set("PUT", "/blob/refused", Reply(201, "stored elsewhere"));
  resp.Code = Link("refused");
  resp.StorageType = "S3";
  auto err = Manager()->UploadJobPayloadAndYaml(core::Background(), resp, file.string(), job);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to upload status code 201:201 Created");
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "failed to upload to storage, response stored elsewhere"));
}

// The key value is masked in the uploaded copy. The masked file, named mask-<job id>.yaml, is
// removed after a successful upload.
TEST_F(ReceptionTest, RawJobFileIsMaskedUploadedAndRemoved) {
  const fs::path jobfile = dir_.path() / "cindral.yaml";
  WriteFile(jobfile, "version: 0.2\nkey: topsecret\nconcurrency: 1\n");
  models::BriselYamlConfig job;
  const fs::path masked = dir_.path() / (std::string("mask-") + kJobID + ".yaml");

  ASSERT_FALSE(Manager()->UploadRawYamlFile(core::Background(), Link("raw"), jobfile.string(), kJobID, "", job));
  auto stored = svc_.Blob("/blob/raw");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("topsecret"), std::string::npos);
  EXPECT_NE(stored->find("********"), std::string::npos);
  EXPECT_FALSE(fs::exists(masked));

  // With every PUT answered by 500 the upload fails. The masked copy is then left on disk and an
  // error is logged naming the source file.
  svc_.Set("PUT", "/blob/raw-refused", Reply(500).Forever());
  EXPECT_TRUE(Manager()->UploadRawYamlFile(core::Background(), Link("raw-refused"), jobfile.string(), kJobID, "", job));
  EXPECT_TRUE(fs::exists(masked));
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "error while uploading configuration file " + jobfile.string()));
}

TEST_F(ReceptionTest, AnalyzerResultMustExist) {
  // The relative path is taken inside the target directory. While the file is missing, the OS
  // error comes back and no request is sent.
  auto err = Manager()->UploadAnalyzerResults(core::Background(), ".cindral/analyze_result.json", Link("an"), "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(svc_.Requests().empty());
  fs::create_directories(dir_.path() / ".cindral");
  WriteFile(dir_.path() / ".cindral" / "analyze_result.json", "{}");
  EXPECT_FALSE(Manager()->UploadAnalyzerResults(core::Background(), ".cindral/analyze_result.json", Link("an"), ""));
  EXPECT_EQ(svc_.Blob("/blob/an"), "{}");
}

}  // namespace
}  // namespace cindral::receptionmanager
