/*
 * Stress tests for auth state that threads share: the session table, the login throttle and the
 * stored password hash. onThreads runs one body on kThreads threads, giving each its index, and
 * joins them before the test checks counters gathered under atomics or a mutex. Each test resets
 * the shared state it touched so later tests start from empty tables and no hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/login_throttle.h"
#include "auth/password_store.h"
#include "auth/sessions.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;

// Threads are joined before returning, so captured locals outlive every use.
template <typename Fn>
void onThreads(Fn fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fn, t);
  for (auto& th : threads) th.join();
}

// Each thread must find its own new session before deleting it and must not find it afterwards;
// lost counts the first failure, ghosts the second. A failed newSession is skipped rather than
// counted.
TEST(AuthConcurrency, SessionTableUnderManyThreads) {
  clearAllSessions();
  std::atomic<int> lost{0};
  std::atomic<int> ghosts{0};
  onThreads([&](int) {
    for (int i = 0; i < 2000; ++i) {
      auto token = newSession(24h);
      if (!token) continue;
      if (!lookupSession(*token).found) ++lost;
      deleteSession(*token);
      if (lookupSession(*token).found) ++ghosts;
    }
  });
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(ghosts.load(), 0);

  // Clearing while others create, look up and log out.
  std::atomic<bool> stop{false};
  // In this phase lookups may miss because the clearer runs alongside, so results are ignored; the
  // check is that the calls finish without crashing or hanging.
  std::thread clearer([&] {
    while (!stop) clearAllSessions();
  });
  onThreads([&](int) {
    for (int i = 0; i < 1000; ++i) {
      auto token = newSession(1h);
      if (token) lookupSession(*token);
      lookupSession("unknown");
      if (token) deleteSession(*token);
    }
  });
  stop = true;
  clearer.join();
  clearAllSessions();
}

// The frozen clock keeps any failure from ageing out. Eight threads record 800 failures on one
// key, yet unblocked reports are exactly 1 to 9, once each, so counting is atomic and the tenth
// failure onward reports blocked.
TEST(AuthConcurrency, ThrottleCountsEveryFailureOnce) {
  clearLoginAttempts();
  TimePoint fixed = Clock::from_time_t(1'800'000'000);
  setLoginClock([fixed] { return fixed; });
  std::mutex mu;
  std::vector<int> counted;  // failure numbers reported without a block, shared key
  int blocks = 0;
  onThreads([&](int t) {
    std::string own = "10.1.0." + std::to_string(t);
    for (int i = 0; i < 100; ++i) {
      loginAllowed("shared");
      LoginFailure shared = recordLoginFailure("shared");
      loginAllowed(own);
      LoginFailure mine = recordLoginFailure(own);
      std::lock_guard lock(mu);
      if (!shared.blocked) counted.push_back(shared.failures);
      // A thread's own key gets one failure per loop, so i == 9 is its tenth failure and must
      // already be blocked.
      if (mine.blocked && mine.failures == 10 && i == 9) ++blocks;
    }
  });
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(counted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(blocks, kThreads) << "each thread's own address is blocked at its tenth failure";
  EXPECT_FALSE(loginAllowed("shared").allowed);
  setLoginClock(nullptr);
  clearLoginAttempts();
}

// The writer flips between empty and a 60-byte hash; readers must only ever see one of those two
// whole values.
TEST(AuthConcurrency, HashReadersAndWriters) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) setAuthHash(i % 2 ? "" : std::string(60, 'h'));
  });
  onThreads([&](int) {
    for (int i = 0; i < 20000; ++i) {
      std::string hash = currentAuthHash();
      EXPECT_TRUE(hash.empty() || hash == std::string(60, 'h'));
      authConfigured();
    }
  });
  stop = true;
  writer.join();
  // Leaves the store unconfigured for later tests.
  setAuthHash("");
}

}  // namespace
}  // namespace qv::auth
