// The job's artefact archives: wait under a back-off until the job API reports
// the artefacts as finished, then fetch the archive links the logistics
// service gives.
#include <chrono>
#include <filesystem>

#include "config/config.h"
#include "pkg/artifactsmanager/artifactsmanager.h"
#include "pkg/artifactsmanager/service_reply.h"
#include "pkg/errs/errs.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/backoff.h"
#include "pkg/utils/url.h"
#include "pkg/utils/urlescape.h"

namespace cindral::artifactsmanager {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The three states ArtefactsState can give. DownloadArtifactsZip stops on the first, downloads on
// the second, and waits and polls again on anything else.
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kInProgress = "in-progress";

// The wait between status polls: it starts at 1.5 s and grows by a factor of 2 with 5% jitter, is
// capped at 120 s, and allows at most 7 retries.
utils::BackoffOptions ArchiveBackoff() {
  utils::BackoffOptions o;
  o.First = 1500ms;
  o.Factor = 2;
  o.Jitter = 0.05;
  o.Cap = std::chrono::milliseconds(120s);
  o.MaxRetries = 7;
  return o;
}

}  // namespace

// Folds per-artefact statuses into one state, counting "deleted" as failed. Examples: {completed,
// deleted} gives completed, so a partly lost set still goes on to download; {failed, in-progress}
// gives in-progress; {failed, deleted} gives failed.
std::string ArtefactsState(const std::vector<std::string>& statuses) {
  if (statuses.empty()) return std::string(kFailed);
  std::size_t failed = 0, completed = 0;
  for (const auto& s : statuses) {
    if (s == "failed" || s == "deleted") ++failed;
    else if (s == kCompleted) ++completed;
  }
  // This check must come before the completed one. When every status failed, failed + completed
  // also equals the size, so the job would otherwise be reported completed.
  if (failed == statuses.size()) return std::string(kFailed);
  if (failed + completed == statuses.size()) return std::string(kCompleted);
  return std::string(kInProgress);
}

// Asks the job API once for job_id's artefact statuses and reduces them to one state. Each
// transport, status or parse failure becomes an error rather than a state, and
// DownloadArtifactsZip returns it at once without further polls.
errs::Result<std::string> ArtifactsManager::pollArtifactsUploadStatus(const core::Context& ctx,
                                                                      const std::string& job_id) {
  Logger->Infof("Checking artifacts upload status for job ID: %s", job_id);
  const std::string base = global::Lookup(global::TovaldBaseURL(), Cfg->Env);
  auto client = httpclient::GetRetriableClient(180s);
  // The job id is path-escaped, so an id holding "/" or "?" stays a single path segment.
  auto got = GetFromService(*client, ctx, base + "/v1.0/job/" + utils::PathEscape(job_id) + "/artefacts", *Cfg);
  switch (got.failure) {
    case ServiceReply::Failure::kNone: break;
    case ServiceReply::Failure::kBuild: return errs::Fail(RequestNotBuilt(got));
    case ServiceReply::Failure::kRead:
      return errs::Fail(errs::Err("ERR::DAR::READ", got.error.Text() + std::string(kArtifactsExtra), {got.error.Text()}));
    case ServiceReply::Failure::kConnect:
      return errs::Fail(httpclient::NoReplyError(
          got.error, errs::ErrHTTPHost(global::kTovaldHostLabel, base, Cfg->Env, {std::string(kArtifactsExtra)})));
  }
  if (got.resp.StatusCode != 200) {
    Logger->Debugf("Artifacts status check failed for job ID: %s, with status code: %d", job_id, got.resp.StatusCode);
    return errs::Fail(errs::New(gofmt::Sprintf("artifacts status check failed with status code: %d", got.resp.StatusCode)));
  }
  auto statuses = DecodeArtefactStatuses(got.resp.Body);
  if (!statuses) {
    return errs::Fail(
        errs::Err("ERR::DAR::PAR", "Unable to parse download artifacts status response", {statuses.error().Text()}));
  }
  return ArtefactsState(*statuses);
}

// Saves each link whose unescaped path ends in ".zip" into folder, under the last segment of that
// path; any other link is skipped without being counted. The first error stops the loop and comes
// back with the count so far, which includes the link that failed.
std::pair<int, errs::error> ArtifactsManager::downloadFromLinks(const core::Context& ctx,
                                                                const std::vector<std::string>& links,
                                                                const std::string& folder) {
  int count = 0;
  auto client = httpclient::GetRetriableClient(300s);
  for (const auto& link : links) {
    auto u = utils::ParseURL(link);
    std::string path;
    if (!u || !utils::PathUnescape(u->Path, path) || !path.ends_with(".zip")) continue;
    // With no "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    // "/a/b/out.zip" gives "out.zip".
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
      Logger->Errorf("Skipping archive link %s: it names no file", httpclient::RedactURL(link));
      continue;
    }
    // Counted before the folder or the fetch is tried, so a zip link that then fails still counts.
    ++count;
    // The folder is made only once a zip link is found, so a reply with none leaves no empty
    // folder.
    if (auto e = fileutils::CreateIfNotExists(folder, true)) return {count, e};
    if (auto bad = utils::CheckRequestURL(link)) return {count, bad};
    // Archive links are signed storage links: no account credentials go along.
    httpclient::Request req;
    req.URL = link;
    req.Ctx = ctx;
    auto got = fileutils::FetchToFile(*client, std::move(req), (fs::path(folder) / name).string(), 0666, false);
    if (got.error) return {count, FetchFailure(got, link)};
  }
  return {count, nullptr};
}

// Polls the job's artefact state, waiting between polls under ArchiveBackoff. Once the state is
// completed, it asks the logistics service for archive links and downloads them. Success needs at
// least one zip link saved. If the context ends or the back-off gives no further retry, the
// generic download error is returned.
errs::error ArtifactsManager::DownloadArtifactsZip(const core::Context& ctx, const std::string& job_id) {
  utils::Backoff backoff(ArchiveBackoff());
  const std::string base = global::Lookup(global::LogisticsBaseURL(), Cfg->Env);
  for (;;) {
    // Checked at the top of each pass, so a cancelled run makes no further request and ends with
    // the generic error below.
    if (ctx.Done()) break;
    Logger->Debugf("Attempting to download artifacts zip for job ID: %s", job_id);
    auto state = pollArtifactsUploadStatus(ctx, job_id);
    if (!state) return state.error();
    if (*state == kFailed) return errs::New(gofmt::Sprintf("artifacts generation failed for job ID: %s", job_id));
    if (*state == kCompleted) {
      Logger->Infof("All artifacts are ready for download for job ID: %s", job_id);
      auto client = httpclient::GetClient(300s);
      auto got = GetFromService(*client, ctx,
                                base + gofmt::Sprintf("/v1.0/artefacts/%s/user/download", utils::PathEscape(job_id)),
                                *Cfg);
      switch (got.failure) {
        case ServiceReply::Failure::kNone: break;
        case ServiceReply::Failure::kBuild: return RequestNotBuilt(got);
        case ServiceReply::Failure::kRead:
          return errs::ErrDownloadArtifacts(got.error.Text() + std::string(kArtifactsExtra));
        case ServiceReply::Failure::kConnect:
          return httpclient::NoReplyError(
              got.error,
              errs::ErrHTTPHost(global::kLogisticsHostLabel, base, Cfg->Env, {std::string(kArtifactsExtra)}));
      }
      if (got.resp.StatusCode != 200) return nullptr;
      auto links = DecodeLinks(got.resp.Body);
      if (!links) {
        return errs::Err("ERR::DAR::PAR", "Unable to parse download artifacts zip response", {links.error().Text()});
      }
      auto [count, failure] = downloadFromLinks(ctx, *links, ArtefactsFolder());
      if (failure) {
        return errs::Err("ERR::DAR::PAR", "Unable to download artifacts zip from the download links",
                         {failure.Text()});
      }
      // A count of zero means the reply held no zip link. The loop waits and asks again, as it
      // does for an in-progress state.
      if (count > 0) return nullptr;
    }
    // Any step but kRetry (the context ending or the retries used up) leaves the loop.
    if (backoff.Wait(ctx) != utils::Backoff::Step::kRetry) break;
  }
  return errs::ErrDownloadArtifacts();
}

}  // namespace cindral::artifactsmanager
