#include "depparser/java/pom/loader.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/utils.h"

namespace cindral::depparser::java::pom {

namespace {

namespace fs = std::filesystem;

// The file's real path as the C library finds it, else the cleaned absolute path.
std::string ResolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? fs::path(path) : abs).lexically_normal().string();
}

errs::error WrapOpen(const std::string& file, std::string_view step, const errs::error& cause) {
  errs::error inner = errs::Wrap(gofmt::Sprintf("%s: %w", step, cause), cause);
  return errs::Wrap(gofmt::Sprintf("failed to open %s: %w", file, inner), inner);
}

// A worker or two for the main thread's one; reading is mostly waiting on
// the file system and decoding is short, so a few suffice.
std::size_t LoaderThreads() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores - 1, 1, 4);
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (auto part : parts) {
    if (!part.empty()) p /= fs::path(part);
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string realPaths::Of(const std::string& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec) return ResolvedPath(file);
  abs = abs.lexically_normal();
  struct stat st {};
  if (!abs.has_filename() || ::lstat(abs.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return ResolvedPath(file);
  std::optional<std::string> real = folder(abs.parent_path().string());
  if (!real) return ResolvedPath(file);
  return (*real == "/" ? "" : *real) + "/" + abs.filename().string();
}

std::optional<std::string> realPaths::folder(const std::string& absolute_folder) {
  {
    std::lock_guard lock(mu_);
    if (auto it = folders_.find(absolute_folder); it != folders_.end()) return it->second;
  }
  fs::path p(absolute_folder);
  std::optional<std::string> real;
  struct stat st {};
  if (p == p.root_path()) {
    real = absolute_folder;
  } else if (::lstat(absolute_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto up = folder(p.parent_path().string())) real = (*up == "/" ? "" : *up) + "/" + p.filename().string();
  } else if (char buf[PATH_MAX]; ::realpath(absolute_folder.c_str(), buf)) {
    real = buf;  // a link, resolved as a whole
  }
  std::lock_guard lock(mu_);
  folders_.emplace(absolute_folder, real);
  return real;
}

documentLoader::documentLoader() : workers_(LoaderThreads()) {}

documentLoader::~documentLoader() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

loadedDocument documentLoader::Load(const std::string& path, bool folder) {
  std::string file = path;
  if (folder) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      std::string reason = std::generic_category().message(errno);
      return {errs::Fail(errs::New(gofmt::Sprintf("stat %s: %s", file, reason))), ""};
    }
    if (S_ISDIR(st.st_mode)) file = JoinPath({file, "pom.xml"});
  }
  // A device or pipe is refused, not waited on.
  auto text = ::cindral::utils::ReadRegularFile(file);
  if (!text) return {errs::Fail(WrapOpen(file, gofmt::Sprintf("file open error (%s)", file), text.error())), ""};
  auto doc = parsePomText(std::move(*text));
  if (!doc) return {errs::Fail(WrapOpen(file, "failed to parse the local POM", doc.error())), ""};
  std::string real = paths_.Of(file);
  return {pom{std::move(*doc), file}, std::move(real)};
}

void documentLoader::Prefetch(const std::string& path, bool folder) {
  auto e = std::make_shared<entry>();
  {
    std::lock_guard lock(mu_);
    // Folders (modules) are asked for a few at a time by the walk itself.
    if ((!folder && entries_.size() >= kMaxAhead) || !entries_.emplace(Key(path, folder), e).second) return;
  }
  // Refused a thread, the entry stays unbegun: Take reads it where it is.
  (void)workers_.Submit([this, e, path, folder] {
    {
      std::lock_guard lock(mu_);
      if (closing_ || e->started) return;
      e->started = true;
    }
    loadedDocument got = Load(path, folder);
    {
      std::lock_guard lock(mu_);
      e->value = std::move(got);
      e->done = true;
    }
    cv_.notify_all();
  });
}

loadedDocument documentLoader::Take(const std::string& path, bool folder) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(Key(path, folder));
  if (it == entries_.end()) {
    lock.unlock();
    return Load(path, folder);
  }
  std::shared_ptr<entry> e = std::move(it->second);
  entries_.erase(it);
  if (!e->started) {
    // Not begun yet: read here rather than wait for a worker.
    e->started = true;
    lock.unlock();
    return Load(path, folder);
  }
  cv_.wait(lock, [&] { return e->done; });
  return std::move(*e->value);
}

}  // namespace cindral::depparser::java::pom
