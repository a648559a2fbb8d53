// The memory that a server's requests may hold at once: the bytes of their
// bodies as they arrive, what decoding a body takes, what a handler says its
// work needs (a file it reads). A request pays for memory before it holds it
// and gives it back as soon as it no longer holds it. A share that fits in
// what is free is had at once, however many wait for more; one that does not
// waits for it without a thread (its grant is a callback), and whenever
// shares come back each waiting share that fits then is granted, oldest
// first, so that none waits on another that cannot be had yet. A share that
// has waited out its patience is passed no more: from then on the oldest
// such share is kept free as memory comes back, and others are had only
// beside it, so that a stream of smaller shares cannot pass it for ever;
// when it leaves the queue unserved, what it kept free is granted at once. A
// wait that lasts too long is refused for lack of memory, rather than
// taking the machine's memory.
//
// Small shares (a short body, a small file) have room of their own: large
// shares leave part of the budget free for them, so that however many large
// requests hold or wait for memory, small ones are answered at once; and
// small shares within their room leave large ones all they may take.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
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
  // Shares of this size or less are small.
  static constexpr std::uint64_t kSmallShare = 256u << 10;

  using Clock = std::chrono::steady_clock;
  // How long a waiting share lets others that fit pass it.
  static constexpr Clock::duration kPatience = std::chrono::seconds(10);

  explicit MemoryBudget(std::uint64_t total, Clock::duration patience = kPatience);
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
    // Gives back all but bytes.
    void ShrinkTo(std::uint64_t bytes) noexcept;

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // The bytes that a share asked as bytes takes: a large one is cut to what
  // large shares may take at all, so that a request alone always has it.
  std::uint64_t ShareOf(std::uint64_t bytes) const { return std::min(bytes, Ceiling(bytes)); }

  // A share of bytes when it fits in what is free now, whoever waits; an
  // empty hold otherwise.
  Hold TryTake(std::uint64_t bytes);
  // Makes hold (empty, or of this budget) a share of bytes in all when what
  // it lacks fits in what is free now, whoever waits, judged by the grown
  // share's size; false otherwise. A hold that has as much already stays as
  // it is.
  bool TryGrow(Hold& hold, std::uint64_t bytes);

  // Waits for a share of bytes: once it fits in what is free (at once, when
  // it does now), granted runs with the share on the thread that freed it
  // (it must not block). Until then Cancel withdraws the wait: true when it
  // was still waiting, so that granted will not run. A wait withdrawn leaves
  // its room to the others as a share given back does: those that fit then
  // are granted, on the thread that withdrew it.
  using Ticket = std::uint64_t;
  Ticket Wait(std::uint64_t bytes, std::function<void(Hold)> granted);
  bool Cancel(Ticket ticket);

  std::uint64_t Total() const { return total_; }
  // The part of the budget that only small shares may take.
  std::uint64_t Room() const { return room_; }
  std::uint64_t InUse() const;
  // Why a share of bytes could not be had, for the refusal: what the
  // requests in progress hold of what it may take.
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
    Clock::time_point since;
  };
  // The most that shares of this size may take at once.
  std::uint64_t Ceiling(std::uint64_t bytes) const { return bytes <= kSmallShare ? total_ : total_ - room_; }
  // What a share of bytes counts for among the large ones.
  static std::uint64_t Large(std::uint64_t bytes) { return bytes > kSmallShare ? bytes : 0; }
  // Under mu_: whether a share of held bytes (a new one: none) may be one of
  // bytes now: all shares within the budget, the large ones within what
  // large shares may take.
  bool Fits(std::uint64_t bytes, std::uint64_t held = 0) const {
    return used_ - held + bytes <= total_ && large_ - Large(held) + Large(bytes) <= total_ - room_;
  }
  // Under mu_: the same, and beside the share kept free for the oldest
  // waiter out of patience (other than skip), if any.
  bool FitsBesideDue(std::uint64_t bytes, std::uint64_t held, const Waiter* skip) const;
  // Under mu_: a share of from bytes (a new one: none) is now one of to.
  void Count(std::uint64_t from, std::uint64_t to) noexcept {
    used_ = used_ - from + to;
    large_ = large_ - Large(from) + Large(to);
  }
  // A share of from bytes is now one of to, fewer.
  void Give(std::uint64_t from, std::uint64_t to) noexcept;
  // Under mu_: moves the waiters whose shares fit now, oldest first, to
  // granted, their shares taken.
  void GrantWhatFits(std::list<Waiter>& granted) noexcept;
  // Without mu_: hands each its share.
  void Deliver(std::list<Waiter>& granted) noexcept;

  const std::uint64_t total_;
  const std::uint64_t room_;
  const Clock::duration patience_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::uint64_t large_ = 0;  // of used_, by large shares
  Ticket next_ = 1;
  std::list<Waiter> waiting_;  // oldest first
};

}  // namespace cindral::httpserver
