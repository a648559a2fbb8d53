#include "pkg/analyzer/demo/demo.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::demo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWorkFolder = ".cindral";

// Whether the work folder can hold the file: a real folder (not a link),
// made here when missing.
bool UsableWorkFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  return ::mkdir(folder.c_str(), 0755) == 0;
}

}  // namespace

demoJob NewDemoJob(std::string target) { return demoJob(std::move(target)); }

errs::Result<std::string> demoJob::CreateYml() const {
  const std::string name(kFileName);
  std::string parent = target_;
  std::string sub = kWorkFolder;
  if (!UsableWorkFolder((fs::path(target_) / kWorkFolder).string())) {
    // A folder of our own (0700) rather than a fixed name in the shared
    // temporary folder, where someone else could plant the job file that is
    // then submitted under this user's account.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / "cindral-demo-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return errs::Fail(errs::New(gofmt::Sprintf("mkdtemp %s: %s", tmpl, std::strerror(errno))));
    }
    parent = tmp.string();
    sub = fs::path(tmpl).filename().string();
  }
  // Written without following a link at the file's place, readable by others
  // but writable by the user only.
  if (auto err = fileutils::WriteFileInSubfolder(parent, sub, name, kContent, 0644)) return errs::Fail(err);
  return (fs::path(parent) / sub / name).string();
}

}  // namespace cindral::demo
