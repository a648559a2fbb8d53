#include "pkg/utils/httpserver/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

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

MemoryBudget::MemoryBudget(std::uint64_t total, Clock::duration patience)
    : total_(total),
      room_(std::min(kMostRoom, std::max<std::uint64_t>(total / 8, kSmallShare))),
      patience_(patience) {}

bool MemoryBudget::FitsBesideDue(std::uint64_t bytes, std::uint64_t held, const Waiter* skip) const {
  if (!Fits(bytes, held)) return false;
  // Small shares within their room are in no large share's way.
  if (Large(bytes) == 0 && used_ - large_ - held + bytes <= room_) return true;
  const Clock::time_point due = Clock::now() - patience_;
  for (const Waiter& w : waiting_) {
    if (w.since > due) break;  // oldest first: none further is due
    if (&w == skip) return true;  // the oldest due is the one asking
    // A share that the one kept free leaves room for.
    return used_ - held + bytes + w.bytes <= total_ &&
           large_ - Large(held) + Large(bytes) + Large(w.bytes) <= total_ - room_;
  }
  return true;
}

void MemoryBudget::Hold::Release() noexcept {
  if (budget_ == nullptr) return;
  MemoryBudget* budget = std::exchange(budget_, nullptr);
  budget->Give(std::exchange(bytes_, 0), 0);
}

void MemoryBudget::Hold::ShrinkTo(std::uint64_t bytes) noexcept {
  if (!budget_ || bytes >= bytes_) return;
  budget_->Give(std::exchange(bytes_, bytes), bytes);
}

MemoryBudget::Hold MemoryBudget::TryTake(std::uint64_t bytes) {
  Hold hold;
  TryGrow(hold, bytes);
  return hold;
}

bool MemoryBudget::TryGrow(Hold& hold, std::uint64_t bytes) {
  if (hold && hold.budget_ != this) return false;
  bytes = ShareOf(bytes);
  std::lock_guard lock(mu_);
  const std::uint64_t held = hold.Bytes();
  if (bytes <= held) return true;
  if (!FitsBesideDue(bytes, held, nullptr)) return false;
  Count(held, bytes);
  hold.budget_ = this;
  hold.bytes_ = bytes;
  return true;
}

MemoryBudget::Ticket MemoryBudget::Wait(std::uint64_t bytes, std::function<void(Hold)> granted) {
  bytes = ShareOf(bytes);
  std::unique_lock lock(mu_);
  const Ticket ticket = next_++;
  if (FitsBesideDue(bytes, 0, nullptr)) {
    Count(0, bytes);
    lock.unlock();
    granted(Hold(this, bytes));
    return ticket;
  }
  waiting_.push_back(Waiter{ticket, bytes, std::move(granted), Clock::now()});
  return ticket;
}

bool MemoryBudget::Cancel(Ticket ticket) {
  std::list<Waiter> granted;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiting_.end()) return false;
    // The one leaving may have kept memory free for itself (once out of
    // patience): those that fit now are granted now, as when memory comes
    // back.
    waiting_.erase(it);
    GrantWhatFits(granted);
  }
  Deliver(granted);
  return true;
}

void MemoryBudget::Give(std::uint64_t from, std::uint64_t to) noexcept {
  std::list<Waiter> granted;
  {
    std::lock_guard lock(mu_);
    Count(from, to);
    GrantWhatFits(granted);
  }
  Deliver(granted);
}

void MemoryBudget::GrantWhatFits(std::list<Waiter>& granted) noexcept {
  // Each that fits, whatever waits before it: one that cannot be had yet
  // holds up no other, until it is out of patience.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!FitsBesideDue(it->bytes, 0, &*it)) {
      ++it;
      continue;
    }
    Count(0, it->bytes);
    granted.splice(granted.end(), waiting_, it++);
  }
}

void MemoryBudget::Deliver(std::list<Waiter>& granted) noexcept {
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
  bytes = ShareOf(bytes);
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    // Of what large shares may take, small ones beyond their room hold a part too.
    held = Large(bytes) ? std::max(large_, used_ > room_ ? used_ - room_ : 0) : used_;
  }
  return gofmt::Sprintf(
      "the server is short of memory: this request needs %s of the %s that requests of its size may take at "
      "once, and the requests in progress hold %s of it; try again shortly",
      Size(bytes), Size(Ceiling(bytes)), Size(std::min(held, Ceiling(bytes))));
}

std::uint64_t MemoryBudget::ForThisProcess(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::uint64_t mapped = MappedBytes();
  const std::uint64_t left = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
  return std::clamp<std::uint64_t>(left / 2, std::min(kLeastBudget, wanted), wanted);
}

}  // namespace cindral::httpserver
