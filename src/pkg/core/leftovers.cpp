#include "pkg/core/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process.h"

namespace cindral::core {
namespace {

struct Entry {
  int dir_fd = -1;  // a descriptor of our own
  std::string name;
  platform::FileIdentity identity;
  bool kept = false;  // the process keeper removes it too if this process is killed
};

struct Registry {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Entry> entries;
};

Registry& Files() {
  // Never destroyed: a task may register or release a file while the process ends.
  static auto* registry = new Registry();
  return *registry;
}

void CloseEntry(Entry& e) {
  if (e.dir_fd >= 0) ::close(e.dir_fd);
  e.dir_fd = -1;
}

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A process killed outright (SIGKILL) removes nothing itself: the keeper,
// which outlives it, is told the file as well. A file it cannot be told of
// (no keeper) is still removed by a forced end. Takes dir_fd over; 0 when
// nothing was registered.
std::uint64_t Register(int dir_fd, std::string name, const platform::FileIdentity& identity) {
  if (dir_fd < 0) return 0;
  Registry& r = Files();
  std::uint64_t id;
  {
    std::lock_guard lock(r.mu);
    id = r.next++;
  }
  Entry entry{dir_fd, std::move(name), identity, false};
  entry.kept = !platform::KeeperRemovesAtEnd(id, entry.dir_fd, entry.name, entry.identity);
  std::lock_guard lock(r.mu);
  r.entries.emplace(id, std::move(entry));
  return id;
}

// What name names in the folder at dir_fd, registered with a copy of dir_fd.
std::uint64_t RegisterExisting(int dir_fd, const std::string& name) {
  auto identity = platform::IdentityAt(dir_fd, name);
  if (!identity) return 0;
  return Register(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), name, *identity);
}

// Takes the entry out of the registry (and the keeper's hands).
std::optional<Entry> Take(std::uint64_t id) {
  if (id == 0) return std::nullopt;
  Registry& r = Files();
  std::optional<Entry> out;
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.entries.find(id); it != r.entries.end()) {
      out = std::move(it->second);
      r.entries.erase(it);
    }
  }
  if (out && out->kept) platform::KeeperForgetsFile(id);
  return out;
}

}  // namespace

RemovedOnForcedEnd::RemovedOnForcedEnd(int dir_fd, const std::string& name) : id_(RegisterExisting(dir_fd, name)) {}

RemovedOnForcedEnd::RemovedOnForcedEnd(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  std::string parent = p.parent_path().string();
  if (parent.empty()) parent = ".";
  const int dir = ::open(parent.c_str(), kFolderFlags);
  if (dir < 0) return;
  id_ = RegisterExisting(dir, name);
  ::close(dir);
}

RemovedOnForcedEnd::~RemovedOnForcedEnd() { Release(); }

RemovedOnForcedEnd::RemovedOnForcedEnd(RemovedOnForcedEnd&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

RemovedOnForcedEnd& RemovedOnForcedEnd::operator=(RemovedOnForcedEnd&& other) noexcept {
  if (this != &other) {
    Release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

errs::error RemovedOnForcedEnd::Remove() {
  auto entry = Take(std::exchange(id_, 0));
  if (!entry) return errs::New("remove: no file of this run is registered");
  const int e = platform::RemoveIfSame(entry->dir_fd, entry->name.c_str(), entry->identity);
  CloseEntry(*entry);
  // A folder with something in it is no longer only this run's.
  if (e == 0 || (entry->identity.folder && (e == ENOTEMPTY || e == EEXIST))) return nullptr;
  if (e == ESTALE) {
    return errs::New("remove " + entry->name + ": the name no longer names what this run made; it is left as it is");
  }
  return errs::New("remove " + entry->name + ": " + std::strerror(e));
}

void RemovedOnForcedEnd::Release() {
  if (auto entry = Take(std::exchange(id_, 0))) CloseEntry(*entry);
}

errs::Result<CreatedFile> CreateFileRemovedOnForcedEnd(int dir_fd, const std::string& name, const std::string& shown,
                                                       int mode, bool replace, int* code) {
  auto fail = [&](int e) {
    if (code) *code = e;
    return errs::Fail(errs::New("open " + shown + ": " + std::strerror(e)));
  };
  if (code) *code = 0;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  CreatedFile out;
  out.fd_ = platform::UniqueFd(::openat(dir_fd, name.c_str(), flags, static_cast<mode_t>(mode)));
  if (!out.fd_) return fail(errno);
  struct stat st {};
  if (::fstat(out.fd_.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // Registered under the identity of the file just opened, not of whatever
  // the name may name by the time it would be looked up again.
  const platform::FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                        false};
  const std::uint64_t id = Register(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), name, identity);
  if (id == 0) {
    const int e = errno;
    if (!replace) ::unlinkat(dir_fd, name.c_str(), 0);
    return fail(e);
  }
  out.removal = RemovedOnForcedEnd();
  out.removal.id_ = id;
  return out;
}

void RemoveFilesLeftByForcedEnd() {
  Registry& r = Files();
  std::lock_guard lock(r.mu);
  for (bool folders : {false, true}) {
    for (auto& [id, e] : r.entries) {
      if (e.identity.folder != folders) continue;
      (void)platform::RemoveIfSame(e.dir_fd, e.name.c_str(), e.identity);
      CloseEntry(e);
    }
  }
  r.entries.clear();
}

}  // namespace cindral::core
