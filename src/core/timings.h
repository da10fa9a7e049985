#pragma once

#include <chrono>

namespace qv {

// Every interval and deadline of the system, in one place. Integration tests may shorten them
// in-process; the defaults are the system's real values.
struct Timings {
  std::chrono::milliseconds shutdownGrace{10'000};
};

Timings& timings();

}  // namespace qv
