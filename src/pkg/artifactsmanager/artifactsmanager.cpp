/*
 * Downloads a job's artefacts into a local folder. DownloadArtifacts asks the job API for each
 * task's links, ArtefactDestination maps each link's path to a place under the folder, and
 * syncLinks fetches it, sending account credentials only to the service's own hosts. Failures are
 * counted per task and per link, so one bad task or link does not stop the rest; they are reported
 * together at the end. DownloadArtifactsStaticVersion hands the same work to the static sync, with
 * a copy of the settings.
 */
#include "pkg/artifactsmanager/artifactsmanager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "config/config.h"
#include "pkg/artifactsmanager/service_reply.h"
#include "pkg/artifactsmanager/static_sync.h"
#include "pkg/errs/errs.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/utils/urlescape.h"

namespace cindral::artifactsmanager {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


std::string EffectivePort(const utils::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.Scheme == "https" ? "443" : "80";
}

// Whether a link points at one of the service's own hosts for env, the only
// places the account's credentials may go. Artefact links are the service's
// to choose and may point at storage elsewhere.
bool IsServiceHost(const utils::URL& link, std::string_view env) {
  // Host names are compared case-insensitively; schemes are compared exactly.
  const std::string host = utils::ToLower(link.Hostname());
  const std::string port = EffectivePort(link);
  for (const global::EnvTable* table :
       {&global::ReceptionBaseURL(), &global::DispatcherBaseURL(), &global::TovaldBaseURL(),
        &global::LogisticsBaseURL(), &global::OrchestratorBaseURL(), &global::KelvoBaseURL(),
        &global::QarnBaseURL(), &global::QarnEUBaseURL(), &global::FrontendBaseURL(), &global::StorageBaseURL(),
        &global::TunnelServerBaseURL(), &global::ZorithBaseURL(), &global::APIBaseURL(),
        &global::MobileAPIBaseURL(), &global::MobileFrameworkBaseURL()}) {
    // A table whose entry for env does not parse, or has no host, is skipped, so an empty host can
    // never match.
    auto base = utils::ParseURL(global::Lookup(*table, env));
    if (!base || base->Hostname().empty()) continue;
    if (base->Scheme == link.Scheme && utils::ToLower(base->Hostname()) == host && EffectivePort(*base) == port) {
      return true;
    }
  }
  return false;
}

// A relative path from a link may not climb out of its folder or name a root.
bool StaysInside(std::string_view rel) {
  // Any ".." segment is refused, even one like "a/../b" that would stay inside. The root checks
  // below also catch paths the platform treats as rooted without a leading "/".
  if (rel.empty() || rel.front() == '/') return false;
  for (const auto& part : utils::Split(rel, '/')) {
    if (part == "..") return false;
  }
  const fs::path p(rel);
  return !p.has_root_name() && !p.has_root_directory();
}

// lstat does not follow links, so a dangling symlink counts as taken. Any error but ENOENT (a
// permission error, say) also counts as taken, and the merge then picks the suffixed name.
bool PathTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

// Worked example: path "/tasks/abc/dir/r.html", task_id "abc", number 3. Without merging, the cut
// falls at the second "/" and the place is folder/3/dir/r.html. With merging, the cut falls at the
// third "/", rel is "dir/r.html", and the suffixed form is "dir/r-3.html". That form is used when
// task_identifier is set, or when the plain place already exists.
LinkPlace ArtefactDestination(std::string_view path, const std::string& folder, bool merge, bool task_identifier,
                              std::int64_t task_number, const std::string& task_id,
                              const std::function<bool(const std::string&)>& exists) {
  // The path's pieces at "/": the empty one before the first "/", then one
  // segment (two with merging) that the layout drops, then the rest.
  const int cuts = merge ? 3 : 2;
  std::size_t cut = std::string_view::npos;
  for (int i = 0; i < cuts; ++i) {
    // The first search starts at 0; each later one starts just past the last slash found.
    cut = path.find('/', cut == std::string_view::npos ? 0 : cut + 1);
    // Too few slashes means there is no place for the link: "/a" yields nothing, and with merging
    // so does "/a/b".
    if (cut == std::string_view::npos) return {LinkPlace::Kind::kTooShort, ""};
  }
  const std::string n = std::to_string(task_number);
  std::string rel = utils::ReplaceAll(std::string(path.substr(cut + 1)), task_id, n);
  // An empty last segment means the path ended in "/", so there is a folder but no file to save;
  // "." names no file either.
  const std::string last = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  if (last.empty() || last == ".") return {LinkPlace::Kind::kTooShort, ""};
  // Checked after the task id was replaced, so the text tested is the text that becomes the path.
  if (!StaysInside(rel)) return {LinkPlace::Kind::kOutside, ""};

  auto place = [&](const std::string& r) {
    return LinkPlace{LinkPlace::Kind::kPlaced, (fs::path(folder) / fs::path(r).make_preferred()).string()};
  };
  if (!merge) return place(rel);

  // The extension comes from the original last segment and is split at its last dot: "a.tar.gz"
  // becomes "a.tar-3.gz", and a name with no dot gets "-3" at its end.
  const std::string_view pathLast = path.substr(path.rfind('/') + 1);
  const auto dot = pathLast.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : std::string(pathLast.substr(dot));
  const std::string stem = rel.ends_with(ext) ? rel.substr(0, rel.size() - ext.size()) : rel;
  const std::string suffixed = stem + "-" + n + ext;
  if (task_identifier) return place(suffixed);
  const LinkPlace plain = place(rel);
  // Only the plain place is tested; the suffixed one is used whether or not it already exists.
  return exists(plain.dest) ? place(suffixed) : plain;
}

ArtifactsManager::ArtifactsManager(lumber::Logger* logger, const config::Config* cfg, std::string target_dir)
    : Logger(logger), Cfg(cfg), targetDir(std::move(target_dir)) {}

std::shared_ptr<ArtifactsManager> NewArtifactsManager(lumber::Logger* logger, const config::Config* cfg,
                                                      std::string target_dir) {
  return std::make_shared<ArtifactsManager>(logger, cfg, std::move(target_dir));
}

// A configured download path wins over targetDir/artifacts.
std::string ArtifactsManager::ArtefactsFolder() const {
  if (!Cfg->DownloadArtifactsPath.empty()) return Cfg->DownloadArtifactsPath;
  return (fs::path(targetDir) / "artifacts").string();
}

errs::error ArtifactsManager::DownloadArtifactsStaticVersion(const core::Context& ctx, jobmanager::model::Job job,
                                                             models::BriselYamlConfig& cfg) {
  // The sync resolves the target directory and the tool's path in the record
  // it is given, so it works on a copy of the run's settings.
  config::Config settings = *Cfg;
  StaticSyncEnv env;
  env.Cfg = &settings;
  env.Logger = Logger;
  env.ArtefactsDir = ArtefactsFolder();
  // Task numbers are read with the run's own settings, not the copy handed to the sync.
  env.TaskNumber = [this](const core::Context& c, httpclient::HTTPClient& client, const std::string& task_id) {
    return ReadTaskNumber(c, client, *Cfg, task_id);
  };
  // The folder is captured by value when the lambda is made.
  env.Flatten = [this, folder = env.ArtefactsDir](const models::BriselYamlConfig& yaml) {
    return FlattenArtefactFolders(folder, yaml, *Logger);
  };
  return DownloadStaticVersionArtefacts(ctx, env, job, cfg);
}

errs::error ArtifactsManager::DownloadArtifacts(const core::Context& ctx, jobmanager::model::Job job,
                                                models::BriselYamlConfig& cfg) {
  if (job.TasksUnknown) return TasksUnknownFailure(job, cfg);
  const std::string folder = ArtefactsFolder();
  const std::string base = global::Lookup(global::TovaldBaseURL(), Cfg->Env);
  auto client = httpclient::GetRetriableClient(300s);
  auto readFailure = [](const ServiceReply& got) {
    return errs::ErrDownloadArtifacts(got.error.Text() + std::string(kArtifactsExtra));
  };
  bool linksAnswered = false;
  LinkTally tally;
  TaskFailures failures(*Logger);
  for (const auto& task : job.Tasks) {
    failures.Seen();
    // A task whose requests fail is told and passed over; only the end of the
    // run, or a request that no task could build, ends the downloads.
    auto taskFailed = [&](const errs::error& why) { return failures.Failed(ctx, task.ID, why); };
    const std::string taskPath = utils::PathEscape(task.ID);
    auto got = GetFromService(*client, ctx, base + "/v1.0/artefacts/" + taskPath, *Cfg);
    switch (got.failure) {
      case ServiceReply::Failure::kNone: break;
      case ServiceReply::Failure::kBuild: return RequestNotBuilt(got);
      case ServiceReply::Failure::kRead:
        if (auto end = taskFailed(readFailure(got))) return end;
        continue;
      case ServiceReply::Failure::kConnect:
        if (auto end = taskFailed(httpclient::NoReplyError(
                got.error,
                errs::ErrHTTPHost(global::kTovaldHostLabel, base, Cfg->Env, {std::string(kArtifactsExtra)})))) {
          return end;
        }
        continue;
    }
    if (got.resp.StatusCode != 200) {
      // Before any task's list came, a refusal is the service's answer for
      // the whole job; after one came, it only means this task has none.
      if (linksAnswered) continue;
      return errs::ErrDownloadArtifacts(
          "Artifacts not downloaded",
          {gofmt::Sprintf("Status code for failed download artificats: %d", got.resp.StatusCode)});
    }
    auto links = DecodeLinks(got.resp.Body);
    if (!links) {
      if (auto end = taskFailed(
              errs::Err("ERR::DAR::PAR", "Unable to parse download artifacts response", {links.error().Text()}))) {
        return end;
      }
      continue;
    }
    linksAnswered = true;
    // An empty list still counts as an answer; it just leaves nothing to fetch.
    if (links->empty()) continue;
    Logger->Debugf("\nArtifacts for task id: %s\n", task.ID);
    for (const auto& link : *links) Logger->Debugf(" %s", httpclient::RedactURL(link));

    auto number = ReadTaskNumber(ctx, *client, *Cfg, task.ID);
    if (!number) {
      if (auto end = taskFailed(number.error())) return end;
      continue;
    }
    // A number of -1 passes the task over without counting it as a failure.
    if (*number == -1) continue;
    // syncLinks returns an error only when the run ends during a fetch, so this stops every
    // remaining task.
    if (auto e = syncLinks(ctx, *links, folder, cfg.MergeArtifacts, cfg.TaskIdentifierInNonConflictingArtefacts,
                           *number, task.ID, tally)) {
      return errs::ErrDownloadArtifacts("Artifacts not downloaded in the target directory",
                                        {"Unable to download artifacts from generated links", e.Text()});
    }
  }
  errs::error flattened;
  // Flattening runs even when some downloads failed. Its error is returned only if nothing else
  // failed; otherwise it is logged and the download error is returned instead.
  if (cfg.MergeArtifacts && cfg.StripParentDirectory) flattened = FlattenArtefactFolders(folder, cfg, *Logger);
  if (tally.failed == 0 && !failures.Any()) return flattened;
  if (flattened) Logger->Errorf("%s", flattened);
  // Every other task and link was still fetched; the end tells what is missing.
  std::vector<std::string> extras;
  if (failures.Any()) extras.push_back(failures.Extra());
  if (tally.failed > 0) {
    extras.push_back("Unable to download artifacts from generated links");
    extras.push_back(gofmt::Sprintf("%d of %d artefact link(s) failed", tally.failed, tally.links));
  }
  return errs::ErrDownloadArtifacts(
      tally.failed > 0 ? "Artifacts not downloaded in the target directory" : "Artifacts not downloaded",
      std::move(extras));
}

// Each link adds one to tally.links. A link that cannot be placed inside the folder, fetched or
// stored adds one to tally.failed and the loop goes on. A path too short to place is only warned
// about and is not counted as failed.
errs::error ArtifactsManager::syncLinks(const core::Context& ctx, const std::vector<std::string>& links,
                                        const std::string& folder, bool merge, bool task_identifier,
                                        std::int64_t task_number, const std::string& task_id, LinkTally& tally) {
  auto client = httpclient::GetRetriableClient(300s);
  for (const auto& link : links) {
    ++tally.links;
    // One link that cannot be saved does not cost the others: it is told,
    // counted and passed over.
    auto failed = [&](const errs::error& why) {
      ++tally.failed;
      Logger->Errorf("Unable to download artefact link %s: %v", httpclient::RedactURL(link), why);
    };
    auto u = utils::ParseURL(link);
    if (!u) {
      failed(errs::New("the link is not a valid address"));
      continue;
    }
    std::string path;
    if (!utils::PathUnescape(u->Path, path)) {
      failed(errs::New("invalid escape in its path"));
      continue;
    }
    LinkPlace place = ArtefactDestination(path, folder, merge, task_identifier, task_number, task_id, PathTaken);
    if (place.kind == LinkPlace::Kind::kTooShort) {
      Logger->Warnf("Skipping artefact link %s: its path has no place in the artefacts folder",
                    httpclient::RedactURL(link));
      continue;
    }
    // This case is counted as failed directly, with its own message rather than through the failed
    // helper.
    if (place.kind == LinkPlace::Kind::kOutside) {
      ++tally.failed;
      Logger->Errorf("Skipping artefact link %s: its destination would leave the artefacts folder",
                     httpclient::RedactURL(link));
      continue;
    }
    if (auto bad = utils::CheckRequestURL(link)) {
      failed(bad);
      continue;
    }
    // rel may hold subfolders, so the destination's parent is made for each link, not just the top
    // folder.
    if (auto e = fileutils::CreateIfNotExists(fs::path(place.dest).parent_path().string(), true)) {
      failed(e);
      continue;
    }
    httpclient::Request req;
    req.URL = link;
    req.Ctx = ctx;
    // The account's user and key go only to a service host; any other link is fetched without
    // credentials.
    if (IsServiceHost(*u, Cfg->Env)) req.SetBasicAuth(Cfg->User, Cfg->Key);
    auto got = fileutils::FetchToFile(*client, std::move(req), place.dest, 0666, false);
    if (!got.error) continue;
    // The end of the run ends the download; it is no fault of the link.
    if (ctx.Done()) return ctx.Err() ? ctx.Err() : core::ErrCanceled;
    failed(FetchFailure(got, link));
  }
  return nullptr;
}

}  // namespace cindral::artifactsmanager
