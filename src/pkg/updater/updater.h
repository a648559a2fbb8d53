// Self-update: downloads the client's release of a version, checks that it is
// signed with the release key compiled into this build, and puts it in place of
// the running executable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/global/global.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::updater {

class Updater {
 public:
  Updater(const config::Config* cfg, lumber::Logger* logger, std::string executable)
      : Config(cfg), Logger(logger), Executable(std::move(executable)) {}

  // Installs the release of version in place of Executable. No error: the new
  // file is in place and the marker file was written. An error: Executable is
  // left exactly as it was and no temporary file remains.
  errs::error UpdateApplication(const core::Context& ctx, const std::string& version);

  const config::Config* Config;
  global::PlatformTable Links;  // the release links, taken when an update starts
  lumber::Logger* Logger;
  std::string Executable;  // the file to replace
};

// cfg and logger are shared, not owned. executable is the file to replace: the
// running program's own file, asked for before anything replaces it.
std::unique_ptr<Updater> NewUpdater(const config::Config* cfg, lumber::Logger* logger, std::string executable);

// "" when signature is a valid Ed25519 signature of the SHA-256 digest under
// the PEM public key, else why not.
std::string CheckReleaseSignature(std::string_view digest, std::string_view signature,
                                  std::string_view public_key_pem);

// The public key this executable checks releases with ("" when it has none).
// Each executable links its own definition (cmake/ReleaseKey.cmake).
std::string_view ReleasePublicKey();

// Only a build with a release key can check, and so install, a release.
inline bool CanUpdateItself() { return !ReleasePublicKey().empty(); }
inline constexpr const char* kCannotUpdateItself =
    "This build of cindral-cli cannot update itself: it was built without a release signing key";

}  // namespace cindral::updater
