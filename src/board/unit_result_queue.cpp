/*
 * A single-slot mailbox guarded by one mutex: offer fills an empty slot and wakes waiters, while
 * tryReceive and receive take the text out and leave the slot empty.
 */
#include "board/unit_result_queue.h"

#include <utility>

namespace qv {

bool UnitResultQueue::offer(std::string text) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->value) return false;
    state_->value = std::move(text);
  }
  state_->cv.notify_all();
  return true;
}

std::optional<std::string> UnitResultQueue::tryReceive() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->value, std::nullopt);
}

std::optional<std::string> UnitResultQueue::receive(const ContextPtr& ctx) {
  // The callback locks mu before notifying so the wake-up cannot fall between the waiter's
  // predicate check and its sleep; it captures its own State pointer, keeping State alive for a
  // late call.
  auto id = ctx->onDone([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->value.has_value() || ctx->done(); });
  auto value = std::exchange(state_->value, std::nullopt);
  lock.unlock();
  ctx->removeCallback(id);
  return value;
}

}  // namespace qv
