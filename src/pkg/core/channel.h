// Channels between the run's tasks: a queue with an optional capacity that can
// be closed, and a Select that waits on several channels at once.
//
//   Channel<T> ch(0);               // rendezvous: Send waits for a receiver
//   Channel<T> ch(5000);            // bounded: Send waits while full
//   Channel<T> ch(kUnbounded);      // Send never waits
//
// Channels are shared between tasks through std::shared_ptr; every operation
// is safe from any thread. Receiving from a closed channel yields what is still
// queued, then nothing; sending to a closed channel fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "pkg/core/context.h"

namespace cindral::core {

inline constexpr std::size_t kUnbounded = SIZE_MAX;

// Wakes one Select that waits on several channels.
struct SelectWaker {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  void Notify() {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  }
};

// What Select needs of a channel, whatever its element type.
class SelectSource {
 public:
  virtual ~SelectSource() = default;
  virtual void AddWaker(const std::shared_ptr<SelectWaker>& w) = 0;
  virtual void RemoveWaker(const std::shared_ptr<SelectWaker>& w) = 0;
};

template <class T>
class Channel : public SelectSource {
 public:
  explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v, waiting while the channel is full (or, without capacity, until a
  // receiver took it). False when the channel is or gets closed first.
  bool Send(T v) { return SendUntil(nullptr, std::move(v)); }
  // As Send, but also gives up (false) when ctx ends first.
  bool Send(const Context& ctx, T v) { return SendUntil(&ctx, std::move(v)); }
  // Queues v only when that needs no wait (a rendezvous channel needs a waiting
  // receiver). False when full, closed or nobody waits.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (cap_ == 0 ? waiting_receivers_ <= q_.size() : q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      ++sent_;
    }
    Wake();
    return true;
  }

  // The next value; nothing once the channel is closed and drained.
  std::optional<T> Recv() { return RecvUntil(nullptr); }
  // As Recv, but also nothing when ctx ends first.
  std::optional<T> Recv(const Context& ctx) { return RecvUntil(&ctx); }
  // The next value when one is queued, without waiting.
  std::optional<T> TryRecv() {
    bool closed = false;
    return TryRecvOrClosed(closed);
  }
  // A queued value, or nothing; closed tells whether the channel is closed and
  // drained (which Select counts as ready).
  std::optional<T> TryRecvOrClosed(bool& closed) {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (!q_.empty()) {
        out = Pop();
      } else {
        closed = closed_;
        return out;
      }
    }
    Wake();
    return out;
  }

  // Closing twice is harmless; waiting senders fail, receivers drain.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Wake();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  std::size_t Cap() const { return cap_; }

  void AddWaker(const std::shared_ptr<SelectWaker>& w) override {
    std::lock_guard lock(mu_);
    wakers_.push_back(w);
    // A Select waiting on a rendezvous channel counts as a receiver.
    ++waiting_receivers_;
  }
  void RemoveWaker(const std::shared_ptr<SelectWaker>& w) override {
    std::lock_guard lock(mu_);
    for (auto it = wakers_.begin(); it != wakers_.end(); ++it) {
      if (*it == w) {
        wakers_.erase(it);
        --waiting_receivers_;
        break;
      }
    }
  }

 private:
  T Pop() {
    T v = std::move(q_.front());
    q_.pop_front();
    ++received_;
    return v;
  }

  void Wake() {
    std::vector<std::shared_ptr<SelectWaker>> wakers;
    {
      std::lock_guard lock(mu_);
      wakers.assign(wakers_.begin(), wakers_.end());
    }
    cv_.notify_all();
    for (auto& w : wakers) w->Notify();
  }

  bool SendUntil(const Context* ctx, T v) {
    std::stop_token st = ctx ? ctx->StopToken() : std::stop_token();
    std::unique_lock lock(mu_);
    const std::size_t room = cap_ == 0 ? 1 : cap_;
    if (!cv_.wait(lock, st, [&] { return closed_ || q_.size() < room; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    const std::uint64_t mine = ++sent_;
    lock.unlock();
    Wake();
    if (cap_ != 0) return true;
    // Without capacity the sender waits until its value was taken.
    lock.lock();
    cv_.wait(lock, st, [&] { return received_ >= mine || closed_; });
    if (received_ >= mine) return true;
    // Not taken: withdraw it (it is the only one queued, and the last).
    if (!q_.empty() && sent_ == mine) {
      q_.pop_back();
      --sent_;
    }
    lock.unlock();
    Wake();
    return false;
  }

  std::optional<T> RecvUntil(const Context* ctx) {
    std::stop_token st = ctx ? ctx->StopToken() : std::stop_token();
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    lock.unlock();
    cv_.notify_all();
    lock.lock();
    const bool ready = cv_.wait(lock, st, [&] { return !q_.empty() || closed_; });
    --waiting_receivers_;
    if (!ready || q_.empty()) return std::nullopt;
    T v = Pop();
    lock.unlock();
    Wake();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
  std::uint64_t sent_ = 0, received_ = 0;
  std::size_t waiting_receivers_ = 0;
  std::list<std::shared_ptr<SelectWaker>> wakers_;
};

template <class T>
std::shared_ptr<Channel<T>> MakeChannel(std::size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

// One receive case of a Select: ready when ch holds a value or is closed and
// drained; fn gets the value, or nothing for a closed channel.
struct SelectCase {
  SelectSource* source;
  std::function<bool()> try_take;  // true when the case fired
};

template <class T, class F>
SelectCase OnRecv(Channel<T>& ch, F fn) {
  return SelectCase{&ch, [&ch, fn = std::move(fn)]() mutable {
                      bool closed = false;
                      std::optional<T> v = ch.TryRecvOrClosed(closed);
                      if (!v && !closed) return false;
                      fn(std::move(v));
                      return true;
                    }};
}

inline constexpr int kSelectTimeout = -1;
inline constexpr int kSelectDone = -2;

// Waits until one case is ready and runs it; cases are tried in order. Returns
// the index of the case that fired, kSelectTimeout when timeout passed first,
// kSelectDone when ctx (if any) ended first.
int Select(std::vector<SelectCase> cases, const Context* ctx = nullptr,
           std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

}  // namespace cindral::core
