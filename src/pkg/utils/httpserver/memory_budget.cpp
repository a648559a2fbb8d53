#include "pkg/utils/httpserver/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "pkg/gofmt/gofmt.h"

namespace cindral::httpserver {

namespace {

constexpr auto kGiveUpPoll = std::chrono::milliseconds(50);
// Below this a budget would refuse ordinary requests.
constexpr std::uint64_t kLeastBudget = 16ull << 20;

std::string MiB(std::uint64_t bytes) { return gofmt::Sprintf("%d MiB", static_cast<long long>((bytes + (1 << 20) - 1) >> 20)); }

// The address space the process has mapped now.
std::uint64_t MappedBytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(in >> pages)) return 0;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void MemoryBudget::Hold::Release() {
  if (budget_ == nullptr) return;
  {
    std::lock_guard lock(budget_->mu_);
    budget_->used_ -= bytes_;
  }
  budget_->freed_.notify_all();
  budget_ = nullptr;
}

MemoryBudget::Hold MemoryBudget::Take(std::uint64_t bytes, Clock::time_point until,
                                      const std::function<bool()>& give_up) {
  bytes = std::min(bytes, total_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (used_ + bytes <= total_) {
      used_ += bytes;
      return Hold(this, bytes);
    }
    const auto now = Clock::now();
    if (now >= until) return {};
    freed_.wait_until(lock, std::min(until, now + kGiveUpPoll));
    if (give_up && used_ + bytes > total_) {
      lock.unlock();
      const bool stop = give_up();
      lock.lock();
      if (stop) return {};
    }
  }
}

MemoryBudget::Hold MemoryBudget::TakeOrThrow(std::uint64_t bytes, Clock::time_point until,
                                             const std::function<bool()>& give_up) {
  Hold hold = Take(bytes, until, give_up);
  if (!hold) throw MemoryShort(ShortReason(bytes));
  return hold;
}

std::uint64_t MemoryBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::string MemoryBudget::ShortReason(std::uint64_t bytes) const {
  return gofmt::Sprintf(
      "the server is short of memory: this request needs %s of the %s that requests may take at once, "
      "and the requests in progress held it too long; try again shortly",
      MiB(std::min(bytes, total_)), MiB(total_));
}

std::uint64_t MemoryBudget::ForThisProcess(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::uint64_t mapped = MappedBytes();
  const std::uint64_t left = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
  return std::clamp<std::uint64_t>(left / 2, std::min(kLeastBudget, wanted), wanted);
}

}  // namespace cindral::httpserver
