/*
 * Downloads a finished job's reports into the target directory. DownloadReport sends
 * JUnit-framework jobs to downloadJunitMobileReport, which fetches one report.xml into a folder
 * named after the job. Other jobs first get their job number from the job service, then
 * DownloadReport polls on a fixed tick up to a time limit and calls downloadReport once per pass.
 * downloadReport asks the report service once per type from ReportTypes, ends the pass early on
 * status 202, and hands each returned link to syncReportLink. syncReportLink maps the link's path
 * to a file below the job-number folder and fetches it unless something of that name is already
 * there.
 */
#include "pkg/reportmanager/reportmanager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jobmanager/model/json_fields.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/json_integer.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/utils/urlescape.h"

namespace cindral::reportmanager {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Total wait for reports and the gap between polls; both pass through httpclient::Scaled before
// use, so the waits actually applied depend on that scaling.
constexpr auto kReportLimit = 900s;
constexpr auto kReportTick = 5s;
// Extra text attached to the report-related errors built below.
constexpr std::string_view kReportsExtra = ":REPORTS";

// The report service's answer: its status and the report's download link.
struct reportReply {
  std::string Status;
  std::string Data;
};

// Parses body as JSON; the parser's complaint on failure.
errs::Result<nlohmann::json> ParseJSON(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

// Any complaint JsonFields records while reading "status" and "data" becomes the failure; a body
// that is not JSON returns the parser's message instead.
errs::Result<reportReply> DecodeReportReply(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return errs::Fail(j.error());
  reportReply r;
  jobmanager::model::JsonFields f(*j);
  f.Str("status", r.Status).Str("data", r.Data);
  if (!f.ok()) return errs::Fail(errs::New(f.error()));
  return r;
}

// A report file path from the service must stay inside the report folder.
bool SafeRelativePath(std::string_view rel) {
  // Each "/"-separated part must be non-empty and not "..": "a/b.html" passes, "a/../b" and "a//b"
  // fail.
  if (rel.empty()) return false;
  for (const auto& part : utils::Split(rel, '/')) {
    if (part.empty() || part == "..") return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ReportTypes(const models::PartialReportsArray& reports) {
  // A single entry always maps to "default", whatever its framework and type. An empty list gives
  // no types, so downloadReport then sends no request and returns true.
  if (reports.size() == 1) return {"default"};
  std::vector<std::string> types;
  types.reserve(reports.size());
  // e.g. FrameWork "cypress" with Type "html" gives "cypress-html".
  for (const auto& r : reports) types.push_back(r.FrameWork + "-" + r.Type);
  return types;
}

bool IsJUnitFramework(std::string_view framework_name) {
  // Lower-cased first, so "Android/Espresso" also matches.
  std::string name = utils::ToLower(framework_name);
  return name == "android/espresso" || name == "ios/xcui";
}

ReportManager::ReportManager(config::Config* cfg, lumber::Logger* logger,
                             std::shared_ptr<httpclient::HTTPClient> client)
    : Cfg(cfg), Logger(logger), httpClient(client ? std::move(client) : httpclient::GetRetriableClient(60s)) {
  auto dir = cfg->GetTargetDirectory();
  if (dir) targetDir = *dir;
}

std::shared_ptr<ReportManager> NewReportManager(config::Config* cfg, lumber::Logger* logger) {
  return std::make_shared<ReportManager>(cfg, logger);
}

errs::error ReportManager::DownloadReport(const core::Context& ctx, jobmanager::model::Job job,
                                          models::BriselYamlConfig& cfg) {
  // The JUnit path takes the identifier from cfg.JobID rather than job.ID, and it skips the
  // job-number lookup and the polling.
  const std::string reportsFolder = (fs::path(targetDir) / "reports").string();
  if (IsJUnitFramework(cfg.Framework.Name)) return downloadJunitMobileReport(ctx, cfg.JobID, reportsFolder, cfg);

  const std::string base = global::Lookup(global::TovaldBaseURL(), Cfg->Env);
  httpclient::Request req;
  req.URL = base + "/v1.0/job/" + utils::PathEscape(job.ID) + "/job-number";
  // A URL that fails the check is refused before any request is sent.
  if (auto bad = utils::CheckRequestURL(req.URL)) return errs::ErrHTTPReq(bad.Text());
  req.Ctx = ctx;
  req.SetBasicAuth(Cfg->User, Cfg->Key);
  auto reply = httpClient->Do(req);
  if (!reply) {
    // A reply over the client's size limit is reported as a download error; any other transport
    // failure is reported against the job host.
    if (errs::Is(reply.error(), httpclient::ErrReplyTooLarge)) {
      return errs::ErrDownloadReports(reply.error(), {std::string(kReportsExtra)});
    }
    return httpclient::NoReplyError(
        reply.error(), errs::ErrHTTPHost(global::kTovaldHostLabel, base, Cfg->Env, {std::string(kReportsExtra)}));
  }
  // The bare number is read whatever the status: an error page does not decode.
  std::int64_t jobNumber = 0;
  auto parsed = ParseJSON(reply->Body);
  errs::error decodeErr = parsed ? errs::error() : parsed.error();
  // e.g. a body "42" gives jobNumber 42; a JSON object parses but is no integer, so an unmarshal
  // error naming its type is built.
  if (parsed && !utils::JsonInteger(*parsed, jobNumber)) {
    decodeErr = errs::New("json: cannot unmarshal " + std::string(parsed->type_name()) + " into Go value of type int");
  }
  if (decodeErr) {
    Logger->Errorf("%s", errs::ErrJSONUnmarshal(decodeErr, {"Unable to parse job number response."}).Text());
    return errs::ErrReportsPol(decodeErr);
  }
  // Reports of this job go below reports/<jobNumber>, e.g. reports/42.
  const std::string reportFolder = (fs::path(reportsFolder) / std::to_string(jobNumber)).string();

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Deadline and tick are fixed from start, so slow passes never push the deadline back.
  const auto deadline = start + httpclient::Scaled(std::chrono::duration_cast<std::chrono::milliseconds>(kReportLimit));
  const auto tick = httpclient::Scaled(std::chrono::duration_cast<std::chrono::milliseconds>(kReportTick));
  for (std::int64_t n = 1;; ++n) {
    // Pass n is due at start + n·tick: with a 5 s tick the first at 5 s, the second at 10 s.
    auto next = start + n * tick;
    // A pass slower than a tick does not queue up several passes.
    while (tick.count() > 0 && next + tick < Clock::now()) next = start + ++n * tick;
    // A wait cut by the run's end (a stop) brought no report: that is no success.
    if (next >= deadline) {
      // The last wait runs to the deadline rather than to the tick and is followed by the time-out
      // error; a stopped context returns its own error instead.
      if (!ctx.SleepFor(deadline - Clock::now())) return ctx.Err() ? ctx.Err() : core::ErrCanceled;
      return errs::New("timeout waiting for report");
    }
    if (!ctx.SleepFor(next - Clock::now())) return ctx.Err() ? ctx.Err() : core::ErrCanceled;
    // false (still processing) loops to the next tick, true ends the wait, and a failure ends it
    // with that error.
    auto done = downloadReport(ctx, job.ID, reportFolder, cfg);
    if (!done) return done.error();
    if (*done) return nullptr;
  }
}

errs::Result<bool> ReportManager::downloadReport(const core::Context& ctx, const std::string& job_id,
                                                 const std::string& report_folder,
                                                 const models::BriselYamlConfig& cfg) {
  const std::vector<std::string> types = ReportTypes(cfg.PartialReports);
  const std::string base = global::Lookup(global::LogisticsBaseURL(), Cfg->Env);
  int refused = 0;  // links whose file path would leave the report folder
  for (const auto& type : types) {
    httpclient::Request req;
    // The job id is path-escaped and the type query-escaped, so "a b" is sent as "a+b".
    req.URL = base + "/v1.0/report/" + utils::PathEscape(job_id) + "/download?type=" + utils::QueryEscape(type);
    if (auto bad = utils::CheckRequestURL(req.URL)) return errs::Fail(errs::ErrHTTPReq(bad.Text()));
    req.Ctx = ctx;
    req.SetBasicAuth(Cfg->User, Cfg->Key);
    auto reply = httpClient->Do(req);
    if (!reply) return errs::Fail(errs::ErrDownloadReports(reply.error(), {std::string(kReportsExtra)}));
    // 202 means the service is still preparing this type. The whole pass returns false and the
    // next pass starts again from the first type; files saved earlier are kept because
    // syncReportLink skips existing ones.
    if (reply->StatusCode == 202) {
      Logger->Infof("Waiting for report processing to complete.");
      return false;
    }
    // The body is decoded before the status is checked, so a non-200 reply that is not this JSON
    // shape fails as a decode error rather than with its status.
    auto decoded = DecodeReportReply(reply->Body);
    if (!decoded) {
      Logger->Errorf("%s",
                     errs::ErrJSONUnmarshal(decoded.error(), {"Unable to parse download reports response."}).Text());
      return errs::Fail(errs::ErrReportsPol(decoded.error()));
    }
    if (reply->StatusCode != 200) {
      if (Cfg->Verbose) Logger->Infof("Reports Response: {Status:%s Data:%s}", decoded->Status, decoded->Data);
      return errs::Fail(errs::New("report download failed"));
    }
    // The "data" member is the download link.
    auto saved = syncReportLink(ctx, decoded->Data, report_folder);
    if (!saved) {
      // A link without a file path is named as it is: nothing was downloaded from it.
      if (errs::CodeOf(saved.error()) == "ERR::DWN::RPT") return errs::Fail(saved.error());
      // Any other save failure is logged and replaced by one generic download error.
      Logger->Errorf("%s - Unable to download reports from generated links.", saved.error());
      return errs::Fail(errs::ErrDownloadReports("Reports not downloaded in the target directory"));
    }
    // An empty path is syncReportLink's sign of a refused link.
    if (saved->empty()) ++refused;
  }
  // A refused link wrote nothing: the pass is over, but not a success.
  if (refused > 0) {
    // e.g. 1 refused of 3: all three types were still tried, and the pass fails with "1 of 3
    // report link(s) refused" instead of polling again.
    return errs::Fail(errs::ErrDownloadReports(
        "Reports not downloaded in the target directory",
        {gofmt::Sprintf("%d of %d report link(s) refused", refused, types.size())}));
  }
  return true;
}

errs::Result<std::string> ReportManager::syncReportLink(const core::Context& ctx, const std::string& link,
                                                        const std::string& report_folder) {
  // The path is unescaped before it is split, so an escaped "/" counts as a separator.
  auto u = utils::ParseURL(link);
  if (!u) return errs::Fail(errs::ErrURLParse(u.error()));
  std::string path;
  if (!utils::PathUnescape(u->Path, path)) {
    return errs::Fail(errs::ErrURLParse("invalid escape in " + httpclient::RedactURL(link)));
  }

  // The file's path below the report folder is what follows the third "/".
  std::size_t cut = 0;
  // e.g. path "/a/b/c/report.html" has slashes at 0, 2 and 4, so rel is "c/report.html"; "/a/b"
  // has only two and fails.
  for (int slashes = 0; slashes < 3; ++slashes) {
    cut = path.find('/', slashes == 0 ? 0 : cut + 1);
    if (cut == std::string::npos) {
      return errs::Fail(errs::ErrDownloadReports("report link without a file path: " + httpclient::RedactURL(link)));
    }
  }
  const std::string rel = path.substr(cut + 1);
  if (!SafeRelativePath(rel)) {
    Logger->Errorf("Skipping report link %s: its file path %q leaves the report folder", httpclient::RedactURL(link),
                   rel);
    return std::string();
  }
  // make_preferred turns "/" into the platform's separator.
  const fs::path local = fs::path(report_folder) / fs::path(rel).make_preferred();
  // Every missing parent folder of the file is created first.
  if (auto e = fileutils::CreateIfNotExists(local.parent_path().string(), true)) {
    return errs::Fail(errs::ErrOsCreateDir(e));
  }
  struct stat st {};
  // Any existing entry, a link included, counts as already saved; an lstat failure other than "not
  // found" also returns the path without fetching.
  if (::lstat(local.c_str(), &st) == 0 || errno != ENOENT) return local.string();

  httpclient::Request req;
  req.URL = link;
  if (auto bad = utils::CheckRequestURL(link)) return errs::Fail(errs::ErrHTTPGet(bad.Text()));
  req.Ctx = ctx;
  // A new retrying client with a 300 s time-out per link; the injected httpClient is not used for
  // file fetches.
  auto client = httpclient::GetRetriableClient(300s);
  using Stage = fileutils::FetchOutcome::Stage;
  // The outcome's stage tells where a failed fetch stopped: sending, the status, creating the
  // file, or otherwise copying the body.
  auto got = fileutils::FetchToFile(*client, std::move(req), local.string(), 0666, false);
  switch (got.stage) {
    case Stage::kDone:
      return local.string();
    case Stage::kRequest:
      return errs::Fail(errs::ErrHTTPGet(got.error.Text()));
    case Stage::kStatus:
      // Only the redacted link appears in the message, with the refused status.
      return errs::Fail(errs::ErrHTTPGet(gofmt::Sprintf("%s: status code %d", httpclient::RedactURL(link), got.status)));
    case Stage::kCreate:
      return errs::Fail(errs::Err("ERR::OS::CRT_FILe", "Error while creating the file. " + got.error.Text()));
    default:
      return errs::Fail(errs::ErrIoCopy(got.error));
  }
}

errs::error ReportManager::downloadJunitMobileReport(const core::Context& ctx, const std::string& job_id,
                                                     const std::string& reports_folder,
                                                     const models::BriselYamlConfig& cfg) {
  Logger->Debugf("Downloading report");
  // Escaped so that a key holding "@", ":" or "/" stays inside the user part.
  const std::string link = gofmt::Sprintf(global::Lookup(global::FrameworkReportURL(), Cfg->Env),
                                          utils::UserInfoEscape(cfg.User), utils::UserInfoEscape(cfg.Key),
                                          utils::PathEscape(job_id));
  // The link holds the access key: no failure text may repeat it.
  if (utils::CheckRequestURL(link)) return errs::ErrDownloadReports("the report link cannot be built");
  // The job id becomes a single folder name, so "", ".", ".." and anything holding "/" are
  // refused; "abc123" gives <reports>/abc123/report.xml.
  if (job_id.empty() || job_id == "." || job_id == ".." || job_id.find('/') != std::string::npos) {
    return errs::ErrDownloadReports(gofmt::Sprintf("job identifier %q cannot name a folder", job_id));
  }
  const fs::path folder = fs::path(reports_folder) / job_id;
  if (auto e = fileutils::CreateIfNotExists(folder.string(), true)) {
    Logger->Errorf("Error creating base download path: %v", e);
    // The folder error is returned as it is, not wrapped as a report error.
    return e;
  }
  const std::string dest = (folder / "report.xml").string();
  // A failed download comes back wrapped as a report download error.
  if (auto e = fileutils::DownloadFile(link, dest, ctx)) return errs::ErrDownloadReports(e);
  Logger->Debugf("Downloaded espresso report to %s", dest);
  return nullptr;
}

}  // namespace cindral::reportmanager
