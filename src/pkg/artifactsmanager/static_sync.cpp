/*
 * Downloads the artefacts of jobs whose job file uses a static version.
 * DownloadStaticVersionArtefacts hands real-device frameworks to the device-log download; for the
 * other jobs it asks the logistics service for each task's signed link and gets the task's number
 * through env.TaskNumber. SyncLink then fetches the task's files into a temporary folder per task,
 * either with the azcopy tool or through the blob SDK on BlobSlots, walks that folder and copies
 * each file to the place StaticDestination gives it in the artefacts folder. Failures of single
 * tasks are gathered in TaskFailures, and the optional flatten step runs after the last task.
 */
#include "pkg/artifactsmanager/static_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/config.h"
#include "pkg/artifactsmanager/device_logs.h"
#include "pkg/artifactsmanager/service_reply.h"
#include "pkg/core/channel.h"
#include "pkg/core/models/job_record.h"
#include "pkg/core/leftovers.h"
#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jobmanager/model/job.h"
#include "pkg/jobmanager/model/json_fields.h"
#include "pkg/lumber/logger.h"
#include "pkg/storage/azblob_reader.h"
#include "pkg/utils/azcopy.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/service_time.h"
#include "pkg/utils/text.h"
#include "pkg/utils/urlescape.h"
#include "pkg/utils/utils.h"
#include "platform/process.h"

namespace cindral::artifactsmanager {
namespace {

namespace fs = std::filesystem;

// Timeout of the retriable client used for the logistics and task number requests.
constexpr auto kClientTimeout = std::chrono::seconds(300);
// At most this many blobs are downloaded at once.
constexpr int kBlobSlots = 30;
// Both the listing and every blob download use this container.
constexpr std::string_view kArtefactsContainer = "artefacts";

// Measured on the steady clock, so a change of the wall clock does not distort the time logged.
std::string Elapsed(std::chrono::steady_clock::time_point since) {
  return utils::DurationString(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

// mkdir -p, each new folder with mode.
errs::error MakeFolders(const fs::path& path, mode_t mode) {
  // An empty path, such as the parent of a bare file name, needs no folder.
  if (path.empty()) return nullptr;
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder; any other existing
  // entry fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return errs::New(gofmt::Sprintf("mkdir %s: %s", path.string(), std::strerror(ENOTDIR)));
  }
  // Parents come first; the check on parent_path stops the recursion at the root, whose parent is
  // itself.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto e = MakeFolders(path.parent_path(), mode)) return e;
  }
  // EEXIST is tolerated because a parallel blob download may make the same folder between the stat
  // above and this mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return errs::New(gofmt::Sprintf("mkdir %s: %s", path.string(), std::strerror(errno)));
  }
  return nullptr;
}

// Whether path, taken lexically, lies strictly below folder.
bool Below(const fs::path& folder, const fs::path& path) {
  // For folder "/t", the path "/t/a/../../x" normalises to "/x", whose relative path "../x" is
  // refused; "/t" itself gives "." and is refused too.
  fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

// The extension of the last element of a "/"-separated path, dot included.
std::string_view Extension(std::string_view rel) {
  // Only a dot in the last element counts: "a/b.tar.gz" gives ".gz", while "a.b/c" gives none.
  std::string_view last = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// The files below root, "/"-separated relative paths, each folder's entries in
// name order. Links are neither followed nor copied; unreadable entries are
// passed over.
void Walk(const fs::path& root, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // An error on opening the folder or on moving to the next entry ends its listing; the entries
  // read so far are kept.
  for (fs::directory_iterator it(root / prefix, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    std::string rel = prefix.empty() ? entry.path().filename().string()
                                     : prefix + "/" + entry.path().filename().string();
    std::error_code st;
    // Checked before is_directory, so a link to a folder is never followed.
    if (entry.is_symlink(st)) continue;
    // Entries that are neither folders nor regular files, such as sockets, are left out.
    if (entry.is_directory(st)) Walk(root, rel, out);
    else if (entry.is_regular_file(st)) out.push_back(rel);
  }
}

// Runs fn for each submitted blob on at most `slots` tasks at once; Submit
// waits while all are busy. The tasks are joined by Wait or at destruction.
class BlobSlots {
 public:
  using Fn = std::function<void(const core::Context&, const storage::BlobItem&)>;
  // run_ is a child of ctx, cancelled by Cancel or by destruction, and every call of fn gets it.
  BlobSlots(const core::Context& ctx, int slots, Fn fn) : slots_(slots), fn_(std::move(fn)) {
    auto [run, cancel] = core::WithCancel(ctx);
    run_ = std::move(run);
    cancel_ = std::move(cancel);
  }
  BlobSlots(const BlobSlots&) = delete;
  BlobSlots& operator=(const BlobSlots&) = delete;
  // Cancel first, then wait: returning early, as on a listing failure, stops the downloads before
  // the locals they use are gone.
  ~BlobSlots() {
    cancel_();
    Wait();
  }

  // A task the system refuses a thread leaves the blob to the tasks there
  // are, or, with none, to the calling thread.
  void Submit(storage::BlobItem blob) {
    // A blob the queue takes at once needs no new task.
    if (queue_.TrySend(blob)) return;
    if (static_cast<int>(tasks_.size()) < slots_) {
      // Its place first: once the thread runs, keeping it must not fail.
      tasks_.emplace_back();
      auto task = core::StartThread("the artefacts' download", [this] {
        while (auto next = queue_.Recv()) fn_(run_, *next);
      });
      if (task) {
        tasks_.back() = std::move(*task);
      } else {
        tasks_.pop_back();
        // With no task running at all, the blob is downloaded on the calling thread, under run_.
        if (tasks_.empty()) return fn_(run_, blob);
      }
    }
    // This call blocks until one of the running tasks takes the blob, which is what limits the
    // downloads to slots_ at once.
    queue_.Send(std::move(blob));
  }
  void Cancel() { cancel_(); }
  void Wait() {
    queue_.Close();
    // Destroying each jthread joins it; since the queue is closed first, every task ends after its
    // current blob.
    tasks_.clear();  // joins
  }

 private:
  const int slots_;
  Fn fn_;
  core::Context run_;
  core::CancelFunc cancel_;
  core::Channel<storage::BlobItem> queue_{0};
  std::list<std::jthread> tasks_;
};

errs::error DownloadOneBlob(const core::Context& ctx, lumber::Logger* logger, const storage::BlobReader& reader,
                            const storage::BlobItem& blob, const std::string& task_id, const fs::path& folder) {
  // Blob "T1/logs/a.txt" of task "T1" becomes "logs/a.txt"; leading slashes are dropped so that
  // the joined path stays relative.
  std::string_view rel = blob.Name;
  if (rel.starts_with(task_id)) rel.remove_prefix(task_id.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  const fs::path local = folder / fs::path(std::string(rel));
  // A name that leaves the task folder, for example through "..", is refused and nothing is
  // written.
  if (!Below(folder, local)) {
    return errs::New(gofmt::Sprintf("the blob's path %q leaves the download folder", blob.Name));
  }
  if (auto e = MakeFolders(local.parent_path(), 0777)) {
    logger->Errorf("Failed to create directory: %v", e);
    // Failures to make the folder or the file are logged here and return null, so the caller logs
    // nothing more for them.
    return nullptr;
  }
  // O_NOFOLLOW refuses a link in place of the file, and O_TRUNC drops what an earlier run left
  // there.
  int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger->Errorf("Failed to create file: %v", errs::New(gofmt::Sprintf("open %s: %s", local.string(),
                                                                           std::strerror(errno))));
    return nullptr;
  }
  errs::error failure = reader.DownloadToFile(ctx, kArtefactsContainer, blob, fd);
  // A failed close counts only when the download itself succeeded, so the first failure is the one
  // reported.
  if (::close(fd) != 0 && !failure) failure = errs::New(gofmt::Sprintf("close %s: %s", local.string(), std::strerror(errno)));
  if (!failure) return nullptr;
  // A part of a blob must never pass for the whole file.
  std::error_code ec;
  fs::remove(local, ec);
  return failure;
}

// The job API's reply with one task's signed link.
errs::Result<std::string> DecodeLinkReply(const std::string& body) {
  // Parsed without exceptions; a discarded value means the body was not JSON.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return errs::Fail(errs::New("invalid character in the reply: not JSON"));
  jobmanager::model::JsonFields f(j);
  std::string status, link;
  // The signed link comes from "data"; the status is only checked for its type.
  f.Str("status", status).Str("data", link);
  if (!f.ok()) return errs::Fail(errs::New(f.error()));
  return link;
}

}  // namespace

bool IsRealDeviceFramework(std::string_view framework_name) {
  std::string name = utils::ToLower(framework_name);
  // Compared in lower case, so any mix of cases matches these two frameworks.
  return name == "android/espresso" || name == "ios/xcui";
}

errs::Result<std::string> TaskTempFolder(config::Config* cfg, const std::string& task_id) {
  auto target = cfg->GetTargetDirectory();
  if (!target) return errs::Fail(target.error());
  // The id must be one plain path element: an empty name, ".", "..", a "/" or a NUL would move the
  // folder elsewhere.
  if (task_id.empty() || task_id == "." || task_id == ".." || task_id.find('/') != std::string::npos ||
      task_id.find('\0') != std::string::npos) {
    return errs::Fail(errs::New(gofmt::Sprintf("task id %q cannot name a folder", task_id)));
  }
  // The folder is <target>/<work folder>/artefacts/tmp/<task id>.
  return (fs::path(*target) / global::WorkFolderName / "artefacts" / "tmp" / task_id).string();
}

std::string StaticDestination(std::string_view rel, const std::string& task_id, std::int64_t task_number, bool merge,
                              bool task_identifier, const std::function<bool(const std::string&)>& taken) {
  const std::string n = std::to_string(task_number);
  std::string out;
  if (merge) {
    // With merging, "T1/out/T1.log" of task "T1" numbered 7 becomes "7/out/7.log", and the
    // suffixed form is "7/out/7-T1.log".
    std::string r = utils::ReplaceAll(std::string(rel), task_id, n);
    std::string_view ext = Extension(rel);
    std::string stem = !ext.empty() && std::string_view(r).ends_with(ext) ? r.substr(0, r.size() - ext.size()) : r;
    std::string suffixed = stem + "-" + task_id + std::string(ext);
    // The suffixed name is taken when task identifiers are asked for or when the plain name
    // already exists in the artefacts folder.
    out = task_identifier || taken(r) ? suffixed : r;
  } else {
    auto slash = rel.find('/');
    // A file at the top of the folder has no head folder: it goes below the
    // task number alone.
    if (slash == std::string_view::npos) out = n + "/" + std::string(rel);
    else out = std::string(rel.substr(0, slash)) + "/" + n + "/" + utils::ReplaceAll(std::string(rel.substr(slash + 1)), task_id, n);
  }
  // A destination that would leave the artefacts folder gives "", which the caller skips.
  if (!Below(".", fs::path(out))) return "";
  return out;
}

errs::error Copy(const std::string& src, const std::string& dst) {
  const std::string name = "." + fs::path(dst).filename().string() + ".part-";
  // Registered from the moment it exists: a stopped run leaves no part of it.
  auto temp = core::FileBeside::Create(dst, 0666, [&] { return name + utils::RandSeq(10); });
  if (!temp) return temp.error();
  if (auto e = fileutils::CopyInto(src, temp->Fd(), temp->Path(), false)) return e;
  if (const int e = temp->Close()) return errs::New(gofmt::Sprintf("close %s: %s", temp->Path(), std::strerror(e)));
  // Commit renames the finished file onto dst, so dst shows either its old content or the whole
  // copy.
  if (const int e = temp->Commit()) {
    return errs::New(gofmt::Sprintf("rename %s %s: %s", temp->Path(), dst, std::strerror(e)));
  }
  return nullptr;
}

errs::Result<std::string> DownloadAtTmp(const core::Context& ctx, const std::string& link, lumber::Logger* logger,
                                        config::Config* cfg, const std::string& task_id) {
  std::string tool = utils::GetAzcopyBinaryPath(cfg);
  if (auto found = platform::LookPathAbsolute("azcopy")) {
    auto version = utils::FetchCurrentVersion(ctx, *found);
    std::string text = version ? *version : "";
    logger->Debugf("Path %s and version %s of custom AZcopy", *found, text);
    // The tool from the settings is replaced by an azcopy found on the path only when that one
    // reports a version.
    if (!text.empty()) tool = *found;
  }
  auto folder = TaskTempFolder(cfg, task_id);
  if (!folder) return folder;
  // The task's folder is made before the tool runs.
  if (auto e = MakeFolders(*folder, 0777)) return errs::Fail(e);

  const auto start = std::chrono::steady_clock::now();
  execute::ExecOptions options;
  options.StreamStdio = true;
  // Run directly with its arguments: a signed link is passed as it is, never
  // read by a shell.
  execute::ExecResult r = execute::RunProgram(
      ctx, tool, {"sync", "--recursive", link, fs::path(*folder).lexically_normal().string()}, options);
  if (r.Error) {
    logger->Errorf("Download failed in %s", Elapsed(start));
    // The time taken is logged on failure as well, and the tool's error is returned.
    return errs::Fail(r.Error);
  }
  logger->Infof("Download completed in %s", Elapsed(start));
  return folder;
}

errs::Result<std::string> DownloadAtTmpUsingAzureSDK(const core::Context& ctx, lumber::Logger* logger,
                                                     const std::string& link, const std::string& task_id,
                                                     config::Config* cfg) {
  auto target = cfg->GetTargetDirectory();
  if (!target) return errs::Fail(target.error());
  // A link that cannot be parsed is logged and returned before any folder is made.
  auto signed_link = storage::ParseSignedLink(link);
  if (!signed_link) {
    logger->Errorf("error occurred while parsing artefact SAS %v", signed_link.error());
    return errs::Fail(signed_link.error());
  }
  auto folder = TaskTempFolder(cfg, task_id);
  if (!folder) return folder;
  if (auto e = MakeFolders(*folder, 0777)) return errs::Fail(e);

  const auto start = std::chrono::steady_clock::now();
  const storage::BlobReader reader(*signed_link);
  const fs::path root(*folder);
  BlobSlots slots(ctx, kBlobSlots, [&](const core::Context& run, const storage::BlobItem& blob) {
    // A failed blob is only logged, so the task's other blobs are still downloaded.
    if (auto e = DownloadOneBlob(run, logger, reader, blob, task_id, root)) {
      logger->Errorf("error occurred while downloading file %s %v", blob.Name, e);
    }
  });
  // Pages through the blobs of the artefacts container for the task.
  storage::BlobPager pager(reader, std::string(kArtefactsContainer), task_id);
  while (pager.More()) {
    auto page = pager.NextPage(ctx);
    if (!page) {
      logger->Errorf("Failed to list blobs: %v", page.error());
      // The task's files are not copied now, so the downloads under way are
      // stopped rather than awaited.
      slots.Cancel();
      // Returning destroys slots, and its destructor waits for the cancelled downloads to end.
      return errs::Fail(page.error());
    }
    // Submit can block while every slot is busy, which slows the listing down to the pace of the
    // downloads.
    for (auto& blob : page->Blobs) slots.Submit(std::move(blob));
  }
  // Every download has ended before the folder is returned, so the walk that follows sees complete
  // files.
  slots.Wait();
  logger->Debugf("Artefact download complete");
  logger->Infof("Download completed in %s", Elapsed(start));
  return folder;
}

void SyncLink(const core::Context& ctx, lumber::Logger* logger, const std::string& link,
              const std::string& artefacts_dir, bool merge, bool task_identifier, std::int64_t task_number,
              const std::string& task_id, config::Config* cfg) {
  errs::Result<std::string> folder;
  // A global switch chooses between the blob SDK and the external tool.
  if (global::UseAzureSDK) {
    logger->Debugf("Downloading artefacts using azure-sdk");
    folder = DownloadAtTmpUsingAzureSDK(ctx, logger, link, task_id, cfg);
  } else {
    folder = DownloadAtTmp(ctx, link, logger, cfg, task_id);
  }
  if (!folder) {
    logger->Errorf("error syncing artefacts error: %+v", folder.error());
    // A failed fetch is only logged; SyncLink returns nothing, so the caller cannot count it as a
    // task failure.
    return;
  }
  std::vector<std::string> files;
  Walk(*folder, "", files);
  const fs::path root(artefacts_dir);
  // A file whose presence cannot be checked counts as not taken.
  auto taken = [&](const std::string& rel) {
    auto present = fileutils::Exists((root / rel).string());
    return present && *present;
  };
  // A file that cannot be copied does not keep the task's other files back.
  int failed = 0;
  for (const auto& rel : files) {
    // A run that has ended stops the copying without a word.
    if (ctx.Done()) return;
    std::string dest = StaticDestination(rel, task_id, task_number, merge, task_identifier, taken);
    // Destinations that would leave the artefacts folder are skipped without a log line.
    if (dest.empty()) continue;
    const fs::path to = root / dest;
    // Destination folders get mode 0755, while the temporary folders get 0777.
    errs::error e = MakeFolders(to.parent_path(), 0755);
    // The copy is tried only once the destination's folder exists.
    if (!e) e = Copy((fs::path(*folder) / rel).string(), to.string());
    if (e) {
      ++failed;
      logger->Errorf("error syncing artefacts error: %+v", e);
    }
  }
  if (failed > 0) {
    logger->Errorf("%d of %d artefact file(s) of task %s could not be copied into the artefacts folder", failed,
                   files.size(), task_id);
  }
}

errs::error DownloadStaticVersionArtefacts(const core::Context& ctx, const StaticSyncEnv& env,
                                           const jobmanager::model::Job& job, const models::BriselYamlConfig& yaml) {
  config::Config* cfg = env.Cfg;
  lumber::Logger* logger = env.Logger;
  if (IsRealDeviceFramework(yaml.Framework.Name)) {
    return DownloadArtefactsForRealDeviceFrameworks(ctx, cfg, logger, job, yaml, env.ArtefactsDir);
  }
  // A job without a task list cannot be fetched task by task, so one error names the artefacts it
  // declares.
  if (job.TasksUnknown) return TasksUnknownFailure(job, yaml);
  const std::string logistics = global::Lookup(global::LogisticsBaseURL(), cfg->Env);
  auto client = httpclient::GetRetriableClient(kClientTimeout);
  // Set once any task's link reply has decoded; it changes how a refusal of later tasks is read.
  bool running = false;
  TaskFailures failures(*logger);
  // What the downloads end with once every task had its turn.
  auto missing = [&]() -> errs::error {
    if (!failures.Any()) return nullptr;
    return errs::ErrDownloadArtifacts("Artifacts not downloaded", {failures.Extra()});
  };
  for (const auto& task : job.Tasks) {
    // Counted before its request, so the closing error's total includes tasks that were skipped or
    // failed.
    failures.Seen();
    // A task whose requests fail is told and passed over; only the end of the
    // run, or a request that no task could build, ends the downloads.
    auto taskFailed = [&](const errs::error& why) { return failures.Failed(ctx, task.ID, why); };
    auto got = GetFromService(*client, ctx, logistics + "/v1.0/artefacts/" + utils::PathEscape(task.ID) + "/path", *cfg);
    switch (got.failure) {
      case ServiceReply::Failure::kNone: break;
      // A request that cannot be built ends the downloads at once and is not recorded as a task
      // failure.
      case ServiceReply::Failure::kBuild: return RequestNotBuilt(got);
      case ServiceReply::Failure::kRead:
        // taskFailed returns non-null only for an ended run or a request error, and then the
        // downloads stop.
        if (auto end = taskFailed(errs::ErrDownloadArtifacts(got.error.Text() + ":ARTIFACTS"))) return end;
        continue;
      case ServiceReply::Failure::kConnect:
        if (auto end = taskFailed(httpclient::NoReplyError(
                got.error, errs::ErrHTTPHost(global::kLogisticsHostLabel, logistics, cfg->Env, {":ARTIFACTS"})))) {
          return end;
        }
        continue;
    }
    const httpclient::Response* resp = &got.resp;
    if (resp->StatusCode != 200) {
      // Before any task's list came, a refusal is the service's answer for
      // the whole job; after one came, it only means this task has none.
      if (running) continue;
      return errs::ErrDownloadArtifacts(
          "Artifacts not downloaded", {gofmt::Sprintf("Status code for failed download artificats: %d", resp->StatusCode)});
    }
    auto link = DecodeLinkReply(resp->Body);
    if (!link) {
      if (auto end = taskFailed(errs::ErrArtifactsPol(link.error().Text()))) return end;
      continue;
    }
    running = true;
    // An empty link means the task has no artefacts; running is already set.
    if (link->empty()) continue;
    logger->Debugf("\nArtifacts ready to be downloaded for task id: %s\n", task.ID);

    auto number = env.TaskNumber(ctx, *client, task.ID);
    if (!number) {
      if (auto end = taskFailed(number.error())) return end;
      continue;
    }
    // A task with no number in its reply is skipped.
    if (*number == -1) continue;

    if (link->find("amazonaws.com") != std::string::npos) {
      logger->Warnf("Downloading of artifacts via cli is not supported for AWS as of now!");
      // Links to either of these two hosts end the loop: the remaining tasks are not tried, and
      // only the failures recorded so far are reported.
      return missing();
    }
    if (link->find("storage.googleapis.com") != std::string::npos) {
      logger->Warnf("Downloading of artifacts via cli is not supported for GCP as of now!");
      return missing();
    }
    logger->Debugf("\nDownloading artefacts for task id: %s\n", task.ID);
    // SyncLink reports its failures only in the log, so they never reach TaskFailures.
    SyncLink(ctx, logger, *link, env.ArtefactsDir, yaml.MergeArtifacts, yaml.TaskIdentifierInNonConflictingArtefacts,
             *number, task.ID, cfg);
    logger->Debugf("\nDownloading artefacts completed successfully for task id: %s\n", task.ID);
  }
  errs::error flattened;
  // Flattening needs merging, stripping of the parent folder and a Flatten function, all three.
  if (yaml.MergeArtifacts && yaml.StripParentDirectory && env.Flatten) flattened = env.Flatten(yaml);
  if (!failures.Any()) return flattened;
  if (flattened) logger->Errorf("%s", flattened);
  // With task failures, the flatten error is only logged and the missing tasks are reported.
  return missing();
}

}  // namespace cindral::artifactsmanager
