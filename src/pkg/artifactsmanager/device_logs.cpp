/*
 * Fetches the logs of a real-device job's tests instead of artefact folders.
 * DownloadArtefactsForRealDeviceFrameworks asks the job API for the job's test ids, decoded by
 * DecodeTests, and hands each one to DownloadArtefactsForEachTest. That function keeps the test's
 * folder inside the artefacts folder, makes it, builds the session address with SessionLogAddress
 * and downloads each chosen log on its own thread, joining them all before it returns. One
 * LogTally is shared by all tests of the job, and the run is checked for cancellation between
 * tests.
 */
#include "pkg/artifactsmanager/device_logs.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jobmanager/model/job.h"
#include "pkg/jobmanager/model/json_fields.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/urlescape.h"
#include "shared/console.h"

namespace cindral::artifactsmanager {
namespace {

namespace fs = std::filesystem;

// One kind of log: its name for the log lines, the segment appended after the session address with
// a "/", and the file it is saved as in the test's folder.
struct LogKind {
  const char* name;  // as the log lines say it
  const char* path;  // after the session address
  const char* file;
};
// The instrumentation log is fetched for every test; the other two are added only as the job
// file's arguments ask.
constexpr LogKind kInstrumentation{"instrumentation", "instrumentation", "instrumentation.log"};
constexpr LogKind kDevice{"device", "devicelog", "device.log"};
constexpr LogKind kNetwork{"network", "network", "network.log"};

// The job API's list of a job's tests.
errs::Result<std::vector<std::string>> DecodeTests(const std::string& body) {
  // Parsed without exceptions: text that is not JSON yields a discarded value, which is turned
  // into an error here.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return errs::Fail(errs::New("invalid character in the reply: not JSON"));
  jobmanager::model::JsonFields f(j);
  std::string status;
  std::vector<std::string> tests;
  // The status is decoded only so that a member of the wrong type fails the reply; the test ids of
  // "data" are the result.
  f.Str("status", status).Strings("data", tests);
  if (!f.ok()) return errs::Fail(errs::New(f.error()));
  return tests;
}

}  // namespace

std::string SessionLogAddress(const std::string& env, const std::string& user, const std::string& key,
                              const std::string& test_id) {
  // The environment's address template gets three values in order: the escaped user, the escaped
  // key and the test id escaped as one segment.
  return gofmt::Sprintf(global::Lookup(global::SessionLogURL(), env), utils::UserInfoEscape(user),
                        utils::UserInfoEscape(key), utils::PathEscape(test_id));
}

errs::error DownloadArtefactsForEachTest(const core::Context& ctx, config::Config* cfg, lumber::Logger* logger,
                                         const std::string& test_id, const std::string& artefacts_dir,
                                         const models::BriselYamlConfig& yaml, LogTally* tally) {
  const fs::path root = fs::path(artefacts_dir).lexically_normal();
  const fs::path folder = (root / test_id).lexically_normal();
  fs::path inside = folder.lexically_relative(root);
  // Lexical check: for root "/a" and test id "../b" the folder normalises to "/b", whose path
  // relative to "/a" is "../b", so it is refused; an absolute id or an empty one is refused the
  // same way.
  if (test_id.empty() || inside.empty() || inside == "." || *inside.begin() == "..") {
    logger->Errorf("Error creating base download path: %v",
                   errs::New(gofmt::Sprintf("test id %q does not name a folder inside %s", test_id, root.string())));
    // A refused id returns null after logging, so the caller does not count it among the tests
    // whose folders could not be made.
    return nullptr;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    errs::error e = errs::New(gofmt::Sprintf("mkdir %s: %s", folder.string(), ec.message()));
    logger->Errorf("Error creating base download path: %v", e);
    // A folder that cannot be made is returned, and the caller counts that test as unsaved and
    // goes on with the next.
    return e;
  }

  const std::string session = SessionLogAddress(cfg->Env, cfg->User, cfg->Key, test_id);
  std::vector<const LogKind*> kinds{&kInstrumentation};
  if (const auto& args = yaml.Framework.Args) {
    if (args->DeviceLog.value_or(false)) kinds.push_back(&kDevice);
    // The device log needs an explicit true; the network log is added when either of its two
    // settings is set.
    if (args->NetworkLog || args->Network) kinds.push_back(&kNetwork);
  }
  // Atomic because the lambda below runs on several threads at once.
  std::atomic<int> failed{0};
  // It captures by reference; the block below joins every thread before these locals go out of
  // scope.
  auto download = [&](const LogKind* kind) {
    // Only a complete 200 reply leaves a file; the failure texts carry the
    // address without its user information.
    errs::error e = fileutils::DownloadFile(session + "/" + kind->path, (folder / kind->file).string(), ctx);
    if (e) {
      ++failed;
      logger->Debugf("Error downloading %s log for testID: %s Error: %v", kind->name, test_id, e);
    } else {
      logger->Debugf("Downloaded %s log for testID: %s", kind->name, test_id);
    }
  };
  {
    // Each jthread joins when the vector is destroyed at the end of the block, so the tally below
    // sees every finished download.
    std::vector<std::jthread> downloads;  // at most three, joined before the next test
    downloads.reserve(kinds.size());
    for (const LogKind* kind : kinds) {
      // Refused a thread, the download runs here.
      auto task = core::StartThread("the device logs' download", [&download, kind] { download(kind); });
      if (task) downloads.push_back(std::move(*task));
      else download(kind);
    }
  }
  // logs counts every log asked for, whether it arrived or not.
  if (tally) {
    tally->logs += static_cast<int>(kinds.size());
    tally->failed += failed.load();
  }
  // Null even when every log failed: failed downloads show only in the tally and the log lines.
  return nullptr;
}

errs::error DownloadArtefactsForRealDeviceFrameworks(const core::Context& ctx, config::Config* cfg,
                                                     lumber::Logger* logger, const jobmanager::model::Job& job,
                                                     const models::BriselYamlConfig& yaml,
                                                     const std::string& artefacts_dir) {
  const std::string base = global::Lookup(global::TovaldBaseURL(), cfg->Env);
  const std::string url = base + "/v1.0/tests/" + utils::PathEscape(job.ID);
  (void)console::Write(std::cout, url + "\n");
  // A base without a scheme is reported as a request error before anything is sent.
  if (url.find("://") == std::string::npos) {
    return errs::ErrHTTPReq(gofmt::Sprintf("parse %q: missing protocol scheme", url));
  }
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  req.SetBasicAuth(cfg->User, cfg->Key);
  // A retriable client whose timeout is 300 seconds.
  auto resp = httpclient::GetRetriableClient(std::chrono::seconds(300))->Do(req);
  if (!resp) {
    // A reply too large to keep is passed on as it is; every other missing reply is wrapped with
    // the job API's host label.
    if (errs::Is(resp.error(), httpclient::ErrReplyTooLarge)) return resp.error();
    return httpclient::NoReplyError(resp.error(), errs::ErrHTTPHost(global::kTovaldHostLabel, base, cfg->Env));
  }
  if (resp->StatusCode != 200) return errs::ErrHTTPResp(resp->StatusCode);
  auto tests = DecodeTests(resp->Body);
  if (!tests) return tests.error();
  // An empty test list is an error, because there would be nothing to download.
  if (tests->empty()) return errs::New("no tests found for artefacts");
  // A test whose folder cannot be made costs only its own logs: the later
  // tests are still fetched, and the end says how much is missing.
  LogTally tally;
  int unsaved_tests = 0;
  for (const auto& test_id : *tests) {
    // Checked before each test; when the context gives no error of its own, the generic
    // cancellation is returned.
    if (ctx.Done()) return ctx.Err() ? ctx.Err() : core::ErrCanceled;
    // Only a non-null result, a folder that could not be made, marks the test as unsaved.
    if (DownloadArtefactsForEachTest(ctx, cfg, logger, test_id, artefacts_dir, yaml, &tally)) ++unsaved_tests;
  }
  if (unsaved_tests > 0) {
    logger->Errorf("The logs of %d of %d test(s) could not be saved: their folders could not be made", unsaved_tests,
                   tests->size());
  }
  if (tally.failed > 0) {
    logger->Warnf("%d of %d device log(s) could not be downloaded", tally.failed, tally.logs);
  }
  // Missing logs and unsaved tests are logged but do not fail the download.
  return nullptr;
}

}  // namespace cindral::artifactsmanager
