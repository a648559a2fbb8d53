// Sends the git facts of a run: the diff to the signed storage link from the
// job creation, the other facts to the job API.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/gitinfo_manager.h"
#include "pkg/core/storage.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::gitclient {

// Builds the storage client of a kind ("AZURE", "GCP", "S3"); null when it
// cannot. The handler passes the submission code's storage clients here.
using StorageFactory = std::function<std::unique_ptr<core::Storage>(
    const std::string& kind, lumber::Logger* logger, const config::Config& cfg, terminal::TerminalHelper* th)>;

// cfg, logger and th must outlive the manager.
std::unique_ptr<core::GitInfoManager> NewGitInfoManager(const config::Config* cfg, lumber::Logger* logger,
                                                        terminal::TerminalHelper* th, StorageFactory storage);

}  // namespace cindral::gitclient
