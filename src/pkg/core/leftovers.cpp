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

#include "platform/file_mode.h"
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
// nothing was registered. Under r.mu, held from the moment the file was
// made: a forced end, which takes r.mu, finds every file made before it
// registered.
std::uint64_t RegisterLocked(Registry& r, int dir_fd, std::string name, const platform::FileIdentity& identity) {
  if (dir_fd < 0) return 0;
  const std::uint64_t id = r.next++;
  Entry entry{dir_fd, std::move(name), identity, false};
  entry.kept = !platform::KeeperRemovesAtEnd(id, entry.dir_fd, entry.name, entry.identity);
  r.entries.emplace(id, std::move(entry));
  return id;
}

// Under r.mu: takes a registration back that never named a file.
void ForgetLocked(Registry& r, std::uint64_t id) {
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return;
  if (it->second.kept) platform::KeeperForgetsFile(id);
  CloseEntry(it->second);
  r.entries.erase(it);
}

// Under r.mu: makes name in the folder at dir_fd as a file that has no name
// until it is registered (made unnamed, then linked), so that no kill at any
// moment leaves it: before the link it goes with its descriptor, after it
// the keeper knows it. 0, with the file open as fd and registered as id; or
// EEXIST when the name is taken; or another errno when the file system
// cannot make files so (the caller makes it the usual way).
int CreateUnnamedThenLink(Registry& r, int dir_fd, const std::string& name, int mode, platform::UniqueFd& fd,
                          std::uint64_t& id) {
  platform::UniqueFd made(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!made) return errno;
  // Kernels before 6.0 skip the umask for unnamed files on file systems
  // without ACLs: the file gets the mode a named one would.
  if (::fchmod(made.get(), static_cast<mode_t>(platform::UnderCreationMask(static_cast<unsigned>(mode)))) != 0) {
    return errno;
  }
  struct stat st {};
  if (::fstat(made.get(), &st) != 0) return errno;
  const platform::FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                        false};
  id = RegisterLocked(r, ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), name, identity);
  if (id == 0) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(made.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int e = errno;
    ForgetLocked(r, std::exchange(id, 0));
    return e;
  }
  fd = std::move(made);
  return 0;
}

// What name names in the folder at dir_fd, registered with a copy of dir_fd.
std::uint64_t RegisterExisting(int dir_fd, const std::string& name) {
  Registry& r = Files();
  std::lock_guard lock(r.mu);
  auto identity = platform::IdentityAt(dir_fd, name);
  if (!identity) return 0;
  return RegisterLocked(r, ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), name, *identity);
}

// Takes the entry out of the registry; when remove is set, removes the file
// first, under the same lock, so that at no moment is the file there while
// nobody would remove it at a forced end. The keeper forgets it last: after
// a kill in between, it finds the name gone or naming something else, and
// leaves that alone. Sets *removal to RemoveIfSame's result.
std::optional<Entry> Take(std::uint64_t id, bool remove, int* removal) {
  if (id == 0) return std::nullopt;
  Registry& r = Files();
  std::optional<Entry> out;
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.entries.find(id); it != r.entries.end()) {
      if (remove) *removal = platform::RemoveIfSame(it->second.dir_fd, it->second.name.c_str(), it->second.identity);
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
  int e = 0;
  auto entry = Take(std::exchange(id_, 0), true, &e);
  if (!entry) return errs::New("remove: no file of this run is registered");
  CloseEntry(*entry);
  // A folder with something in it is no longer only this run's.
  if (e == 0 || (entry->identity.folder && (e == ENOTEMPTY || e == EEXIST))) return nullptr;
  if (e == ESTALE) {
    return errs::New("remove " + entry->name + ": the name no longer names what this run made; it is left as it is");
  }
  return errs::New("remove " + entry->name + ": " + std::strerror(e));
}

void RemovedOnForcedEnd::Release() {
  if (auto entry = Take(std::exchange(id_, 0), false, nullptr)) CloseEntry(*entry);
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
  Registry& r = Files();
  std::lock_guard lock(r.mu);
  std::uint64_t made = 0;
  const int unnamed = CreateUnnamedThenLink(r, dir_fd, name, mode, out.fd_, made);
  if (unnamed == 0) {
    out.removal.id_ = made;
    return out;
  }
  if (unnamed == EEXIST && !replace) return fail(EEXIST);
  // The usual way: where files cannot be made unnamed (or linked from
  // /proc), or to empty the file already there; registered right after.
  out.fd_ = platform::UniqueFd(::openat(dir_fd, name.c_str(), flags, static_cast<mode_t>(mode)));
  if (!out.fd_) return fail(errno);
  struct stat st {};
  if (::fstat(out.fd_.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // Registered under the identity of the file just opened, not of whatever
  // the name may name by the time it would be looked up again.
  const platform::FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                        false};
  const std::uint64_t id = RegisterLocked(r, ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), name, identity);
  if (id == 0) {
    const int e = errno;
    if (!replace) ::unlinkat(dir_fd, name.c_str(), 0);
    return fail(e);
  }
  out.removal = RemovedOnForcedEnd();
  out.removal.id_ = id;
  return out;
}

errs::Result<RemovedOnForcedEnd> MakeFolderRemovedOnForcedEnd(int dir_fd, const std::string& name,
                                                              const std::string& shown, int mode) {
  auto fail = [&](int e) { return errs::Fail(errs::New("mkdir " + shown + ": " + std::strerror(e))); };
  Registry& r = Files();
  std::lock_guard lock(r.mu);
  if (::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return RemovedOnForcedEnd();
    return fail(errno);
  }
  // A folder made here that cannot be registered is not kept.
  auto identity = platform::IdentityAt(dir_fd, name);
  if (!identity) {
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    return errs::Fail(identity.error());
  }
  RemovedOnForcedEnd out;
  out.id_ = RegisterLocked(r, ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), name, *identity);
  if (!out) {
    const int e = errno;
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    return fail(e);
  }
  return out;
}

errs::Result<FileBeside> FileBeside::Create(const std::string& target, int mode,
                                             const std::function<std::string()>& name) {
  const std::filesystem::path t(target);
  std::string folder = t.parent_path().string();
  if (folder.empty()) folder = ".";
  FileBeside out;
  out.target_name_ = t.filename().string();
  out.folder_ = platform::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.folder_) return errs::Fail(errs::New("open " + folder + ": " + std::strerror(errno)));
  for (int attempt = 0;; ++attempt) {
    out.name_ = name();
    out.path_ = (std::filesystem::path(folder) / out.name_).string();
    int code = 0;
    auto created = CreateFileRemovedOnForcedEnd(out.folder_.get(), out.name_, out.path_, mode, false, &code);
    if (created) {
      out.file_ = std::move(*created);
      return out;
    }
    if (code != EEXIST || attempt >= 99) return errs::Fail(created.error());
  }
}

int FileBeside::Commit() {
  if (!file_.removal) return EINVAL;
  if (::renameat(folder_.get(), name_.c_str(), folder_.get(), target_name_.c_str()) != 0) return errno;
  file_.removal.Release();
  return 0;
}

void FileBeside::Discard() {
  file_.Close();
  if (file_.removal) (void)file_.removal.Remove();
}

void RemoveFilesLeftByForcedEnd() {
  Registry& r = Files();
  // Never given back: a task that would make a file after the removal waits
  // here until the process has ended, rather than leave a file that neither
  // this removal nor the keeper (not told yet) would take away. A file call
  // stuck on a stalled mount holds it until the call returns: the file it
  // makes is known to nobody before then.
  r.mu.lock();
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
