// The artefact downloader: after a job has ended it fetches each task's
// artefacts into the artefacts folder under a layout built from the links,
// flattens the named artefact folders when asked, and fetches the job's
// artefact archives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/interfaces.h"

namespace cindral::config {
struct Config;
}

namespace cindral::artifactsmanager {

// Where one artefact link lands inside the artefacts folder.
struct LinkPlace {
  enum class Kind { kPlaced, kTooShort, kOutside };
  Kind kind = Kind::kPlaced;
  std::string dest;  // with kPlaced: the file's path
};

// The destination of a link whose decoded path is path, for a task with the
// given identifier and number. Without merging the path after its first
// segment is kept (below the task number); with merging the path after its
// second segment, suffixed "-<number>" when the name is taken (exists says so)
// or task identifiers are asked for.
LinkPlace ArtefactDestination(std::string_view path, const std::string& folder, bool merge, bool task_identifier,
                              std::int64_t task_number, const std::string& task_id,
                              const std::function<bool(const std::string&)>& exists);

// The overall state of a job's artefacts from their statuses: "failed",
// "completed" or "in-progress".
std::string ArtefactsState(const std::vector<std::string>& statuses);

// Lifts every file below each folder of the artefacts folder named by an
// "uploadArtefacts" entry to the top of that folder, renaming clashes.
errs::error FlattenArtefactFolders(const std::string& artefacts_folder, const models::BriselYamlConfig& cfg,
                                   lumber::Logger& logger);
// Moves every file below current into root; counter holds how often each file
// name was placed so far, shared by all levels below one top folder.
errs::error moveFiles(const std::string& root, const std::string& current, lumber::Logger& logger,
                      std::map<std::string, int>& counter);

class ArtifactsManager : public core::ArtifactsManager {
 public:
  ArtifactsManager(lumber::Logger* logger, const config::Config* cfg, std::string target_dir);

  errs::error DownloadArtifacts(const core::Context& ctx, jobmanager::model::Job job,
                                models::BriselYamlConfig& cfg) override;
  errs::error DownloadArtifactsStaticVersion(const core::Context& ctx, jobmanager::model::Job job,
                                             models::BriselYamlConfig& cfg) override;
  errs::error DownloadArtifactsZip(const core::Context& ctx, const std::string& job_id) override;

  // The folder every download of the manager writes below.
  std::string ArtefactsFolder() const;

  // Links seen and links that could not be saved, over all tasks of a download.
  struct LinkTally {
    int links = 0;
    int failed = 0;
  };
  // Saves each link it can; one that cannot be saved is logged, counted in
  // tally and passed over. Fails only when the run ends.
  errs::error syncLinks(const core::Context& ctx, const std::vector<std::string>& links, const std::string& folder,
                        bool merge, bool task_identifier, std::int64_t task_number, const std::string& task_id,
                        LinkTally& tally);
  errs::Result<std::string> pollArtifactsUploadStatus(const core::Context& ctx, const std::string& job_id);
  // How many ".zip" links were taken up, and the failure that ended the work.
  std::pair<int, errs::error> downloadFromLinks(const core::Context& ctx, const std::vector<std::string>& links,
                                                const std::string& folder);

 private:
  lumber::Logger* Logger;
  const config::Config* Cfg;
  std::string targetDir;
};

std::shared_ptr<ArtifactsManager> NewArtifactsManager(lumber::Logger* logger, const config::Config* cfg,
                                                      std::string target_dir);

}  // namespace cindral::artifactsmanager
