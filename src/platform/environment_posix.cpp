#if !defined(_WIN32)
#include "platform/environment.h"

#include <stdlib.h>

#include <mutex>
#include <shared_mutex>
#include <string>

extern char** environ;

namespace cindral::platform {
namespace {

// The one lock of the process environment: readers share it, writers hold it alone.
std::shared_mutex& EnvLock() {
  static std::shared_mutex mu;
  return mu;
}

// A name that setenv refuses (empty, or holding "=") is never set or read.
bool ValidName(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

std::optional<std::string> GetLocked(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  const char* v = ::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// setenv, not putenv with entries of ours: the C library never frees a value
// it replaces, so a thread that read one without our lock (the C library,
// the resolver) never reads freed memory. It keeps each distinct value once;
// the program writes few, none of them per request of a server.
void SetLocked(std::string_view name, std::string_view value, bool overwrite) {
  if (!ValidName(name)) return;
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), overwrite ? 1 : 0);
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  std::shared_lock lock(EnvLock());
  return GetLocked(name);
}

std::string GetenvOr(std::string_view name, std::string_view fallback) {
  auto v = Getenv(name);
  return v ? *v : std::string(fallback);
}

void Setenv(std::string_view name, std::string_view value, bool overwrite) {
  std::unique_lock lock(EnvLock());
  SetLocked(name, value, overwrite);
}

void Unsetenv(std::string_view name) {
  if (!ValidName(name)) return;
  std::unique_lock lock(EnvLock());
  ::unsetenv(std::string(name).c_str());
}

void SetenvAll(const std::vector<std::pair<std::string, std::string>>& values) {
  std::unique_lock lock(EnvLock());
  for (const auto& [name, value] : values) SetLocked(name, value, true);
}

std::vector<std::string> EnvironmentSnapshot() {
  std::shared_lock lock(EnvLock());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::optional<std::string>> GetenvAll(const std::vector<std::string_view>& names) {
  std::shared_lock lock(EnvLock());
  std::vector<std::optional<std::string>> out;
  out.reserve(names.size());
  for (auto name : names) out.push_back(GetLocked(name));
  return out;
}

}  // namespace cindral::platform
#endif
