#include "pkg/core/leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace cindral::core {
namespace {

struct Entry {
  int dir_fd = AT_FDCWD;  // a descriptor of our own, or AT_FDCWD
  std::string name;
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

std::uint64_t Register(Entry entry) {
  Registry& r = Files();
  std::lock_guard lock(r.mu);
  const std::uint64_t id = r.next++;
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
  Registry& r = Files();
  std::lock_guard lock(r.mu);
  if (auto it = r.entries.find(std::exchange(id_, 0)); it != r.entries.end()) {
    CloseEntry(it->second);
    r.entries.erase(it);
  }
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
