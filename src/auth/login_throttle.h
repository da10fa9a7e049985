#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "auth/sessions.h"

namespace qv::auth {

// Ten wrong passwords within ten minutes block the client address; each further block (without
// a successful login or a quiet day in between) lasts twice as long, up to an hour.
inline constexpr int kFailuresBeforeBlock = 10;
inline constexpr std::chrono::minutes kFailureWindow{10};
inline constexpr std::chrono::hours kStrikeMemory{24};
inline constexpr std::chrono::minutes kFirstBlock{5};
inline constexpr std::chrono::minutes kLongestBlock{60};
inline constexpr std::size_t kPruneThreshold = 4096;

struct LoginPermission {
  bool allowed = true;
  Duration remaining{};  // left of the block when refused
};
LoginPermission loginAllowed(const std::string& key);

struct LoginFailure {
  int failures = 0;
  int strikes = 0;
  bool blocked = false;
  TimePoint blockedUntil{};
  Duration remaining{};
};
LoginFailure recordLoginFailure(const std::string& key);

// After a successful login: forgets the address, strikes included.
void resetLoginFailures(const std::string& key);

// Length of the block imposed by the n-th strike: 5, 10, 20, 40, then 60 minutes.
Duration blockLengthForStrike(int strike);

// The throttle's clock; pass nullptr for the system clock.
void setLoginClock(std::function<TimePoint()> clock);
// Forgets every address (tests).
void clearLoginAttempts();
std::size_t loginAttemptCount();

}  // namespace qv::auth
