// Whether something listens on a TCP port of this machine.
#pragma once

#include <chrono>

namespace cindral::utils {

// True when a TCP connection to 127.0.0.1:port is accepted within timeout; any
// failure to connect (refused, no answer in time, a port out of range) is false.
bool LocalPortAnswers(int port, std::chrono::milliseconds timeout);

}  // namespace cindral::utils
