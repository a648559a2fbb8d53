/*
 * Holds given-up threads in a list that lives for the whole process, guarded by one mutex, beside
 * a flag that stays set once set. JoinAbandoned swaps the list out under the lock and joins
 * outside it, so Abandon never waits on a join.
 */
#include "pkg/core/abandoned.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace cindral::core {
namespace {

std::mutex g_mu;
std::atomic<bool> g_given_up{false};

std::vector<std::jthread>& Tasks() {
  // Never destroyed: a task may still run while the process exits.
  static auto* tasks = new std::vector<std::jthread>();
  return *tasks;
}

}  // namespace

void Abandon(std::jthread task) {
  NoteTasksGivenUp();
  std::lock_guard lock(g_mu);
  Tasks().push_back(std::move(task));
}

std::size_t JoinAbandoned() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(g_mu);
    tasks.swap(Tasks());
  }
  for (auto& t : tasks) t.join();
  return tasks.size();
}

void NoteTasksGivenUp() { g_given_up.store(true); }

bool TasksGivenUp() { return g_given_up.load(); }

}  // namespace cindral::core
