// Loaded into a client under test (LD_PRELOAD) to hold one file call of a
// chosen name for a while, so a test can send a signal exactly inside the
// moment around it, which otherwise lasts microseconds:
//
//   CINDRAL_TEST_SLOW_CALLS="call:name:ms:marker[;...]"
//
// call is "mkdirat", "open" (open and openat, any flags), "linkat" (the name
// given to a file made unnamed) or "unlinkat"; name a part of the file's
// name. The first such call (each entry holds once) is held for ms
// milliseconds, after the call for mkdirat, open and linkat (the folder or
// file exists), before it for unlinkat (it still exists); the file marker is
// made as the hold begins.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Hold {
  std::string call;
  std::string name;
  long ms = 0;
  std::string marker;
  std::atomic<bool> used{false};
};

using OpenAtFn = int (*)(int, const char*, int, ...);
using OpenFn = int (*)(const char*, int, ...);

OpenAtFn RealOpenAt() {
  static auto fn = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, "openat"));
  return fn;
}

std::deque<Hold>& Holds() {
  static auto* holds = [] {
    auto* out = new std::deque<Hold>();  // Hold holds an atomic: never moved once made
    const char* spec = std::getenv("CINDRAL_TEST_SLOW_CALLS");
    std::string all = spec ? spec : "";
    std::size_t at = 0;
    while (!all.empty() && at <= all.size()) {
      std::size_t end = all.find(';', at);
      if (end == std::string::npos) end = all.size();
      const std::string entry = all.substr(at, end - at);
      at = end + 1;
      std::vector<std::string> parts;
      std::size_t p = 0;
      for (int i = 0; i < 3; ++i) {
        const std::size_t colon = entry.find(':', p);
        if (colon == std::string::npos) break;
        parts.push_back(entry.substr(p, colon - p));
        p = colon + 1;
      }
      if (parts.size() != 3) continue;
      Hold& h = out->emplace_back();
      h.call = parts[0];
      h.name = parts[1];
      h.ms = std::atol(parts[2].c_str());
      h.marker = entry.substr(p);
    }
    return out;
  }();
  return *holds;
}

void HoldFor(const char* call, const char* path) {
  if (path == nullptr) return;
  for (Hold& h : Holds()) {
    if (h.call != call || std::strstr(path, h.name.c_str()) == nullptr || h.used.exchange(true)) continue;
    if (!h.marker.empty()) {
      const int fd = RealOpenAt()(AT_FDCWD, h.marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    timespec t{h.ms / 1000, (h.ms % 1000) * 1000000};
    while (::nanosleep(&t, &t) != 0) {
    }
    return;
  }
}

// The mode argument, which comes only with flags that create.
mode_t ModeOf(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int OpenAndHold(int dirfd, const char* path, int flags, mode_t mode) {
  const int fd = RealOpenAt()(dirfd, path, flags, mode);
  if (fd >= 0) HoldFor("open", path);
  return fd;
}

}  // namespace

extern "C" {

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto real = reinterpret_cast<int (*)(int, const char*, mode_t)>(dlsym(RTLD_NEXT, "mkdirat"));
  const int rc = real(dirfd, path, mode);
  if (rc == 0) HoldFor("mkdirat", path);
  return rc;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  static auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(dlsym(RTLD_NEXT, "linkat"));
  const int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (rc == 0) HoldFor("linkat", newpath);
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = reinterpret_cast<int (*)(int, const char*, int)>(dlsym(RTLD_NEXT, "unlinkat"));
  HoldFor("unlinkat", path);
  return real(dirfd, path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAndHold(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAndHold(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAndHold(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAndHold(AT_FDCWD, path, flags, mode);
}

}  // extern "C"
