/*
 * Picks the OS and architecture names at compile time and joins them into the platform key in a
 * fixed buffer, so no work happens at run time. UserHomeDir prefers HOME and falls back to the
 * account's passwd entry. MaxPathLength reports PATH_MAX.
 */
#include "platform/platform_info.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace cindral::platform {
namespace {

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kOS = "freebsd";
#else
constexpr std::string_view kOS = "windows";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArch = "386";
#else
#error "unsupported architecture"
#endif

// Built at compile time so asking for the key costs nothing at start-up.
constexpr auto kKeyChars = [] {
  struct {
    char data[32] = {};
    std::size_t size = 0;
  } key;
  // For "linux" and "amd64" this gives "linux/amd64" with size 11; the rest of the 32 bytes stay
  // zero.
  for (char c : kOS) key.data[key.size++] = c;
  key.data[key.size++] = '/';
  for (char c : kArch) key.data[key.size++] = c;
  return key;
}();

}  // namespace

std::string_view OSName() { return kOS; }
std::string_view ArchName() { return kArch; }
std::string_view PlatformKey() { return {kKeyChars.data, kKeyChars.size}; }

std::string UserHomeDir() {
  // A set but empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // Room for the passwd strings; if getpwuid_r needs more it fails and the result is "".
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

std::size_t MaxPathLength() { return PATH_MAX; }

}  // namespace cindral::platform
