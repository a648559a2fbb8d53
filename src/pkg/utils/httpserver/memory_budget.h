// The memory that a server's requests may take at once for their work (the
// decoding of their bodies, and what a handler says it needs beyond that).
// A request takes its share before its work starts and gives it back when
// the work ends; one whose share is not free waits for it, within a bound,
// and is then refused for lack of memory instead of taking the machine's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>

namespace cindral::httpserver {

// What a request that could not have its memory leaves with: the server
// answers it 503 with this reason. An allocation that fails (std::bad_alloc)
// is answered the same way, with a reason of its own.
class MemoryShort : public std::bad_alloc {
 public:
  explicit MemoryShort(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryBudget(std::uint64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A share taken; given back when the hold ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
      }
      return *this;
    }
    ~Hold() { Release(); }
    explicit operator bool() const { return budget_ != nullptr; }
    std::uint64_t Bytes() const { return budget_ ? bytes_ : 0; }
    void Release();

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Takes bytes (the whole budget at most) once they are free: at once, or
  // as holds end before `until`, unless give_up (asked every 50 ms) says the
  // wait is pointless (the caller has gone, the server stops). An empty hold
  // when they were not had.
  Hold Take(std::uint64_t bytes, Clock::time_point until, const std::function<bool()>& give_up = nullptr);
  // The same, or MemoryShort with the reason.
  Hold TakeOrThrow(std::uint64_t bytes, Clock::time_point until, const std::function<bool()>& give_up = nullptr);

  std::uint64_t Total() const { return total_; }
  std::uint64_t InUse() const;
  // Why a share of bytes could not be had, for the refusal.
  std::string ShortReason(std::uint64_t bytes) const;

  // The budget for a process: `wanted`, or less where the process's address
  // space is limited (ulimit -v): half of what is left of it, so that what
  // the rest of the process takes still fits.
  static std::uint64_t ForThisProcess(std::uint64_t wanted);

 private:
  const std::uint64_t total_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

}  // namespace cindral::httpserver
