#include "platform/file_mode.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace cindral::platform {

namespace {

// The mask as the system tells it, without changing it: other threads may
// be creating files meanwhile.
mode_t CreationMask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (...) {
      break;
    }
  }
  // No /proc: read it by setting it. For that instant a file another thread
  // creates gets the narrowest mode, never a wider one than the user's.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

}  // namespace

errs::error PrepareForMove(const std::string&) { return nullptr; }

unsigned UnderCreationMask(unsigned mode) { return mode & ~static_cast<unsigned>(CreationMask()); }

}  // namespace cindral::platform
