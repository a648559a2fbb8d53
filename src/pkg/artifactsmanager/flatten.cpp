// The flatten step: every file below a named artefact folder is lifted to the
// top of that folder, clashing names numbered "<stem>_<n><ext>".
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pkg/artifactsmanager/artifactsmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "platform/file_mode.h"

namespace cindral::artifactsmanager {
namespace fs = std::filesystem;

namespace {

// A directory entry as the flatten step needs it: its name, and whether it is a folder to descend
// into.
struct Entry {
  std::string name;
  // Read from symlink_status, so a link to a folder counts as a file and is never descended into.
  bool folder = false;  // a real folder, not a link to one
};

// The folder's entries in name order.
errs::Result<std::vector<Entry>> ListFolder(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // A folder that cannot be opened yields an error text in the form "open <path>: <reason>".
  if (ec) return errs::Fail(errs::New(gofmt::Sprintf("open %s: %s", path, ec.message())));
  std::vector<Entry> entries;
  // increment(ec) stops the loop on a read error; the check after the loop then turns it into a
  // failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    // An entry whose status cannot be read is listed as a file.
    entries.push_back({it->path().filename().string(), !sec && fs::is_directory(st)});
  }
  if (ec) return errs::Fail(errs::New(gofmt::Sprintf("readdirent %s: %s", path, ec.message())));
  // Sorted by name, so files are moved in a fixed order, and that order decides which of two
  // clashing files keeps the plain name.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// The extension of a file name: from its last ".", the dot included.
std::string Extension(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" gives ".gz", "README" gives "", and ".profile" gives the
  // whole name.
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string TrimSuffix(const std::string& s, const std::string& suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

}  // namespace

errs::error FlattenArtefactFolders(const std::string& artefacts_folder, const models::BriselYamlConfig& cfg,
                                   lumber::Logger& logger) {
  std::error_code ec;
  // A missing artefacts folder, or one whose status cannot be read, leaves nothing to flatten and
  // is not an error.
  if (!fs::exists(fs::symlink_status(artefacts_folder, ec))) return nullptr;
  auto entries = ListFolder(artefacts_folder);
  if (!entries) return errs::Err("ERR::DAS::RDR", "unable to read dir" + artefacts_folder, {entries.error().Text()});
  for (const auto& entry : *entries) {
    if (!entry.folder) continue;
    const bool named = std::any_of(cfg.UploadArtefacts.begin(), cfg.UploadArtefacts.end(),
                                   [&](const auto& a) { return a.Name == entry.name; });
    // Only real folders at the top level whose name equals the Name of an "uploadArtefacts" entry
    // are flattened.
    if (!named) continue;
    const std::string path = (fs::path(artefacts_folder) / entry.name).string();
    logger.Debugf("directoryPath: %v", path);
    // A fresh counter for each top folder, shared by every level below it through the recursion.
    std::map<std::string, int> counter;
    // The first folder that fails ends the step, so the folders after it in name order stay as
    // they were.
    if (auto e = moveFiles(path, path, logger, counter)) {
      logger.Errorf("Error moving files: %v", e);
      return e;
    }
  }
  return nullptr;
}

errs::error moveFiles(const std::string& root, const std::string& current, lumber::Logger& logger,
                      std::map<std::string, int>& counter) {
  logger.Debugf("moving from root: %s, currentPath: %s", root, current);
  std::error_code ec;
  // This iterator only tells an unopenable folder apart, with its own error code; the listing
  // itself comes from ListFolder.
  fs::directory_iterator probe(current, ec);
  if (ec) {
    return errs::Err("ERR::DAS::ODR",
                     gofmt::Sprintf("Unable to read directory [%s] to download artefacts files", current),
                     {gofmt::Sprintf("open %s: %s", current, ec.message())});
  }
  auto entries = ListFolder(current);
  if (!entries) {
    return errs::Err("ERR::DAS::RDR",
                     gofmt::Sprintf("Unable to parse target [%s] directory to download artefacts files", current),
                     {entries.error().Text()});
  }
  for (const auto& entry : *entries) {
    const std::string src = (fs::path(current) / entry.name).string();
    if (entry.folder) {
      logger.Debugf("rootPath: %s, srcPath: %s", root, src);
      // A subfolder that fails is logged and left where it is; its siblings are still processed.
      if (auto e = moveFiles(root, src, logger, counter)) {
        logger.Errorf("Error moving files from %s: %v\n", src, e);
        continue;
      }
      // Only an emptied folder goes: a file that could not be moved stays in it.
      if (::rmdir(src.c_str()) != 0) logger.Errorf("Error removing directory %s: %v\n", src, std::strerror(errno));
      else logger.Debugf("Removed directory %s\n", src);
      continue;
    }
    // Files already at the top stay where they are; counting their names makes files lifted later
    // go around them.
    if (fs::path(current) == fs::path(root)) {
      ++counter[entry.name];
      continue;
    }
    const std::string ext = Extension(entry.name);
    int j = counter.count(entry.name) ? counter[entry.name] : 0;
    // The counter says how often the name was placed: with 0 the plain name is tried first, and
    // with 1 "log.txt" becomes "log_1.txt".
    std::string candidate = j == 0 ? entry.name : gofmt::Sprintf("%s_%d%s", TrimSuffix(entry.name, ext), j, ext);
    // Numbered until a free name is found; a name the file system cannot say
    // anything about ends the search, so the file stays where it is.
    errs::error lookFailure;
    for (;;) {
      struct stat st {};
      // lstat looks at the entry itself without following links, so a dangling link still marks
      // its name as taken.
      if (::lstat((fs::path(root) / candidate).c_str(), &st) != 0) {
        // Only ENOENT means the name is free; any other failure becomes lookFailure and ends the
        // search.
        if (errno != ENOENT) lookFailure = errs::New(gofmt::Sprintf("lstat %s: %s", candidate, std::strerror(errno)));
        break;
      }
      ++j;
      candidate = gofmt::Sprintf("%s_%d%s", TrimSuffix(candidate, ext), j, ext);
    }
    if (lookFailure) {
      logger.Errorf("Error moving file %s: %v\n", src, lookFailure);
      continue;
    }
    // The next file with the same name starts after the number just used: placing "log_1.txt"
    // leaves 2 in the counter.
    counter[entry.name] = j + 1;
    const std::string dest = (fs::path(root) / candidate).string();
    logger.Debugf("srcPath: %s, desPath: %s", src, dest);
    // Unlike the other failures, this one ends the whole folder's flattening.
    if (auto e = platform::PrepareForMove(src)) {
      return errs::Err("ERR::DAS::CHM", "unable to change mode to rename the last parent directory", {e.Text()});
    }
    // A failed rename is logged and the file stays below, which keeps its folder from being
    // removed.
    if (::rename(src.c_str(), dest.c_str()) != 0) {
      logger.Errorf("Error moving file %s: %v\n", src, std::strerror(errno));
      continue;
    }
    logger.Debugf("Moved file %s to %s\n", src, dest);
  }
  return nullptr;
}

}  // namespace cindral::artifactsmanager
