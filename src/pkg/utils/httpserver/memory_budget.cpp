#include "pkg/utils/httpserver/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include "pkg/gofmt/gofmt.h"

namespace cindral::httpserver {

namespace {

// Below this a budget would refuse ordinary requests.
constexpr std::uint64_t kLeastBudget = 16ull << 20;
// The room kept for small shares: an eighth of the budget, at most this.
constexpr std::uint64_t kMostRoom = 64ull << 20;

// The figure as it is, in the unit that fits it: "112 bytes", "1.5 KiB",
// "96 MiB".
std::string Size(std::uint64_t bytes) {
  if (bytes < 1024) return gofmt::Sprintf("%d bytes", static_cast<long long>(bytes));
  const char* unit = "KiB";
  double value = static_cast<double>(bytes) / 1024;
  if (bytes >= (1ull << 30)) {
    unit = "GiB";
    value = static_cast<double>(bytes) / (1ull << 30);
  } else if (bytes >= (1ull << 20)) {
    unit = "MiB";
    value = static_cast<double>(bytes) / (1ull << 20);
  }
  std::string text = gofmt::Sprintf("%.1f", value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " " + unit;
}

// The address space the process has mapped now.
std::uint64_t MappedBytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(in >> pages)) return 0;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

MemoryBudget::MemoryBudget(std::uint64_t total)
    : total_(total), room_(std::min(kMostRoom, std::max<std::uint64_t>(total / 8, kSmallShare))) {}

void MemoryBudget::Hold::Release() noexcept {
  if (budget_ == nullptr) return;
  MemoryBudget* budget = std::exchange(budget_, nullptr);
  budget->Give(std::exchange(bytes_, 0));
}

void MemoryBudget::Hold::Merge(Hold&& more) noexcept {
  if (!more) return;
  if (!budget_) {
    *this = std::move(more);
    return;
  }
  bytes_ += more.bytes_;
  more.budget_ = nullptr;
  more.bytes_ = 0;
}

void MemoryBudget::Hold::ShrinkTo(std::uint64_t bytes) noexcept {
  if (!budget_ || bytes >= bytes_) return;
  const std::uint64_t freed = bytes_ - bytes;
  bytes_ = bytes;
  budget_->Give(freed);
}

MemoryBudget::Hold MemoryBudget::TryTake(std::uint64_t bytes, bool jump_queue) {
  bytes = Clamp(bytes);
  std::lock_guard lock(mu_);
  if (!Fits(bytes) || (!jump_queue && !QueueOf(bytes).empty())) return {};
  used_ += bytes;
  return Hold(this, bytes);
}

MemoryBudget::Ticket MemoryBudget::Wait(std::uint64_t bytes, std::function<void(Hold)> granted) {
  bytes = Clamp(bytes);
  std::unique_lock lock(mu_);
  const Ticket ticket = next_++;
  auto& queue = QueueOf(bytes);
  if (queue.empty() && Fits(bytes)) {
    used_ += bytes;
    lock.unlock();
    granted(Hold(this, bytes));
    return ticket;
  }
  queue.push_back(Waiter{ticket, bytes, std::move(granted)});
  return ticket;
}

bool MemoryBudget::Cancel(Ticket ticket) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mu_);
    bool found = false;
    for (auto* queue : {&small_, &large_}) {
      auto it = std::find_if(queue->begin(), queue->end(), [&](const Waiter& w) { return w.ticket == ticket; });
      if (it == queue->end()) continue;
      queue->erase(it);
      found = true;
      break;
    }
    if (!found) return false;
    // A share that waited at the head may have held back the ones behind it.
    GrantWhatFits(granted);
  }
  Deliver(granted);
  return true;
}

void MemoryBudget::Give(std::uint64_t bytes) noexcept {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(used_, bytes);
    GrantWhatFits(granted);
  }
  Deliver(granted);
}

void MemoryBudget::GrantWhatFits(std::vector<Waiter>& granted) noexcept {
  // Small shares first: they are quick, and have room of their own.
  for (auto* queue : {&small_, &large_}) {
    while (!queue->empty() && Fits(queue->front().bytes)) {
      try {
        granted.push_back(std::move(queue->front()));
      } catch (...) {
        // No room to note the grant: the wait goes on until a later release.
        return;
      }
      used_ += granted.back().bytes;
      queue->pop_front();
    }
  }
}

void MemoryBudget::Deliver(std::vector<Waiter>& granted) noexcept {
  for (auto& w : granted) {
    try {
      w.granted(Hold(this, w.bytes));
    } catch (...) {
      // The callback ends the wait on its own: a share it could not pass on
      // goes back when its hold goes.
    }
  }
}

std::uint64_t MemoryBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::string MemoryBudget::ShortReason(std::uint64_t bytes) const {
  return gofmt::Sprintf(
      "the server is short of memory: this request needs %s of the %s that requests may take at once, "
      "and the requests in progress held it too long; try again shortly",
      Size(Clamp(bytes)), Size(total_));
}

std::uint64_t MemoryBudget::ForThisProcess(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::uint64_t mapped = MappedBytes();
  const std::uint64_t left = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
  return std::clamp<std::uint64_t>(left / 2, std::min(kLeastBudget, wanted), wanted);
}

}  // namespace cindral::httpserver
