// The blob-copy tool "azcopy": installation of the pinned version in the work
// folder from three mirrors, its version probe, and runner downloads.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}
namespace cindral::httpclient {
class HTTPClient;
}

namespace cindral::utils {

inline constexpr std::string_view kAzcopyVersion = "10.14.1";

// The tool's path: GetDependencyBinaryPath with "azcopy".
std::string GetAzcopyBinaryPath(config::Config* cfg);

// Makes sure the pinned version of the tool is at its path, downloading it from
// the mirrors in turn when it is missing or answers another version. Takes no
// lock: callers serialise their calls.
errs::error UpdateAzCopy(const core::Context& ctx, config::Config* cfg, lumber::Logger* logger,
                         terminal::TerminalHelper* term);

// Runs the tool directly with "--version" and "--skip-version-check" and gives
// the last blank-separated word of the first output line.
errs::Result<std::string> FetchCurrentVersion(const core::Context& ctx, const std::string& path);

// GETs url with client into dest (whose folder is created) and makes it
// executable (0755). Only a 200 reply is kept; a refused status gives
// "ERR::HTTP::RESP", a failed connection "ERR:HTTP:HOST", file failures
// "ERR::EXE::DOWN", a bad or plain-http url "ERR::JAR::DOWN".
errs::error DownloadFile(const core::Context& ctx, httpclient::HTTPClient* client, const std::string& env,
                         const std::string& url, const std::string& dest);

}  // namespace cindral::utils
