// The memory that a server's requests may hold at once: the bytes of their
// bodies as they arrive, what decoding a body takes, what a handler says its
// work needs (a file it reads). A request pays for memory before it holds it
// and gives it back as soon as it no longer holds it. One whose share is not
// free waits for it without a thread (its grant is a callback), in the order
// asked, and is refused for lack of memory when the wait is too long, rather
// than taking the machine's memory.
//
// Small shares (a short body, a small file) have room of their own: large
// shares leave part of the budget free for them, so that however many large
// requests hold or wait for memory, small ones are answered at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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
  // Shares of this size or less are small.
  static constexpr std::uint64_t kSmallShare = 256u << 10;

  explicit MemoryBudget(std::uint64_t total);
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
    void Release() noexcept;
    // Adds more (of the same budget) to this hold; more ends empty.
    void Merge(Hold&& more) noexcept;
    // Gives back all but bytes.
    void ShrinkTo(std::uint64_t bytes) noexcept;

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // bytes (a large share: at most what large shares may take) now, when
  // they are free and no share of their size waits before them; with
  // jump_queue, whenever they are free. An empty hold otherwise.
  Hold TryTake(std::uint64_t bytes, bool jump_queue = false);

  // Waits for bytes: once they are free, in the order asked among shares of
  // their size, granted runs with the share on the thread that freed it (it
  // must not block). Until then Cancel withdraws the wait: true when it was
  // still waiting, so that granted will not run.
  using Ticket = std::uint64_t;
  Ticket Wait(std::uint64_t bytes, std::function<void(Hold)> granted);
  bool Cancel(Ticket ticket);

  std::uint64_t Total() const { return total_; }
  // The part of the budget that only small shares may take.
  std::uint64_t Room() const { return room_; }
  std::uint64_t InUse() const;
  // Why a share of bytes could not be had, for the refusal.
  std::string ShortReason(std::uint64_t bytes) const;

  // The budget for a process: `wanted`, or less where the process's address
  // space is limited (ulimit -v): half of what is left of it, so that what
  // the rest of the process takes still fits.
  static std::uint64_t ForThisProcess(std::uint64_t wanted);

 private:
  struct Waiter {
    Ticket ticket;
    std::uint64_t bytes;
    std::function<void(Hold)> granted;
  };
  // The most that shares of this size may bring the budget's use to, and
  // the bytes such a share takes (a large one is cut to what fits at all).
  std::uint64_t Ceiling(std::uint64_t bytes) const { return bytes <= kSmallShare ? total_ : total_ - room_; }
  std::uint64_t Clamp(std::uint64_t bytes) const { return std::min(bytes, Ceiling(bytes)); }
  // Under mu_: whether a share of bytes fits now.
  bool Fits(std::uint64_t bytes) const { return used_ + bytes <= Ceiling(bytes); }
  std::deque<Waiter>& QueueOf(std::uint64_t bytes) { return bytes <= kSmallShare ? small_ : large_; }
  void Give(std::uint64_t bytes) noexcept;
  // Under mu_: takes the shares of the waiters that fit now, in order.
  void GrantWhatFits(std::vector<Waiter>& granted) noexcept;
  // Without mu_: hands each its share.
  void Deliver(std::vector<Waiter>& granted) noexcept;

  const std::uint64_t total_;
  const std::uint64_t room_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  Ticket next_ = 1;
  std::deque<Waiter> small_, large_;
};

}  // namespace cindral::httpserver
