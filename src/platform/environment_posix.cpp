#if !defined(_WIN32)
#include "platform/environment.h"

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

extern char** environ;

namespace cindral::platform {
namespace {

// The one lock of the process environment: readers share it, writers hold it alone.
std::shared_mutex& EnvLock() {
  static std::shared_mutex mu;
  return mu;
}

// The "NAME=value" entries that this program put into the environment, by
// name. setenv keeps a copy of every value it was ever given (a reader might
// still hold one), so a server that switches the proxy variables per request
// would grow with every new value. Entries set here are ours instead, and one
// goes once the environment points at its successor: every reader copies
// under the lock. Guarded by EnvLock.
std::unordered_map<std::string, std::unique_ptr<char[]>>& OwnedEntries() {
  static std::unordered_map<std::string, std::unique_ptr<char[]>> entries;
  return entries;
}

// A name that setenv refuses (empty, or holding "=") is never set or read.
bool ValidName(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

std::optional<std::string> GetLocked(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  const char* v = ::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void SetLocked(std::string_view name, std::string_view value, bool overwrite) {
  if (!ValidName(name)) return;
  std::string key(name);
  if (!overwrite && ::getenv(key.c_str())) return;
  auto entry = std::make_unique<char[]>(key.size() + 1 + value.size() + 1);
  std::memcpy(entry.get(), key.data(), key.size());
  entry[key.size()] = '=';
  std::memcpy(entry.get() + key.size() + 1, value.data(), value.size());
  entry[key.size() + 1 + value.size()] = '\0';
  if (::putenv(entry.get()) != 0) return;
  OwnedEntries()[std::move(key)] = std::move(entry);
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
  std::string key(name);
  ::unsetenv(key.c_str());
  OwnedEntries().erase(key);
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
