// Stand-ins for the components whose subsystems this build of the client does
// not have yet. Work that would reach the service fails with "<what> is not
// available in this build of the client"; operations without a result do
// nothing. Each is replaced (and removed from here) when its component lands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/server/components.h"

namespace cindral::config {
struct Config;
}

namespace cindral::cmd {

// The selector with the builders this build does not have yet: their framework
// names (in the table of the job file's version) fail with "the <name>
// framework builder is not available ..."; every other name reaches selector.
std::shared_ptr<core::Framework> UnavailableBuilders(std::shared_ptr<core::Framework> selector);
// Builders whose Setup fails with the not-available error.
core::ToscaBuilderFactory UnavailableToscaBuilders();
// The local API's environment scan.
server::Components::FindEnvFunc UnavailableEnvScan();
// The version-3 discoverer: made without trouble; its discovery fails with
// the not-available error.
decltype(server::Components::DiscoverV3) UnavailableDiscoveryV3();

}  // namespace cindral::cmd
