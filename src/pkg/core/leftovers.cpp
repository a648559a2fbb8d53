#include "pkg/core/leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/process.h"

namespace cindral::core {
namespace {

struct Entry {
  int dir_fd = AT_FDCWD;  // a descriptor of our own, or AT_FDCWD
  std::string name;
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
  if (e.dir_fd != AT_FDCWD && e.dir_fd >= 0) ::close(e.dir_fd);
  e.dir_fd = AT_FDCWD;
}

// A process killed outright (SIGKILL) removes nothing itself: the keeper,
// which outlives it, is told the file as well. A file it cannot be told of
// (not there yet, no keeper) is still removed by a forced end.
std::uint64_t Register(Entry entry) {
  Registry& r = Files();
  std::uint64_t id;
  {
    std::lock_guard lock(r.mu);
    id = r.next++;
  }
  entry.kept = !platform::KeeperRemovesAtEnd(id, entry.dir_fd, entry.name);
  std::lock_guard lock(r.mu);
  r.entries.emplace(id, std::move(entry));
  return id;
}

}  // namespace

RemovedOnForcedEnd::RemovedOnForcedEnd(const std::string& path) : id_(Register(Entry{AT_FDCWD, path})) {}

RemovedOnForcedEnd::RemovedOnForcedEnd(int dir_fd, const std::string& name) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  // Without a copy of the folder the file cannot be named safely later.
  if (copy >= 0) id_ = Register(Entry{copy, name});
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

void RemovedOnForcedEnd::Release() {
  if (id_ == 0) return;
  const std::uint64_t id = std::exchange(id_, 0);
  Registry& r = Files();
  bool kept = false;
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.entries.find(id); it != r.entries.end()) {
      kept = it->second.kept;
      CloseEntry(it->second);
      r.entries.erase(it);
    }
  }
  if (kept) platform::KeeperForgetsFile(id);
}

void RemoveFilesLeftByForcedEnd() {
  Registry& r = Files();
  std::lock_guard lock(r.mu);
  for (auto& [id, e] : r.entries) {
    // unlinkat never follows a link in the last element: a link planted in
    // the file's place goes, not what it points to.
    ::unlinkat(e.dir_fd, e.name.c_str(), 0);
    CloseEntry(e);
  }
  r.entries.clear();
}

}  // namespace cindral::core
