/*
 * Tests the helpers around per-session observation units: reading systemctl output for state,
 * result and the active unit list, and a record of the active unit per user and host. It also
 * covers the refusal of bad unit and host names in stopSystemdObservation, and a one-slot queue
 * that hands a unit result between threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "board/active_units.h"
#include "board/observation_unit.h"

namespace qv {
namespace {

// The state is the first non-blank line, trimmed, including a trailing \r; active, activating and
// reloading count as active. Blank output gives unknown, and an ssh error line becomes the state
// as it stands.
TEST(ObservationUnit, StateIsTheFirstLinePrinted) {
  struct Case {
    const char* output;
    bool active;
    const char* state;
  } cases[] = {
      {"active\n", true, "active"},
      {"  activating \n", true, "activating"},
      {"reloading", true, "reloading"},
      {"inactive\n", false, "inactive"},
      {"failed\n", false, "failed"},
      {"deactivating\n", false, "deactivating"},
      {"\n  inactive  \nsecond line\n", false, "inactive"},
      {"", false, "unknown"},
      {" \n ", false, "unknown"},
      {"ssh: connect to host rx1 port 22: Connection refused\r\n", false,
       "ssh: connect to host rx1 port 22: Connection refused"},
  };
  for (const auto& c : cases) {
    auto s = parseUnitState(c.output);
    EXPECT_EQ(s.active, c.active) << c.output;
    EXPECT_EQ(s.state, c.state) << c.output;
  }
}

// The first Result= line wins and its value is trimmed. An empty value stays distinct from no line
// at all.
TEST(ObservationUnit, ResultLine) {
  EXPECT_EQ(parseUnitResult("Result=success\n"), "success");
  EXPECT_EQ(parseUnitResult("noise\n  Result= exit-code \nResult=signal\n"), "exit-code");
  EXPECT_EQ(parseUnitResult("Result=\n"), "");  // present but empty
  EXPECT_EQ(parseUnitResult("ActiveState=failed\n"), std::nullopt);
  EXPECT_EQ(parseUnitResult(""), std::nullopt);
}

// Only lines whose first field is an observation unit ending exactly in .service are taken, after
// any leading blanks or tabs, and the result is sorted.
TEST(ObservationUnit, ActiveListTakesObservationUnitsSorted) {
  auto units = parseActiveUnitList(
      "quelvane-observe@b.service loaded active running Quelvane observation b\n"
      "\n"
      "sshd.service loaded active running OpenSSH\n"
      "  quelvane-observe@a.service\tloaded active running Quelvane observation a\n"
      "quelvane-observe@x.service.d loaded active running odd\n"
      "other quelvane-observe@c.service\n");
  EXPECT_EQ(units,
            (std::vector<std::string>{"quelvane-observe@a.service", "quelvane-observe@b.service"}));
  EXPECT_TRUE(parseActiveUnitList("").empty());
}

// Entries are keyed by user and host, and the state is shared by every caller in the process.
// Clearing names the expected unit and does nothing when another unit is recorded.
TEST(ObservationUnit, RegistryClearsOnlyItsOwnUnit) {
  setActiveDeviceUnit("root", "rx-reg", "quelvane-observe@a.service");
  EXPECT_EQ(getActiveDeviceUnit("root", "rx-reg"), "quelvane-observe@a.service");
  EXPECT_EQ(getActiveDeviceUnit("pi", "rx-reg"), std::nullopt);

  clearActiveDeviceUnit("root", "rx-reg", "quelvane-observe@b.service");
  EXPECT_EQ(getActiveDeviceUnit("root", "rx-reg"), "quelvane-observe@a.service");

  setActiveDeviceUnit("root", "rx-reg", "quelvane-observe@b.service");  // replaces
  clearActiveDeviceUnit("root", "rx-reg", "quelvane-observe@a.service");
  EXPECT_EQ(getActiveDeviceUnit("root", "rx-reg"), "quelvane-observe@b.service");
  clearActiveDeviceUnit("root", "rx-reg", "quelvane-observe@b.service");
  EXPECT_EQ(getActiveDeviceUnit("root", "rx-reg"), std::nullopt);
}

// Both the unit name and the host are checked; only the fixed start of the host message is
// compared.
TEST(ObservationUnit, StopRefusesUnsafeUnitNamesWithoutContactingTheBoard) {
  // An unreachable host: a refused name must fail before any ssh would run.
  auto ctx = Context::background();
  EXPECT_EQ(stopSystemdObservation(ctx, "root", "rx1", "").error().message(),
            "observation unit is empty");
  for (const char* unit :
       {"sshd.service", "quelvane-observe@x;reboot.service", "quelvane-observe@$(reboot).service",
        "quelvane-observe@a\nb.service", "quelvane-observe@'.service"}) {
    auto ok = stopSystemdObservation(ctx, "root", "rx1", unit);
    ASSERT_FALSE(ok) << unit;
    EXPECT_TRUE(ok.error().message().starts_with("invalid observation unit \"")) << unit;
  }
  EXPECT_EQ(stopSystemdObservation(ctx, "root", "rx1;reboot", "quelvane-observe@a.service")
                .error()
                .message()
                .substr(0, 17),
            "invalid SSH host ");
}

// offer never waits: it stores into the single slot, or reports false when the slot is full.
// receive waits for an offer or for cancellation of the context, which yields nullopt, so either
// order of thread start gives the same result.
TEST(ObservationUnit, ResultQueueHoldsOneText) {
  UnitResultQueue q;
  EXPECT_TRUE(q.offer("success"));
  EXPECT_FALSE(q.offer("failed"));  // never blocks; the second is dropped
  EXPECT_EQ(q.tryReceive(), "success");
  EXPECT_EQ(q.tryReceive(), std::nullopt);

  auto ctx = Context::withCancel(Context::background());
  std::thread sender([&] { q.offer("exit-code"); });
  EXPECT_EQ(q.receive(ctx), "exit-code");
  sender.join();

  std::thread canceller([&] { ctx->cancel(); });
  EXPECT_EQ(q.receive(ctx), std::nullopt);
  canceller.join();
}

}  // namespace
}  // namespace qv
