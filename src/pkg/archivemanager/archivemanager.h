// The project archive: the ZIP that carries the project to the service, whole
// or (when the service keeps a digest of an earlier upload) differential.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/core/leftovers.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::httpclient {
class HTTPClient;
}

namespace cindral::archivemanager {

inline constexpr std::string_view kZipPrefix = "cindral-code-";
inline constexpr std::string_view kMetadataEntry = "cindral__metadata__.json";
// Caps of the digest download: what the service sends is read as a stream and
// refused past these sizes instead of exhausting memory.
inline constexpr std::uint64_t kMaxDigestDownload = 256ull << 20;
inline constexpr std::uint64_t kMaxDigestUnpacked = 1ull << 30;

struct Digest {
  std::uint64_t Hash = 0;
  std::int64_t Size = 0;
  std::string FilePath;
  bool IsDir = false;
};
using DigestMap = std::unordered_map<std::string, Digest>;
using PathSet = std::unordered_set<std::string>;

class ArchiveManager : public core::ArchiveManager {
 public:
  ArchiveManager(lumber::Logger* logger, config::Config* cfg, std::shared_ptr<httpclient::HTTPClient> client);

  errs::Result<std::string> Archive(const core::Context& ctx, const std::string& name, const std::string& job_file,
                                    models::BriselYamlConfig& cfg, const std::vector<std::string>& target_paths,
                                    const models::ProjectDetails& project,
                                    models::DifferentialUploadType kind) override;
  errs::error DeleteArchive(const std::string& path) override;
  void KeepArchive(const std::string& path) override;
  std::string GetCindralZipPrefix() override { return std::string(kZipPrefix); }
  errs::error PrintZipTree(const std::vector<std::string>& paths) override;
  errs::Result<std::string> Purge(const core::Context&) override { return std::string(); }

  // The digest of the earlier upload, for kind 1; empty for other kinds, and
  // for an empty link.
  errs::Result<DigestMap> downloadAndUnzipDigest(const std::string& link, models::DifferentialUploadType kind);

  // The path of the last archive built.
  std::string ArchiveFilePath;

 private:
  lumber::Logger* logger_;
  config::Config* cfg_;
  std::shared_ptr<httpclient::HTTPClient> client_;
  // The last archive built, while it is this run's to remove.
  core::RemovedOnForcedEnd built_;
  std::string builtPath_;
};

std::shared_ptr<ArchiveManager> NewArchiveManager(lumber::Logger* logger, config::Config* cfg,
                                                  std::shared_ptr<httpclient::HTTPClient> client);

// ---- Pieces of the archive, exposed for tests ------------------------------

// The folder of path relative to root, "/" separated; "" for root itself.
std::string getSubDir(const std::string& path, const std::string& root);
// xxHash64 (seed 0) of the whole content of an open file.
errs::Result<std::uint64_t> getDigest(int fd);
// The digest map from a downloaded digest archive: the JSON of its first entry,
// unpacked up to kMaxDigestUnpacked; link only names the download in errors.
errs::Result<DigestMap> ReadDigestZip(std::string_view body, const std::string& link);
// The digest map from the JSON of a digest file ("data": [...]).
errs::Result<DigestMap> ParseDigest(std::string_view json);
// Whether the changed share of a differential walk is too large to send it.
bool DiffMoreThanAllowed(std::uint64_t counted, std::uint64_t unchanged);
// Every walked name and all of its parent folders.
PathSet allFilesPathWithParents(const PathSet& walked);
// The first parent (top down) of path missing from set, else path itself.
std::string findPathToDelete(const std::string& path, const PathSet& set);
// What the service must delete: digest paths no longer walked, each deleted
// folder named once. Sorted, so the metadata is reproducible.
std::vector<std::string> filesToDelete(const DigestMap& digest, const PathSet& walked);
// The JSON of the metadata entry; a null list is written as null.
std::string MetadataJSON(const std::vector<std::string>* files, bool full_upload);

}  // namespace cindral::archivemanager
