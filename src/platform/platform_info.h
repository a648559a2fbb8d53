// The operating system and architecture this build runs on, in the
// "system/architecture" form that keys the download tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cindral::platform {

// "windows", "linux", "darwin" or "freebsd".
std::string_view OSName();
// "amd64", "arm64" or "386".
std::string_view ArchName();
// OSName() + "/" + ArchName(), e.g. "linux/amd64".
std::string_view PlatformKey();

// The user's home folder: HOME when set, else the account's home folder
// (on Windows the user profile folder); "" when neither is known.
std::string UserHomeDir();

// The longest path, in bytes, that the system's file calls take (PATH_MAX);
// a longer one names no file here.
std::size_t MaxPathLength();

}  // namespace cindral::platform
