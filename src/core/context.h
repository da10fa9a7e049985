#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace qv {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Cancellation context: ends when cancelled, when its deadline passes or when its parent ends.
// Work bound to a context (a child process, a wait) stops when the context ends.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool done() const;
  // Why the context ended: kCanceled or kDeadlineExceeded; nothing while it runs.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits until the context ends or the timeout passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  CallbackId onDone(std::function<void()> fn);
  void removeCallback(CallbackId id);

  // Ends the context with the given reason; used by the deadline timer and parents.
  void finish(const ErrorKind& reason);

 private:
  Context() = default;
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const ErrorKind* reason_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  ContextPtr parent_;
  CallbackId parentCallback_ = 0;
};

// Sleeps for the duration unless the context ends first; false when it ended.
bool sleepFor(const ContextPtr& ctx, Context::Clock::duration d);

}  // namespace qv
