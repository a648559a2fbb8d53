// Tasks whose owner stopped waiting for them: a server still finishing
// requests when its grace time ran out, a run's tasks that ignored the stop.
// The process ends right after, which stops them; the ones handed over as
// threads are kept here (never detached) so tests can join them.
#pragma once

#include <cstddef>
#include <thread>

namespace cindral::core {

// Keeps the task until JoinAbandoned, or until the process ends.
void Abandon(std::jthread task);
// Joins every task given up so far; how many there were.
std::size_t JoinAbandoned();

// Notes that tasks still running were given up on (Abandon notes it too). The
// process must then end without waiting for them and without running static
// destructors: those tasks may still use what they would destroy (a pool whose
// waiters never come back, a logger). The note stays for the process's life.
void NoteTasksGivenUp();
bool TasksGivenUp();

}  // namespace cindral::core
