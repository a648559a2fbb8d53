#pragma once

namespace cindral::global {

// The client's own release version.
inline constexpr const char* kVersion = "0.2.329";

}  // namespace cindral::global
