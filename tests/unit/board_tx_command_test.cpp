/*
 * Unit tests for turning a TX wave name, a host and a flag table into the remote shell line, and
 * for finding the device model. A table of cases drives buildRemoteTxCommand, and each case
 * expects either the exact line or the exact message of the first error. FilePathLimits checks
 * validateRemoteFilePath on its own. ModelFromTheDeviceList writes devices.json through the
 * ScratchEnv fixture and checks resolveDeviceModel against it, and also checks the clock it leads
 * to in a built line.
 */
#include <gtest/gtest.h>

#include "board/device_model.h"
#include "board/tx_command.h"
#include "scratch_env.h"

namespace qv {
namespace {

// The trailing space lets the wave name be appended directly as the next word; every successful
// non-stop case starts with this prefix.
constexpr const char* kTx = "cd /root/rp-fpga-project && python3 scripts/tx_asg.py ";
// No trailing space here, so the stop cases add " --release" with its own leading space.
constexpr const char* kStop = "cd /root/rp-fpga-project && python3 scripts/stop_asg_output.py";

// One row of the table: the input wave and flags, and either the expected line or the expected
// error text.
struct TxCase {
  const char* name;
  const char* wave;
  FlagTable flags;
  std::string want;  // the line, or the error message when wantError
  bool wantError = false;
};

class TxCommandTest : public ::testing::Test {
 protected:
  // ModelFromTheDeviceList writes the device list through env before it calls resolveDeviceModel.
  ScratchEnv env;
};

TEST_F(TxCommandTest, BuildsTheLineOrTheFirstError) {
  // Worked numbers from the rows: time flags are given in microseconds and printed in seconds, so
  // period 1000 becomes 0.001 and width 10 becomes 1e-05. Model 125 or 250 adds a final --dac-clk
  // of 125000000.0 or 250000000.0 unless --dac-clk is given, and then its trimmed text is used. -H
  // and --model never appear in the line. Flags come out in byte order. Booleans accept "true",
  // "1" or blank but reject "false". Integers are normalised (+0016 to 16). A file path is
  // single-quoted, with each ' written as '\'' so shell words stay one argument.
  const TxCase cases[] = {
      {"example",
       "pulse",
       {{"--amp", "0.5"},
        {"--period", "1000"},
        {"--width", "10"},
        {"-H", "tx1"},
        {"--model", "125"}},
       std::string(kTx) + "pulse --amp 0.5 --period 0.001 --width 1e-05 --dac-clk 125000000.0"},
      {"model 250 default clock",
       "sine",
       {{"--model", "250"}},
       std::string(kTx) + "sine --dac-clk 250000000.0"},
      {"model from --mode",
       "sine",
       {{"--mode", "250"}},
       std::string(kTx) + "sine --dac-clk 250000000.0"},
      {"explicit dac clock kept",
       "sine",
       {{"--model", "125"}, {"--dac-clk", " 1e8 "}},
       std::string(kTx) + "sine --dac-clk 1e8"},
      {"microsecond conversions",
       "pulse",
       {{"--model", "125"},
        {"--period", "1500"},
        {"--width", "1"},
        {"--delay", "0"},
        {"--duration", "12345678901234"},
        {"--trigger-width", "-3"}},
       std::string(kTx) +
           "pulse --delay 0 --duration 12345678.9 --period 0.0015 --trigger-width -3e-06 "
           "--width 1e-06 --dac-clk 125000000.0"},
      {"large microsecond value uses exponent",
       "pulse",
       {{"--model", "125"}, {"--period", "1e16"}},
       std::string(kTx) + "pulse --period 1e+10 --dac-clk 125000000.0"},
      {"plain number passes trimmed text",
       "sine",
       {{"--model", "125"}, {"--amp", " 0.50 "}},
       std::string(kTx) + "sine --amp 0.50 --dac-clk 125000000.0"},
      {"sorted by bytes",
       "chirp",
       {{"--model", "125"},
        {"--width", "2"},
        {"--burst", "3"},
        {"--period", "4"},
        {"--oneshot", "true"}},
       std::string(kTx) +
           "chirp --burst 3 --oneshot --period 4e-06 --width 2e-06 --dac-clk 125000000.0"},
      {"integer normalised",
       "pulse",
       {{"--model", "125"}, {"--samples", " +0016 "}},
       std::string(kTx) + "pulse --samples 16 --dac-clk 125000000.0"},
      {"boolean flag forms",
       "pulse",
       {{"--model", "125"}, {"--oneshot", " 1 "}},
       std::string(kTx) + "pulse --oneshot --dac-clk 125000000.0"},
      {"file quoted",
       "custom",
       {{"--model", "125"}, {"--file", "waves/a.csv"}},
       std::string(kTx) + "custom --file 'waves/a.csv' --dac-clk 125000000.0"},
      {"file with quote and shell words stays one word",
       "custom",
       {{"--model", "125"}, {"--file", "a'; reboot; $(id) `id`.csv"}},
       std::string(kTx) + "custom --file 'a'\\''; reboot; $(id) `id`.csv' --dac-clk 125000000.0"},
      {"stop", "stop", {}, kStop},
      {"stop release", "stop", {{"--release", "true"}}, std::string(kStop) + " --release"},
      {"stop release empty", "stop", {{"--release", " "}}, std::string(kStop) + " --release"},
      {"stop ignores other flags", "stop", {{"--amp", "bogus"}, {"--foo", "x"}}, kStop},
      {"stop bad release", "stop", {{"--release", "yes"}}, "invalid --release value \"yes\"", true},
      {"wave is case-sensitive", "Pulse", {}, "invalid TX wave \"Pulse\"", true},
      {"wave with shell words",
       "pulse;reboot",
       {{"--model", "125"}},
       "invalid TX wave \"pulse;reboot\"",
       true},
      {"bad boolean",
       "pulse",
       {{"--model", "125"}, {"--oneshot", "false"}},
       "invalid --oneshot value \"false\"",
       true},
      {"integer flag",
       "pulse",
       {{"--model", "125"}, {"--burst", "1.5"}},
       "invalid --burst value \"1.5\": must be an integer",
       true},
      {"number flag",
       "pulse",
       {{"--model", "125"}, {"--amp", "inf"}},
       "invalid --amp value \"inf\": must be a finite number",
       true},
      {"number flag with shell words",
       "pulse",
       {{"--model", "125"}, {"--amp", "0.5;touch x"}},
       "invalid --amp value \"0.5;touch x\": must be a finite number",
       true},
      {"unknown flag",
       "pulse",
       {{"--model", "125"}, {"--foo", "1"}},
       "unsupported TX flag \"--foo\"",
       true},
      {"first failing flag in sorted order",
       "pulse",
       {{"--model", "125"}, {"--width", "x"}, {"--amp", "y"}},
       "invalid --amp value \"y\": must be a finite number",
       true},
      {"file with ..",
       "custom",
       {{"--model", "125"}, {"--file", "../etc/x"}},
       "invalid --file path \"../etc/x\": must not contain '..'",
       true},
      {"file beginning with dash",
       "custom",
       {{"--model", "125"}, {"--file", "-x"}},
       "invalid --file path \"-x\"",
       true},
      {"file with newline",
       "custom",
       {{"--model", "125"}, {"--file", "a\nreboot"}},
       "invalid --file path \"a\\nreboot\": must not contain control characters",
       true},
      {"bad model",
       "pulse",
       {{"--model", "122"}},
       "Invalid --model: 122 (must be 125 or 250)",
       true},
      {"no model",
       "pulse",
       {{"--mode", "sum"}},
       "Device model (125 or 250) is required for host tx1 but was not specified and could not "
       "be determined from configuration",
       true},
  };
  // Every case uses host "tx1", which is also the host named in the "no model" error text.
  for (const auto& c : cases) {
    auto line = buildRemoteTxCommand(c.wave, "tx1", c.flags);
    if (c.wantError) {
      // gtest evaluates the streamed message only when the assertion fails, so *line is read only
      // when a line was built unexpectedly.
      ASSERT_FALSE(line) << c.name << ": got " << *line;
      EXPECT_EQ(line.error().message(), c.want) << c.name;
    } else {
      // Likewise line.error() is read only when building failed, so it never touches a missing
      // error.
      ASSERT_TRUE(line) << c.name << ": " << line.error().message();
      EXPECT_EQ(*line, c.want) << c.name;
    }
  }
}

// 256 characters is the longest path accepted; at 257 the message has no reason suffix. ".." is
// rejected only as a whole path component, so "a..b.csv" passes.
TEST_F(TxCommandTest, FilePathLimits) {
  EXPECT_TRUE(validateRemoteFilePath(std::string(256, 'a')));
  EXPECT_EQ(validateRemoteFilePath(std::string(257, 'a')).error().message(),
            "invalid --file path \"" + std::string(257, 'a') + "\"");
  EXPECT_FALSE(validateRemoteFilePath(""));
  // The length argument is needed to keep the NUL byte, because a plain literal would end the
  // string at it.
  EXPECT_FALSE(validateRemoteFilePath(std::string("a\0b", 3)));
  EXPECT_FALSE(validateRemoteFilePath("a\rb"));
  EXPECT_FALSE(validateRemoteFilePath("/a/../b"));
  EXPECT_FALSE(validateRemoteFilePath("a/.."));
  EXPECT_TRUE(validateRemoteFilePath("/root/waves/a..b.csv"));
  EXPECT_TRUE(validateRemoteFilePath("./a.csv"));
}

// The list has two tx1 entries that are not usable before the usable one: "bogus", then an entry
// whose empty top-level config model and "x" rx model are passed over for tx.model "250". The
// lookup keeps walking and returns 250 rather than the later plain "125".
TEST_F(TxCommandTest, ModelFromTheDeviceList) {
  env.write("config/quelvane-webui/devices.json", R"([
    {"host": "tx1", "model": "bogus"},
    {"host": "other", "model": "250"},
    {"host": "tx1", "config": {"model": "", "rx": {"model": "x"}, "tx": {"model": "250"}}},
    {"host": "tx1", "model": "125"}
  ])");
  // An entry without a usable model does not end the walk.
  EXPECT_EQ(*resolveDeviceModel("tx1", {}), "250");
  EXPECT_EQ(*resolveDeviceModel("other", {}), "250");
  // Host names are matched exactly, so "TX1" finds no entry and no model.
  EXPECT_FALSE(resolveDeviceModel("TX1", {}));  // exact host match
  // An explicit --model is taken before the device list is read.
  EXPECT_EQ(*resolveDeviceModel("tx1", {{"--model", "125"}}), "125");
  // A "--mode" that is not a model is ignored and the list is read.
  EXPECT_EQ(*resolveDeviceModel("tx1", {{"--mode", "sum"}}), "250");
  // The model comes from the list (250), so the line ends with the 250 MHz clock.
  EXPECT_EQ(*buildRemoteTxCommand("sine", "tx1", {{"-H", "tx1"}}),
            std::string(kTx) + "sine --dac-clk 250000000.0");

  // With no tx model, the rx model inside config is used.
  env.write("config/quelvane-webui/devices.json",
            R"([{"host": "tx1", "config": {"rx": {"model": "125"}}}])");
  EXPECT_EQ(*resolveDeviceModel("tx1", {}), "125");

  // An unparsable file gives the same "required" error as a host with no model.
  env.write("config/quelvane-webui/devices.json", "not json");
  EXPECT_EQ(resolveDeviceModel("tx1", {}).error().message(),
            "Device model (125 or 250) is required for host tx1 but was not specified and could "
            "not be determined from configuration");
}

}  // namespace
}  // namespace qv
