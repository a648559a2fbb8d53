// Stand-ins for the components whose subsystems this build of the client does
// not have yet. Work that would reach the service fails with "<what> is not
// available in this build of the client"; operations without a result do
// nothing. Each is replaced (and removed from here) when its component lands.
#pragma once

#include <memory>

#include "pkg/core/interfaces.h"

namespace cindral::config {
struct Config;
}

namespace cindral::cmd {

std::shared_ptr<core::APIServer> UnavailableAPIServer();
std::shared_ptr<core::TestDiscover> UnavailableTestDiscover();
std::shared_ptr<core::Framework> UnavailableFramework();
// Builders whose Setup fails with the not-available error.
core::ToscaBuilderFactory UnavailableToscaBuilders();

}  // namespace cindral::cmd
