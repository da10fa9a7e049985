/*
 * Counts wrong passwords per client key in one mutex-guarded table and decides when a key is
 * blocked. loginAllowed reads and refreshes a record before a password is checked.
 * recordLoginFailure counts a failure and may start a block, and resetLoginFailures removes the
 * record after a success. Strikes count a key's blocks and set each block's length, and a key that
 * stays quiet for a day loses them.
 */
#include "auth/login_throttle.h"

#include <climits>
#include <mutex>
#include <unordered_map>

namespace qv::auth {
namespace {

struct loginAttemptRecord {
  int Failures = 0;
  TimePoint WindowStart{};
  TimePoint LastFailure{};
  TimePoint BlockedUntil{};  // the zero time point when not blocked
  // Blocks imposed so far; reset once kStrikeMemory passes without a failure.
  int Strikes = 0;
};

std::mutex loginAttemptsMu;
std::unordered_map<std::string, loginAttemptRecord> loginAttempts;
// Empty means the system clock; it is set only through setLoginClock and read under the same
// mutex.
std::function<TimePoint()> loginClock;

TimePoint nowLocked() { return loginClock ? loginClock() : Clock::now(); }

// Keeps the table small under a flood of addresses, without forgetting a block or a recent
// failure.
void pruneLoginAttemptsLocked(TimePoint now) {
  if (loginAttempts.size() <= kPruneThreshold) return;
  std::erase_if(loginAttempts, [&](const auto& entry) {
    const loginAttemptRecord& r = entry.second;
    // An entry is removed only when it is not blocked and its last failure is more than a day old.
    return !(now < r.BlockedUntil) && now - r.LastFailure > kStrikeMemory;
  });
}

}  // namespace

Duration blockLengthForStrike(int strike) {
  if (strike < 1) strike = 1;
  Duration length = kFirstBlock;
  for (int i = 1; i < strike; ++i) {
    if (length < std::chrono::minutes(30)) {
      length *= 2;
    } else {
      length = kLongestBlock;
      break;
    }
  }
  return length;
}

LoginPermission loginAllowed(const std::string& key) {
  std::lock_guard lock(loginAttemptsMu);
  TimePoint now = nowLocked();
  pruneLoginAttemptsLocked(now);
  auto it = loginAttempts.find(key);
  if (it == loginAttempts.end()) return {};
  loginAttemptRecord& r = it->second;
  if (now < r.BlockedUntil) return {false, r.BlockedUntil - now};
  // After an expired block or a stale window the count restarts, so the next failure opens a fresh
  // ten-minute window; the strike count is left to the check below.
  if (r.Failures >= kFailuresBeforeBlock || now - r.WindowStart > kFailureWindow) {
    r.Failures = 0;
    r.WindowStart = now;
    r.BlockedUntil = TimePoint{};
  }
  if (now - r.LastFailure > kStrikeMemory) r.Strikes = 0;
  return {};
}

LoginFailure recordLoginFailure(const std::string& key) {
  std::lock_guard lock(loginAttemptsMu);
  TimePoint now = nowLocked();
  auto [it, inserted] = loginAttempts.try_emplace(key);
  loginAttemptRecord& r = it->second;
  // Failures during a block are not counted; the current block is reported unchanged.
  if (now < r.BlockedUntil) {
    return {r.Failures, r.Strikes, true, r.BlockedUntil, r.BlockedUntil - now};
  }
  if (inserted || now - r.LastFailure > kStrikeMemory) r.Strikes = 0;
  if (r.Failures == 0 || r.Failures >= kFailuresBeforeBlock ||
      now - r.WindowStart > kFailureWindow) {
    r.Failures = 0;
    r.WindowStart = now;
    r.BlockedUntil = TimePoint{};
  }
  r.Failures += 1;
  r.LastFailure = now;
  // Example: the 10th failure within ten minutes gives strike 1 and a 5-minute block; the next
  // such run within a day gives 10 minutes.
  if (r.Failures < kFailuresBeforeBlock) return {r.Failures, r.Strikes, false, {}, {}};
  r.Strikes = r.Strikes == INT_MAX ? 1 : r.Strikes + 1;
  Duration length = blockLengthForStrike(r.Strikes);
  r.BlockedUntil = now + length;
  return {r.Failures, r.Strikes, true, r.BlockedUntil, length};
}

void resetLoginFailures(const std::string& key) {
  std::lock_guard lock(loginAttemptsMu);
  loginAttempts.erase(key);
}

void setLoginClock(std::function<TimePoint()> clock) {
  std::lock_guard lock(loginAttemptsMu);
  loginClock = std::move(clock);
}

void clearLoginAttempts() {
  std::lock_guard lock(loginAttemptsMu);
  loginAttempts.clear();
}

std::size_t loginAttemptCount() {
  std::lock_guard lock(loginAttemptsMu);
  return loginAttempts.size();
}

}  // namespace qv::auth
