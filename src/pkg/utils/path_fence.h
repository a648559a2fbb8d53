// Paths that a caller names but may use only inside given folders (a
// project's). Links are resolved before the check, so neither a link nor
// ".." leads out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::utils {

// "path is outside the project folder"
extern const errs::error ErrOutsideFolders;

// path made absolute against the working directory and cleaned of "." and
// ".." elements and trailing slashes, without looking at the file system.
errs::Result<std::string> AbsolutePath(std::string_view path);

// True when path is folder or lies below it; both absolute and clean.
bool PathWithin(std::string_view path, std::string_view folder);

class PathFence {
 public:
  // The folders (relative ones from the working directory) as written and
  // with their links resolved. A folder that cannot be resolved lets nothing
  // through.
  explicit PathFence(const std::vector<std::string>& folders);

  // The real path of path (relative: from the working directory) when it
  // lies in one of the folders; ErrOutsideFolders when it does not. A path
  // that cannot be resolved gives its failure ("open <path>: <reason>") when
  // its written form lies in a folder, and ErrOutsideFolders otherwise, so a
  // caller learns nothing of what exists outside.
  errs::Result<std::string> Resolve(const std::string& path) const;

 private:
  std::vector<std::string> written_;
  std::vector<std::string> real_;
};

}  // namespace cindral::utils
