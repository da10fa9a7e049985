/*
 * Tests the per-key login throttle: ten failures within ten minutes block a key, each repeated
 * block doubles from five minutes up to an hour, a quiet day resets the strike count, and the
 * record table is pruned once it grows large. The throttle's state and clock are global, so the
 * fixture clears the records before and after each test and injects a fake clock that tests move
 * by assigning to now.
 */
#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearLoginAttempts();
    // The clock reads the fixture's now through this, so tests advance time without sleeping.
    setLoginClock([this] { return now; });
  }
  void TearDown() override {
    // Passing nullptr returns the throttle to its default clock, so later tests are not left with
    // a dangling fixture pointer.
    setLoginClock(nullptr);
    clearLoginAttempts();
  }
  // n wrong passwords, each asked for first as the login endpoint does; the last outcome.
  LoginFailure fail(int n, const std::string& key = "10.0.0.1") {
    LoginFailure last;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(loginAllowed(key).allowed) << "attempt " << i + 1;
      last = recordLoginFailure(key);
    }
    return last;
  }
  // A fixed start time keeps the expected time points the same from run to run.
  TimePoint now = Clock::from_time_t(1'800'000'000);
};

// Strike n lasts 5 min × 2^(n−1), capped at 60 min: 5, 10, 20, 40, then 60. Strike 0 gives the
// same as strike 1, and a huge strike count stays at the cap instead of overflowing.
TEST(BlockLength, DoublesUpToAnHour) {
  Duration expected[] = {5min, 10min, 20min, 40min, 60min, 60min, 60min};
  for (int strike = 1; strike <= 7; ++strike) {
    EXPECT_EQ(blockLengthForStrike(strike), expected[strike - 1]) << strike;
  }
  EXPECT_EQ(blockLengthForStrike(1'000'000), Duration(60min));
  EXPECT_EQ(blockLengthForStrike(0), Duration(5min));
}

TEST_F(ThrottleTest, TenthFailureBlocksAndSuccessForgets) {
  LoginFailure ninth = fail(9);
  EXPECT_EQ(ninth.failures, 9);
  EXPECT_FALSE(ninth.blocked);
  // A successful login clears the key's record entirely, so the table shrinks to zero.
  resetLoginFailures("10.0.0.1");
  EXPECT_EQ(loginAttemptCount(), 0u);

  LoginFailure tenth = fail(10);
  EXPECT_EQ(tenth.failures, 10);
  EXPECT_EQ(tenth.strikes, 1);
  EXPECT_TRUE(tenth.blocked);
  EXPECT_EQ(tenth.blockedUntil, now + 5min);
  EXPECT_EQ(tenth.remaining, Duration(5min));

  // Two minutes into a five-minute block, three minutes remain.
  now += 2min;
  LoginPermission refused = loginAllowed("10.0.0.1");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.remaining, Duration(3min));
  EXPECT_TRUE(loginAllowed("10.0.0.2").allowed) << "other addresses are not affected";
  // A failure reported during the block changes nothing.
  LoginFailure during = recordLoginFailure("10.0.0.1");
  EXPECT_TRUE(during.blocked);
  EXPECT_EQ(during.blockedUntil, tenth.blockedUntil);
}

// Each new block starts exactly when the previous one ended, so the strike count keeps growing: 5,
// 10, 20, 40, 60, 60 minutes.
TEST_F(ThrottleTest, RepeatedBlocksGrowAndAQuietDayResetsThem) {
  Duration expected[] = {5min, 10min, 20min, 40min, 60min, 60min};
  for (Duration length : expected) {
    LoginFailure blocked = fail(10);
    ASSERT_TRUE(blocked.blocked);
    EXPECT_EQ(blocked.remaining, length);
    now = blocked.blockedUntil;  // the block ends exactly now
  }
  // More than a day with no failure drops the strikes, so the next block is back to strike 1 and
  // five minutes.
  now += 24h + 1s;
  LoginFailure afterQuietDay = fail(10);
  EXPECT_EQ(afterQuietDay.strikes, 1);
  EXPECT_EQ(afterQuietDay.remaining, Duration(5min));
}

// Failures count only within a ten-minute window measured from the first failure in it, and a
// failure at exactly ten minutes still falls inside.
TEST_F(ThrottleTest, WindowOfTenMinutes) {
  fail(5);
  now += 11min;
  LoginFailure fresh = fail(5);
  EXPECT_EQ(fresh.failures, 5) << "the second five start a new window";
  EXPECT_FALSE(fresh.blocked);

  clearLoginAttempts();
  TimePoint start = now;
  fail(9);
  now = start + 10min;  // exactly ten minutes: still inside the window
  LoginFailure tenth = fail(1);
  EXPECT_EQ(tenth.failures, 10);
  EXPECT_TRUE(tenth.blocked);
}

// Pruning runs in loginAllowed only once the table holds more than 4096 records. It keeps records
// whose block is still running or that are recent, and drops the rest. Here 4000 old and one
// long-ended block go, leaving blocked-now plus 999 recent ones: 1000. The key "someone" is asked
// about but not stored.
TEST_F(ThrottleTest, PruningKeepsBlockedAndRecentRecords) {
  for (int i = 0; i < 4000; ++i) recordLoginFailure("old-" + std::to_string(i));
  fail(10, "blocked-long-ago");  // a block that will have ended
  now += 25h;
  fail(10, "blocked-now");
  for (int i = 0; i < 999; ++i) recordLoginFailure("recent-" + std::to_string(i));
  EXPECT_EQ(loginAttemptCount(), 5001u);
  loginAllowed("someone");
  EXPECT_EQ(loginAttemptCount(), 1000u);
  EXPECT_FALSE(loginAllowed("blocked-now").allowed);
  // At or under the threshold nothing is pruned, however old.
  clearLoginAttempts();
  // Exactly 4096 old records is not above the threshold, so none are pruned even two days later.
  for (int i = 0; i < 4096; ++i) recordLoginFailure("old-" + std::to_string(i));
  now += 48h;
  loginAllowed("someone");
  EXPECT_EQ(loginAttemptCount(), 4096u);
}

}  // namespace
}  // namespace qv::auth
