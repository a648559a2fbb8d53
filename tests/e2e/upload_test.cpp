// Job creation, the uploads to the signed links and dispatch through the built
// binary, against the stand-in with the scenario tests/fixtures/submission/upload.json
// (the same files tests/fakeservice/with-service.sh takes).
#include <gtest/gtest.h>
#include <zip.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "pkg/global/global.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using fakeservice::Reply;
using nlohmann::ordered_json;

// Every scenario, project and script path below is resolved from this directory, so the tests run
// from any working directory.
const fs::path kSubmission = fs::path(CINDRAL_FIXTURES) / "submission";
constexpr const char* kJobID = "6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kInit = "/reception/api/init";
constexpr const char* kDispatch = "/dispatcher/api/dispatcher";

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// A zip of the named entries, stored without compression.
void WriteZip(const fs::path& file, const std::map<std::string, std::string>& entries) {
  int code = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_TRUE(za);
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t at = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    ASSERT_GE(at, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // LoadScenario returns an empty string on success; any other text is its error, and the
    // assertion prints it.
    ASSERT_EQ(svc_.LoadScenario(ReadFile(kSubmission / "upload.json"), kSubmission.string()), "");
    fs::create_directories(dir_.path() / "home");
    // The project is copied into the temporary directory because the client writes files such as
    // .updatedcindral.yaml and mask-<job>.yaml next to the job file, and those writes must not
    // touch the fixtures.
    fs::copy(kSubmission / "project", project_, fs::copy_options::recursive);
    zip_ = dir_.path() / "payload.zip";
    // The archive carries the same cindral.yaml as the copied project, so the job file in the
    // upload and the one the client loads agree.
    WriteZip(zip_, {{"cindral.yaml", ReadFile(project_ / "cindral.yaml")}, {"index.js", "console.log(1);\n"}});
  }

  // The reception reply of the scenario with members changed or added.
  void Init(const ordered_json& changes, int status = 200) {
    ordered_json body = {{"jobId", kJobID},
                         {"code", Link("code/payload.zip")},
                         {"config", Link("config/job.yaml")},
                         {"blobName", "payload-6f1c2b9e.zip"},
                         {"storage_type", "AZURE"}};
    // Members named in changes replace the defaults or are appended. ordered_json keeps insertion
    // order, so replaced keys stay where they were.
    for (const auto& [k, v] : changes.items()) body[k] = v;
    // The reply is set to Forever so that every init call across several runs gets the same
    // answer.
    svc_.Set("POST", kInit, Reply(status, body.dump()).Forever());
  }
  // The fake service substitutes {{base_url}} with its own address; the copy-tool test rebuilds
  // the expected link the same way with BaseURL().
  static std::string Link(const std::string& path) { return "{{base_url}}/blob/" + path + "?sv=1&sig=secret"; }

  // with_zip: the prepared payload.zip; else the client builds the archive.
  std::vector<std::string> Args(bool with_zip = true) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project", "--no-track"};
    if (with_zip) args.insert(args.end(), {"-z", zip_.string()});
    return args;
  }
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    auto env = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.001");
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // Extra variables override the defaults from Env. Passing with_zip=false drops -z, so the client
  // builds its own archive from the project.
  RunResult Cindral(std::map<std::string, std::string> env = {}, bool with_zip = true) {
    return RunProgram(Args(with_zip), dir_.path().string(), Env(std::move(env)));
  }
  // Serves the copy-tool stand-in at the tool's download address.
  void ServeCopyTool() {
    std::string url = global::PlatformLink(global::AzcopyBinaryDownloadLink(), "prod");
    std::string path = url.substr(url.find('/', url.find("://") + 3));
    svc_.Set("GET", path, Reply(200, ReadFile(kSubmission / "fake-azcopy.sh")).Type("application/octet-stream"));
  }
  std::vector<std::string> Comps(const std::string& path) {
    std::vector<std::string> out;
    // A PUT without a comp parameter is recorded as "", so single-shot uploads and block uploads
    // can be told apart in one list.
    for (const auto& r : svc_.RequestsTo("PUT", path)) out.push_back(r.params.count("comp") ? r.params.at("comp") : "");
    return out;
  }

  testsupport::TempDir dir_{"cindral-upload"};
  fs::path project_ = dir_.path() / "project";
  fs::path zip_;
  fakeservice::FakeService svc_;
};

// Default scenario: one init call, a block upload of the payload and the job file, then one
// dispatch.
TEST_F(UploadTest, PayloadAndJobFileAreStoredAndDispatched) {
  auto r = Cindral();
  ASSERT_EQ(r.exit_code, 0) << r.out;

  auto init = svc_.RequestsTo("POST", kInit);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
  auto body = ordered_json::parse(init[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // The key order is checked as well as the set of keys. ordered_json keeps the order in which the
  // client sent them.
  EXPECT_EQ(keys, (std::vector<std::string>{"repo_name", "trigger_by", "test_type", "trigger_source", "jobID",
                                            "performance", "project", "differentialUpload", "storageConfig",
                                            "configPath"}));
  EXPECT_EQ(body["trigger_by"], "CX-CLI");
  EXPECT_EQ(body["repo_name"], "project");

  EXPECT_EQ(svc_.Blob("/blob/code/payload.zip"), ReadFile(zip_));
  const std::string yaml = ReadFile(project_ / ".updatedcindral.yaml");
  EXPECT_EQ(svc_.Blob("/blob/config/job.yaml"), yaml);
  // The uploaded job file must carry the masked key, not the key given with -k.
  EXPECT_TRUE(Has(yaml, "key: \"********\"")) << yaml;
  EXPECT_FALSE(Has(yaml, "e2e-key")) << yaml;

  auto dispatch = svc_.RequestsTo("POST", kDispatch);
  ASSERT_EQ(dispatch.size(), 1u);
  // fileName is the job id plus ".yaml", and fileSize is the byte length of the uploaded job file.
  // payloadFileName echoes blobName from the init reply.
  EXPECT_EQ(dispatch[0].body, std::string(R"({"fileName":")") + kJobID + R"(.yaml","fileSize":)" +
                                  std::to_string(yaml.size()) + R"(,"payloadFileName":"payload-6f1c2b9e.zip"})");
  // The prepared archive must still exist after the upload.
  EXPECT_TRUE(fs::exists(zip_));
  // The signed query of the links must not show up in the client's output.
  EXPECT_FALSE(Has(r.out, "sig=secret")) << r.out;
}

TEST_F(UploadTest, LargePayloadAndTheOtherStorageKinds) {
  // The noise comes from a seeded generator, so the bytes are the same on every run. They are
  // stored uncompressed, so the archive is at least 990000 bytes.
  std::string noise(990000, '\0');
  std::mt19937 gen(7);
  for (auto& c : noise) c = static_cast<char>(gen());
  WriteZip(zip_, {{"cindral.yaml", ReadFile(project_ / "cindral.yaml")}, {"data.bin", noise}});
  const std::string payload = ReadFile(zip_);
  // Guards the payload size that the four "block" requests and the final "blocklist" expected
  // below depend on.
  ASSERT_GT(payload.size(), 3u * 262144);

  auto r = Cindral();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Comps("/blob/code/payload.zip"),
            (std::vector<std::string>{"block", "block", "block", "block", "blocklist"}));
  EXPECT_EQ(svc_.Blob("/blob/code/payload.zip"), payload);

  // The same payload sent to an S3 link arrives as one PUT with an exact Content-Length.
  Init({{"storage_type", "S3"}, {"code", Link("s3/payload.zip")}});
  r = Cindral();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto s3 = svc_.RequestsTo("PUT", "/blob/s3/payload.zip");
  ASSERT_EQ(s3.size(), 1u);
  EXPECT_EQ(s3[0].Header("Content-Length"), std::to_string(payload.size()));
  EXPECT_EQ(svc_.Blob("/blob/s3/payload.zip"), payload);

  // For GCP the single PUT is sent with chunked transfer encoding instead.
  Init({{"storage_type", "GCP"}, {"code", Link("gcs/payload.zip")}});
  r = Cindral();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto gcs = svc_.RequestsTo("PUT", "/blob/gcs/payload.zip");
  ASSERT_EQ(gcs.size(), 1u);
  EXPECT_EQ(gcs[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(svc_.Blob("/blob/gcs/payload.zip"), payload);

  // The log is cleared so that the dispatch check below counts only the refused run.
  svc_.ClearLog();
  // Any status other than the one the client accepts, here 201, makes it exit 1 before dispatch.
  svc_.Set("PUT", "/blob/s3/refused.zip", Reply(201));
  Init({{"storage_type", "S3"}, {"code", Link("s3/refused.zip")}});
  r = Cindral();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "failed to upload status code 201:201 Created")) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("POST", kDispatch).empty());
}

TEST_F(UploadTest, Refusals) {
  // A successful init reply without storage_type, which the cases reuse.
  const std::string ok = std::string(R"({"jobId":")") + kJobID + R"(","code":")" + Link("code/p.zip") +
                         R"(","config":")" + Link("config/job.yaml") + R"(","blobName":"b"})";
  struct Case {
    const char* name;
    std::vector<Reply> init;
    std::vector<Reply> dispatch;
    int exit_code;
    const char* text;
    // The expected request counts record retries. Two 500s followed by a 200 give three init
    // calls. A lasting 503 from the dispatcher still logs only one dispatch call.
    size_t init_requests;
    size_t dispatch_requests;
  };
  const Case cases[] = {
      {"Unauthorized body with 200", {Reply(200, "Unauthorized").Type("text/plain")}, {}, 1,
       "Invalid user/key credentials", 1, 0},
      {"403 with JSON", {Reply(403, R"({"error":"no"})")}, {}, 1, "Forbidden access", 1, 0},
      {"403 with JSON cut short", {Reply(403, R"({"error":"n)")}, {}, 1, "ERR::JSON::UN_MAR", 1, 0},
      {"job id that is not a UUID", {Reply(200, R"({"jobId":"not-a-uuid"})")}, {}, 1, "invalid UUID", 1, 0},
      {"two server errors, then the reply", {Reply(500).Repeat(2), Reply(200, ok)}, {Reply(200, "{}")}, 0, "", 3, 1},
      {"dispatcher 401 with a reason", {Reply(200, ok)}, {Reply(401, R"({"error":"bad key"})")}, 1,
       "authentication failed: bad key", 1, 1},
      {"dispatcher 403 with a number", {Reply(200, ok)}, {Reply(403, R"({"error":7})")}, 1,
       "access denied: You do not have the required permissions to trigger this job.", 1, 1},
      {"dispatcher 404 plain text", {Reply(200, ok)}, {Reply(404, "no dispatcher here").Type("text/plain")}, 1,
       "unable to dispatch job (Status=404): no dispatcher here", 1, 1},
      {"dispatcher 200 without a body", {Reply(200, ok)}, {Reply(200, "")}, 1, "ERR::JOB::DIS", 1, 1},
      {"dispatcher lasting 503", {Reply(200, ok)}, {Reply(503).Forever()}, 1, "DISPATCHER_HOST", 1, 1},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty log. Init routes are replaced every time, but a dispatcher
    // route stays from an earlier case when a case sets none. Those cases never reach dispatch.
    svc_.ClearLog();
    svc_.Set("POST", kInit, c.init);
    if (!c.dispatch.empty()) svc_.Set("POST", kDispatch, c.dispatch);
    auto r = Cindral();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.text)) << c.name << "\n" << r.out;
    EXPECT_EQ(svc_.RequestsTo("POST", kInit).size(), c.init_requests) << c.name;
    EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), c.dispatch_requests) << c.name;
  }
}

TEST_F(UploadTest, CopyToolTakesTheLinkAsOneArgument) {
  ServeCopyTool();
  // The link contains a quote and a shell command substitution. If the client ran the tool through
  // a shell, a file named pwned would appear in the working directory or the project.
  const std::string code = "{{base_url}}/blob/code/tool.zip?sv=1&sig=it's$(touch${IFS}pwned)";
  Init({{"code", code}});
  const fs::path args = dir_.path() / "args.txt";
  // FAKE_AZCOPY_ARGS tells the tool script where to write its arguments, one per line. The
  // expected text therefore requires the whole link to arrive as a single argument.
  auto r = Cindral({{"FAKE_AZCOPY_ARGS", args.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string link = code;
  // The expected link is the reply's link with {{base_url}} replaced by the service address.
  link.replace(0, std::string("{{base_url}}").size(), svc_.BaseURL());
  EXPECT_TRUE(Has(ReadFile(args), "copy\n" + zip_.string() + "\n" + link + "\n--log-level=NONE\n--skip-version-check\n"))
      << ReadFile(args);
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(project_ / "pwned"));
  // Blob gives an empty result when no PUT stored anything at that path.
  EXPECT_FALSE(svc_.Blob("/blob/code/tool.zip"));  // the tool took it, not the block upload
  EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), 1u);

  // A tool that reports a failed job: the block upload stores the blob.
  Init({{"code", Link("code/fallback.zip")}});
  // When the tool reports Failed, the client falls back to the block upload and still exits 0.
  r = Cindral({{"FAKE_AZCOPY_STATUS", "Failed"}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(svc_.Blob("/blob/code/fallback.zip"), ReadFile(zip_));
}

// Without -z: the masked copy is made from the job file the load used.
TEST_F(UploadTest, MaskedJobFileGoesToTheRawLink) {
  // A key appended to the project's job file must be masked in the raw copy.
  std::ofstream(project_ / "cindral.yaml", std::ios::app) << "key: key-in-the-file\n";
  Init({{"raw_yaml", Link("raw/job.yaml")}});
  auto r = Cindral({}, false);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto raw = svc_.Blob("/blob/raw/job.yaml");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(Has(*raw, "testSuites:")) << *raw;
  EXPECT_FALSE(Has(*raw, "key-in-the-file")) << *raw;
  const fs::path masked = project_ / (std::string("mask-") + kJobID + ".yaml");
  // After a successful raw upload, the masked temporary file is removed.
  EXPECT_FALSE(fs::exists(masked));

  // The raw link now always answers 500. The masked file stays behind, yet the run still exits 0
  // and dispatches. The log is not cleared, so two dispatches are counted across both runs.
  svc_.Set("PUT", "/blob/raw/refused.yaml", Reply(500).Forever());
  Init({{"raw_yaml", Link("raw/refused.yaml")}});
  r = Cindral({}, false);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(masked));
  EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), 2u);
}

TEST_F(UploadTest, OnlyReportsWithAConfigurationAreUploaded) {
  // Two reports are declared, and only the second has a configPath.
  std::ofstream(project_ / "cindral.yaml", std::ios::app)
      << "partialReports:\n"
         "  - type: json\n    location: reports/\n    frameworkName: jest\n"
         "  - type: html\n    location: out/\n    frameworkName: jest\n    configPath: report-config.json\n";
  // The path is taken as written, from the working directory.
  std::ofstream(dir_.path() / "report-config.json") << R"({"theme":"dark"})";
  // The archive is rebuilt so that it carries the extended job file, without index.js.
  WriteZip(zip_, {{"cindral.yaml", ReadFile(project_ / "cindral.yaml")}});
  Init({{"config_file", Link("reports/second.json")}});
  auto r = Cindral();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto init = ordered_json::parse(svc_.RequestsTo("POST", kInit).at(0).body);
  // The init request lists only the one configuration path that was given.
  EXPECT_EQ(init["configPath"], ordered_json::array({"report-config.json"}));
  std::vector<std::string> reports;
  for (const auto& req : svc_.Requests()) {
    if (req.method == "PUT" && req.path.starts_with("/blob/reports/")) reports.push_back(req.path);
  }
  // Exactly one report upload is expected, to the config_file link from the reply.
  EXPECT_EQ(reports, std::vector<std::string>{"/blob/reports/second.json"});
  EXPECT_EQ(svc_.Blob("/blob/reports/second.json"), R"({"theme":"dark"})");
}

TEST_F(UploadTest, InterruptDuringThePayloadUpload) {
  // Hang leaves the payload PUT unanswered, so the client is still mid-upload when the signal
  // arrives.
  svc_.Set("PUT", "/blob/code/payload.zip", Reply().Hang());
  ChildProcess child(Args(), dir_.path().string(), Env());
  ASSERT_TRUE(child.Started());
  // The signal is sent only after the PUT has been logged, up to 20 seconds. This makes sure the
  // interrupt lands during the upload and not before it.
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("PUT", "/blob/code/payload.zip").empty(); },
                                      std::chrono::seconds(20)))
      << child.OutputSoFar();
  child.Signal(SIGINT);
  auto r = child.Wait();
  // An interrupted upload exits 1, reports no success and never dispatches.
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(Has(r.out, "Job payload uploaded successfully")) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("POST", kDispatch).empty());
}

// The script that runs a command against the stand-in with the same scenario.
TEST_F(UploadTest, WithServiceScriptRunsTheClientAgainstTheScenario) {
  // The script sits in the fakeservice directory beside the fixtures directory.
  const std::string script = (fs::path(CINDRAL_FIXTURES).parent_path() / "fakeservice" / "with-service.sh").string();
  const fs::path blobs = dir_.path() / "blobs", log = dir_.path() / "requests.jsonl";
  std::map<std::string, std::string> env = Env({{"FAKESERVICE", FAKESERVICE_BINARY}});
  // Env() points the client at this test's service. The variable is dropped so the script has to
  // supply the address of the service it starts itself.
  env.erase("CINDRAL_TEST_SERVICE_URL");
  env["CINDRAL_TEST_SERVICE_URL!"] = "";
  // With --blob-dir the script writes stored blobs under that directory and the request log to the
  // JSONL file. The command after "--" is the client with its usual arguments.
  std::vector<std::string> args = {"/bin/bash", script, "--blob-dir", blobs.string(),
                                   (kSubmission / "upload.json").string(), log.string(), "--"};
  for (const auto& a : Args()) args.push_back(a);
  auto r = RunProgram(args, dir_.path().string(), env);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(blobs / "blob" / "code" / "payload.zip"), ReadFile(zip_));
  EXPECT_EQ(ReadFile(blobs / "blob" / "config" / "job.yaml"), ReadFile(project_ / ".updatedcindral.yaml"));
  EXPECT_TRUE(Has(ReadFile(log), R"("path":"/dispatcher/api/dispatcher")"));

  // Without --blob-dir, the command exits 3 only if the script exported CI=true, a wait scale of
  // 0.001 and a loopback http service address; otherwise it exits 1.
  r = RunProgram({"/bin/bash", script, (kSubmission / "upload.json").string(), log.string(), "--", "/bin/sh", "-c",
                  R"(test "$CI" = true && test "$CINDRAL_WAIT_SCALE" = 0.001 && )"
                  R"(case "$CINDRAL_TEST_SERVICE_URL" in http://127.0.0.1:*) exit 3;; esac; exit 1)"},
                 dir_.path().string(), env);
  EXPECT_EQ(r.exit_code, 3) << r.out;
}

}  // namespace
}  // namespace cindral::testing
