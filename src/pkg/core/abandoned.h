// Tasks whose owner stopped waiting for them: a server still finishing
// requests when its grace time ran out. The process normally ends right after,
// which stops them; they are kept here (never detached) so tests can join them.
#pragma once

#include <cstddef>
#include <thread>

namespace cindral::core {

// Keeps the task until JoinAbandoned, or until the process ends.
void Abandon(std::jthread task);
// Joins every task given up so far; how many there were.
std::size_t JoinAbandoned();

}  // namespace cindral::core
