// What the local API servers reach of the other subsystems, wired here.
#pragma once

#include "pkg/server/components.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::cmd {

// The components for a server of this command run; cfg and logger outlive it.
server::Components LocalAPIComponents(config::Config& cfg, lumber::Logger& logger);

}  // namespace cindral::cmd
