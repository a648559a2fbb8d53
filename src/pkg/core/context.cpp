#include "pkg/core/context.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/core/thread.h"

namespace cindral::core {

const errs::error ErrCanceled = errs::New("context canceled");
const errs::error ErrDeadlineExceeded = errs::New("context deadline exceeded");

namespace {

using Clock = Context::Clock;
using DoneFn = std::function<void(const errs::error&)>;

// One thread ends every context whose deadline passes, so a deadline wakes the
// waiters on the stop token without a thread per context.
class DeadlineTimer {
 public:
  // Each entry keeps the state's address apart from its weak reference: a
  // state that is going away can no longer be locked but must still find
  // (or miss) its own entry.
  struct Entry {
    std::weak_ptr<Context::State> state;
    const Context::State* id;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;

  static DeadlineTimer& Get() {
    // Never destroyed: contexts may still end during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // Starts the timer's thread unless it runs already; a refused thread is
  // returned, and a later call tries again.
  errs::error Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return nullptr;
    auto thread = StartThread("the deadline timer", [this](std::stop_token st) { Loop(st); });
    if (!thread) return thread.error();
    thread_ = std::move(*thread);
    return nullptr;
  }

  // Arms the state's deadline; defined below State. False when the timer's
  // thread could not be had.
  bool Add(Clock::time_point at, const std::shared_ptr<Context::State>& s);

  // Disarms the deadline at of id, unless the timer has already taken it:
  // one lookup and erase under the lock, so whichever of the timer and the
  // state's end comes first removes the entry, and only once.
  void Remove(Clock::time_point at, const Context::State* id) {
    std::lock_guard lock(mu_);
    auto [it, end] = queue_.equal_range(at);
    for (; it != end; ++it) {
      if (it->second.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  DeadlineTimer() = default;
  void Loop(const std::stop_token& st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  Queue queue_;
  std::jthread thread_;
};

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // the earliest of its own and its ancestors'
  std::string key, value;
  bool has_value = false;

  std::stop_source source;
  std::mutex mu;
  errs::error reason;  // set once, when the context ends
  std::list<DoneFn> callbacks;
  // Written once while the state is built; released with the state.
  std::shared_ptr<void> parent_registration;

  // Whether deadline, the state's own, went to the timer. Set once the timer
  // holds it, when the timer or a parent's end may already be ending the
  // state on another thread (a short deadline, a parent cancelled at once).
  std::atomic<bool> armed{false};

  ~State() { DropTimer(); }

  void DropTimer() {
    if (armed) DeadlineTimer::Get().Remove(*deadline, this);
  }

  void Cancel(const errs::error& why) {
    std::list<DoneFn> fire;
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
      fire.swap(callbacks);
    }
    source.request_stop();
    for (auto& fn : fire) fn(why);
    DropTimer();
  }

  errs::error Err() {
    {
      std::lock_guard lock(mu);
      if (reason) return reason;
    }
    // The timer may lag a little; the deadline itself is authoritative.
    if (deadline && Clock::now() >= *deadline) {
      Cancel(ErrDeadlineExceeded);
      std::lock_guard lock(mu);
      return reason;
    }
    return nullptr;
  }

  std::shared_ptr<void> Register(const std::shared_ptr<State>& self, DoneFn fn) {
    std::unique_lock lock(mu);
    if (reason) {
      errs::error why = reason;
      lock.unlock();
      fn(why);
      return nullptr;
    }
    auto it = callbacks.insert(callbacks.end(), std::move(fn));
    std::weak_ptr<State> weak = self;
    return std::shared_ptr<void>(nullptr, [weak, it](void*) {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        if (!s->reason) s->callbacks.erase(it);
      }
    });
  }
};

bool DeadlineTimer::Add(Clock::time_point at, const std::shared_ptr<Context::State>& s) {
  if (Start()) return false;
  std::lock_guard lock(mu_);
  queue_.emplace(at, Entry{s, s.get()});
  cv_.notify_all();
  return true;
}

void DeadlineTimer::Loop(const std::stop_token& st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    Clock::time_point at = first->first;
    if (Clock::now() < at) {
      cv_.wait_until(lock, st, at, [&] { return queue_.empty() || queue_.begin()->first < at; });
      continue;
    }
    std::shared_ptr<Context::State> s = first->second.state.lock();
    queue_.erase(first);
    lock.unlock();
    if (s) s->Cancel(ErrDeadlineExceeded);
    s.reset();
    lock.lock();
  }
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> own_deadline = std::nullopt) {
  // Not make_shared: the timer's weak references must not keep the memory alive.
  std::shared_ptr<Context::State> s(new Context::State());
  s->parent = parent;
  if (parent) s->deadline = parent->deadline;
  // A later deadline than an ancestor's changes nothing: the ancestor ends first.
  bool arm = false;
  if (own_deadline && (!s->deadline || *own_deadline < *s->deadline)) {
    s->deadline = own_deadline;
    arm = true;
  }
  if (parent) {
    std::weak_ptr<Context::State> weak = s;
    s->parent_registration = parent->Register(parent, [weak](const errs::error& why) {
      if (auto c = weak.lock()) c->Cancel(why);
    });
  }
  if (arm) {
    if (Clock::now() >= *s->deadline) {
      s->Cancel(ErrDeadlineExceeded);
    } else if (DeadlineTimer::Get().Add(*s->deadline, s)) {
      // Armed only once the timer holds it.
      s->armed = true;
    } else {
      // No timer, and no thread to start one (commands start it first, so
      // this is rare): the context ends at once rather than never waking
      // those who wait for its deadline.
      s->Cancel(ErrDeadlineExceeded);
    }
  }
  return s;
}

}  // namespace

Context::Context() = default;

bool Context::Done() const { return static_cast<bool>(Err()); }

errs::error Context::Err() const { return s_ ? s_->Err() : nullptr; }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

std::stop_token Context::StopToken() const { return s_ ? s_->source.get_token() : std::stop_token(); }

std::string Context::Value(std::string_view key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return s->value;
  }
  return "";
}

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  if (!s_) return nullptr;
  return s_->Register(s_, [fn = std::move(fn)](const errs::error&) { fn(); });
}

bool Context::SleepFor(Clock::duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, StopToken(), d, [] { return false; });
  return !Done();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (!s_) {
    cv.wait(lock, [] { return false; });
  }
  cv.wait(lock, StopToken(), [] { return false; });
}

namespace {

std::pair<Context, CancelFunc> WithCancelFunc(std::shared_ptr<Context::State> s) {
  std::weak_ptr<Context::State> weak = s;
  return {Context(std::move(s)), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

}  // namespace

errs::error StartDeadlineTimer() { return DeadlineTimer::Get().Start(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return WithCancelFunc(NewChild(parent.s_)); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return WithCancelFunc(NewChild(parent.s_, deadline));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::string value) {
  auto s = NewChild(parent.s_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

}  // namespace cindral::core
