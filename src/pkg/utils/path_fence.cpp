/*
 * Admits a named path only when its real path, with links followed by realpath, lies in one of the
 * fence's folders. The constructor keeps each folder twice, absolute as written and resolved, and
 * drops any folder that does not resolve. Resolve checks the real path against the resolved
 * folders; the written folders only choose which error a path that does not resolve gets.
 */
#include "pkg/utils/path_fence.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "pkg/gofmt/gofmt.h"

namespace cindral::utils {

const errs::error ErrOutsideFolders = errs::New("path is outside the project folder");

namespace {

struct RealPath {
  std::string path;
  int err = 0;
};

RealPath Resolved(const std::string& path) {
  // realpath with a null buffer allocates its result, which std::free releases.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return {"", errno};
  return {real.get(), 0};
}

bool WithinAny(std::string_view path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (PathWithin(path, folder)) return true;
  }
  return false;
}

}  // namespace

errs::Result<std::string> AbsolutePath(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return errs::Fail(errs::New(std::string("getwd: ") + std::strerror(errno)));
    }
    // getcwd leaves a NUL-terminated name inside the PATH_MAX buffer; the string is cut at it.
    cwd.resize(std::strlen(cwd.c_str()));
    p = std::filesystem::path(cwd) / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool PathWithin(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return true;
  // Folder "/srv/p" admits "/srv/p" and "/srv/p/x" but not "/srv/proj", whose byte after the
  // prefix is 'r'.
  return folder.ends_with('/') || path[folder.size()] == '/';
}

PathFence::PathFence(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    auto written = AbsolutePath(folder);
    if (!written) continue;
    RealPath real = Resolved(*written);
    // A folder dropped here appears in neither list.
    if (real.err != 0) continue;
    written_.push_back(std::move(*written));
    real_.push_back(std::move(real.path));
  }
}

errs::Result<std::string> PathFence::Resolve(const std::string& path) const {
  // The system would see the name only up to a NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return errs::Fail(errs::New(gofmt::Sprintf("open %q: invalid argument", path)));
  }
  auto written = AbsolutePath(path);
  if (!written) return errs::Fail(written.error());
  RealPath real = Resolved(*written);
  if (real.err != 0) {
    // The written form is checked against both lists, so a missing path named through a folder's
    // link still reports its own failure.
    if (!WithinAny(*written, written_) && !WithinAny(*written, real_)) return errs::Fail(ErrOutsideFolders);
    return errs::Fail(errs::New("open " + path + ": " + std::strerror(real.err)));
  }
  // Only the resolved folders count here, so a link inside that leads outside is refused.
  if (!WithinAny(real.path, real_)) return errs::Fail(ErrOutsideFolders);
  return real.path;
}

}  // namespace cindral::utils
