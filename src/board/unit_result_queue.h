#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"

namespace qv {

// Room for one text: the result that an observation unit monitor reports once. Sending never
// blocks; a second text while the first is still there is dropped.
class UnitResultQueue {
 public:
  bool offer(std::string text);
  std::optional<std::string> tryReceive();
  // Waits for the text; nothing when ctx ends first.
  std::optional<std::string> receive(const ContextPtr& ctx);

 private:
  // Shared with the context callback of a waiting receive, which may still run after the wait.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv
