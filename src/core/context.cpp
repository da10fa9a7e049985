/*
 * Cancellation contexts that form a tree: each context ends once, by cancel(), by its deadline or
 * when its parent ends, and then wakes its waiters and runs its registered callbacks. A child
 * subscribes to its parent with onDone, holds the parent through parent_, and unsubscribes in its
 * destructor. Deadlines go to one process-wide timer thread that holds contexts only weakly and
 * finishes each one whose time has come.
 */
#include "core/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace qv {
namespace {

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never deleted, so the detached thread that uses this object can keep running until process
    // exit without outliving it.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit; its thread too
    return *timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(ctx)});
    }
    // Wakes the thread so that a new entry earlier than the one it is waiting for is seen; waiting
    // for t+10s, adding t+5s makes it re-check the top.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context> ctx;
    // Used by std::greater<> so the priority queue is a min-heap and top() is the earliest
    // deadline.
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = queue_.top().when;
      if (Context::Clock::now() < next) {
        // Returns at the deadline, on a new entry or spuriously; the loop re-reads the top each
        // time.
        cv_.wait_until(lock, next);
        continue;
      }
      // A context that has already been destroyed gives null and is dropped.
      auto ctx = queue_.top().ctx.lock();
      queue_.pop();
      // finish runs callbacks that may create child contexts and call add(), which takes mu_, so
      // the lock is released around it.
      lock.unlock();
      if (ctx) ctx->finish(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::withCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  // A child never outlives its parent's deadline: with the parent at now+5s, a request for now+10s
  // gets now+5s.
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  return makeChild(parent, deadline);
}

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr child(new Context());
  child->deadline_ = deadline;
  if (parent) {
    child->parent_ = parent;
    std::weak_ptr<Context> weak = child;
    const ContextPtr& p = parent;
    // If the parent has already ended, onDone runs this at once and returns 0, so the child is
    // finished before makeChild returns. Both contexts are captured weakly, so the callback keeps
    // neither alive.
    child->parentCallback_ = p->onDone([weak, p = std::weak_ptr<Context>(p)] {
      auto c = weak.lock();
      auto par = p.lock();
      if (!c || !par) return;
      auto why = par->err();
      // A parent that hit its deadline passes kDeadlineExceeded on; any other end becomes
      // kCanceled.
      c->finish(why && why->is(kDeadlineExceeded) ? kDeadlineExceeded : kCanceled);
    });
  }
  if (deadline) {
    // A deadline that has already passed ends the child here instead of queueing it.
    if (*deadline <= Clock::now()) {
      child->finish(kDeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(*deadline, child);
    }
  }
  return child;
}

Context::~Context() {
  // Id 0 marks a callback that already ran, so there is nothing to remove.
  if (parent_ && parentCallback_ != 0) parent_->removeCallback(parentCallback_);
}

void Context::cancel() { finish(kCanceled); }

void Context::finish(const ErrorKind& reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // Only the first reason counts; later calls return without running callbacks again.
    if (reason_ != nullptr) return;
    // Only the address is kept, and err() and is() rely on kind identity, so the argument must be
    // one of the long-lived kind constants.
    reason_ = &reason;
    // Callbacks are taken out under the lock and run after it is released, so each runs once and
    // may call back into this context.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return reason_ != nullptr;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  if (reason_ == nullptr) return std::nullopt;
  return Error(std::string(reason_->name), *reason_);
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return reason_ != nullptr; });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reason_ != nullptr; });
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (reason_ == nullptr) {
      // Ids start at 1, which leaves 0 for a callback that ran immediately.
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, so fn may itself use this context.
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool sleepFor(const ContextPtr& ctx, Context::Clock::duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  // waitFor is true when the context ended, so its result is inverted; a null context just sleeps
  // the full time.
  return !ctx->waitFor(d);
}

}  // namespace qv
