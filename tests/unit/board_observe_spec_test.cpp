/*
 * Tests how an observation request becomes a start script for the board. An observeSpec of text
 * fields is built from command-line flags or from an ObservationConfig and checked by
 * validateObserveSpec. buildObserveEnv turns it into a fourteen-line environment file, and
 * buildObserveStartScript wraps that, failing whenever either step fails. Profile lookups resolve
 * device, mode and integration against a bitstream registry, which the fixture writes into a fresh
 * scratch environment before every test.
 */
#include <gtest/gtest.h>

#include "board/observe_spec.h"
#include "board/observe_spec_build.h"
#include "scratch_env.h"

namespace qv {
namespace {

// A registry with sum profiles for 1, 2, 4 and 64 cycles and one raw profile per board type.
constexpr const char* kRegistry = R"({
  "schema_version": 2,
  "sources": {},
  "profiles": [
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 1},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 2},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 4},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 64},
    {"device_type": "125-14", "fpga_type": "raw", "cycle_count": 0},
    {"device_type": "250-12", "fpga_type": "raw", "cycle_count": 0},
    {"device_type": "250-12", "fpga_type": "sum", "cycle_count": 64}
  ]
})";

class ObserveSpecTest : public ::testing::Test {
 protected:
  // The registry is written to the path the profile lookups read, so the no-profile messages
  // depend on kRegistry.
  void SetUp() override { env.write("work/redpitaya/bitstreams/index.json", kRegistry); }

  // The smallest spec that passes every check. Cases change one field of it and compare the result
  // with it.
  static observeSpec validSpec() {
    observeSpec s;
    s.Session = "s1";
    s.DeviceType = "125-14";
    s.Mode = "sum";
    s.Integration = "64";
    s.Count = "0";
    return s;
  }

  // Uses the short model 125 and a count end condition; the expected specs show it resolved to
  // 125-14.
  static ObservationConfig baseConfig() {
    ObservationConfig c;
    c.SessionName = "s1";
    c.RXHost = "rx1";
    c.RXModel = "125";
    c.RXMode = "sum";
    c.RXIntegration = 64;
    c.EndCondition = "count";
    c.Count = 10;
    return c;
  }

  ScratchEnv env;
};

// Names of 1 to 120 ASCII letters, digits, '-' and '_' pass, and anything else fails. That
// includes an embedded NUL, which needs the explicit length 3 to survive string construction.
TEST_F(ObserveSpecTest, SessionNames) {
  EXPECT_TRUE(isSafeSessionName(std::string(120, 'a')));
  EXPECT_TRUE(isSafeSessionName("Az09-_"));
  for (std::string bad :
       {std::string(121, 'a'), std::string(), std::string("a.b"), std::string("a b"),
        std::string("caf\xc3\xa9"), std::string("a/b"), std::string("a;b"), std::string("$(id)"),
        std::string("a\nb"), std::string("a'b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(isSafeSessionName(bad)) << bad;
  }
  auto spec = validSpec();
  spec.Session = "a b";
  EXPECT_EQ(validateObserveSpec(spec).error().message(), "invalid session name \"a b\"");
}

// All paths derive from the session under one fixed base. A unit name must be exactly the prefix,
// a session that passes the name rules and .service, with nothing before or after.
TEST_F(ObserveSpecTest, UnitNamesAndPaths) {
  EXPECT_EQ(observeUnitName("s1"), "quelvane-observe@s1.service");
  EXPECT_EQ(remoteSessionDir("s1"), "/root/rp-fpga-project/data/s1");
  EXPECT_EQ(remoteEnvPath("s1"), "/root/rp-fpga-project/data/s1/observe.env");
  EXPECT_EQ(remoteLogPath("s1"), "/root/rp-fpga-project/data/s1/observe.log");

  EXPECT_TRUE(isSafeObserveUnitName("quelvane-observe@s1.service"));
  EXPECT_TRUE(isSafeObserveUnitName("quelvane-observe@" + std::string(120, 'x') + ".service"));
  for (const char* bad :
       {"quelvane-observe@.service", "quelvane-observe@s1", "quelvane-observe@a;b.service",
        "quelvane-observe@a b.service", "quelvane-observe@$(reboot).service",
        "quelvane-observe@a'b.service", "quelvane-observe@a\nb.service", "sshd.service",
        "xquelvane-observe@s1.service", "quelvane-observe@s1.service.bak", "quelvane-observe@",
        ""}) {
    EXPECT_FALSE(isSafeObserveUnitName(bad)) << bad;
  }
}

// mktime reads the fields as local time, and tm_isdst = -1 leaves daylight saving to the library.
// The name is therefore in local time: auto- followed by eight date digits, a dash and six time
// digits. Without an argument, the current time is used and the result must be a valid session
// name.
TEST_F(ObserveSpecTest, AutoSessionName) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(autoObserveSessionName(t), "auto-20240102-030405");
  EXPECT_TRUE(isSafeSessionName(autoObserveSessionName()));
}

// Each case breaks one field of a valid spec and expects the message of the first failing rule.
// The last case breaks two fields and shows that the session is checked first. Raw mode still
// checks a non-empty integration, min-free-bytes has its own message for negatives and exponents,
// and max-consecutive-failures must be at least 1.
TEST_F(ObserveSpecTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(observeSpec&)> change;
    const char* want;
  } cases[] = {
      {"device type", [](observeSpec& s) { s.DeviceType = "122-16"; },
       "unknown device model: 122-16"},
      {"mode", [](observeSpec& s) { s.Mode = "Sum"; },
       "invalid mode \"Sum\" (must be 'sum' or 'raw')"},
      {"integration missing", [](observeSpec& s) { s.Integration = ""; },
       "integration is required for mode 'sum'"},
      {"integration negative", [](observeSpec& s) { s.Integration = "-1"; },
       "invalid integration value \"-1\": must be zero or greater"},
      {"raw integration still checked",
       [](observeSpec& s) {
         s.Mode = "raw";
         s.Integration = "$(reboot)";
       },
       "invalid integration value \"$(reboot)\": must be an integer"},
      {"trigger", [](observeSpec& s) { s.Trigger = "cha;reboot"; },
       "invalid trigger source \"cha;reboot\""},
      {"count", [](observeSpec& s) { s.Count = "-1"; },
       "invalid count value \"-1\": must be zero or greater"},
      {"duration", [](observeSpec& s) { s.Duration = "1h"; },
       "invalid duration value \"1h\": must be an integer"},
      {"level", [](observeSpec& s) { s.Level = "1;id"; },
       "invalid level value \"1;id\": must be an integer"},
      {"debounce", [](observeSpec& s) { s.Debounce = "-2"; },
       "invalid debounce value \"-2\": must be zero or greater"},
      {"trigger timeout", [](observeSpec& s) { s.TriggerTimeout = "x"; },
       "invalid trigger-timeout value \"x\": must be an integer"},
      {"integration timeout", [](observeSpec& s) { s.IntegrationTimeout = "-1"; },
       "invalid integration-timeout value \"-1\": must be zero or greater"},
      {"max failures not integer", [](observeSpec& s) { s.MaxConsecutiveFailures = "a"; },
       "invalid max-consecutive-failures value \"a\": must be an integer"},
      {"max failures zero", [](observeSpec& s) { s.MaxConsecutiveFailures = "0"; },
       "max-consecutive-failures must be 1 or greater"},
      {"min free bytes", [](observeSpec& s) { s.MinFreeBytes = "-1"; },
       "invalid min-free-bytes value \"-1\": must be a non-negative integer"},
      {"min free bytes text", [](observeSpec& s) { s.MinFreeBytes = "1e9"; },
       "invalid min-free-bytes value \"1e9\": must be a non-negative integer"},
      {"on low space", [](observeSpec& s) { s.OnLowSpace = "halt"; },
       "invalid on-low-space value \"halt\" (must be 'stop' or 'warn')"},
      {"session before everything",
       [](observeSpec& s) {
         s.Session = "";
         s.Mode = "x";
       },
       "invalid session name \"\""},
  };
  for (const auto& c : cases) {
    auto spec = validSpec();
    c.change(spec);
    auto before = spec;
    auto ok = validateObserveSpec(spec);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().message(), c.want) << c.name;
    // Validation leaves the spec unchanged, and a spec it refuses yields no start script.
    EXPECT_EQ(spec, before);
    EXPECT_FALSE(buildObserveStartScript(spec)) << c.name;
  }

  // Raw mode accepts an empty integration, level may be negative, and min-free-bytes may carry
  // outer blanks.
  auto full = validSpec();
  full.Mode = "raw";
  full.Integration = "";
  full.Trigger = "TRIG_SRC_EXT_FALL";
  full.Level = "-5";
  full.MaxConsecutiveFailures = "1";
  full.MinFreeBytes = " 100 ";
  full.OnLowSpace = "warn";
  EXPECT_TRUE(validateObserveSpec(full));
}

// Keys come in a fixed order, one per line, and unset fields still appear with nothing after '='.
TEST_F(ObserveSpecTest, EnvironmentFileHoldsFourteenLines) {
  auto spec = validSpec();
  spec.Trigger = "cha";
  spec.Level = "-5";
  spec.MinFreeBytes = "209715200";
  spec.OnLowSpace = "stop";
  auto env = buildObserveEnv(spec);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env,
            "OBSERVE_SESSION=s1\n"
            "OBSERVE_DEVICE_TYPE=125-14\n"
            "OBSERVE_MODE=sum\n"
            "OBSERVE_INTEGRATION=64\n"
            "OBSERVE_COUNT=0\n"
            "OBSERVE_DURATION=\n"
            "OBSERVE_TRIGGER=cha\n"
            "OBSERVE_LEVEL=-5\n"
            "OBSERVE_DEBOUNCE=\n"
            "OBSERVE_TRIGGER_TIMEOUT=\n"
            "OBSERVE_INTEGRATION_TIMEOUT=\n"
            "OBSERVE_MAX_CONSECUTIVE_FAILURES=\n"
            "OBSERVE_MIN_FREE_BYTES=209715200\n"
            "OBSERVE_ON_LOW_SPACE=stop\n");
}

TEST_F(ObserveSpecTest, LineBreaksInValuesProduceNoScript) {
  // Values that pass the number checks yet carry a line break (white space is trimmed there).
  struct Case {
    std::function<void(observeSpec&)> change;
    const char* key;
  } cases[] = {
      {[](observeSpec& s) { s.Count = "5\n"; }, "OBSERVE_COUNT"},
      {[](observeSpec& s) { s.Level = "\r\n-1"; }, "OBSERVE_LEVEL"},
      {[](observeSpec& s) { s.MinFreeBytes = "1\nOBSERVE_ON_LOW_SPACE=warn"; }, nullptr},
      {[](observeSpec& s) { s.Integration = "64\n"; }, "OBSERVE_INTEGRATION"},
  };
  // A line break in a value would add a line to the key=value file, so buildObserveEnv refuses it
  // and no script is built. For the min-free-bytes case, only the failure is checked.
  for (const auto& c : cases) {
    auto spec = validSpec();
    c.change(spec);
    auto env = buildObserveEnv(spec);
    ASSERT_FALSE(env);
    if (c.key) {
      EXPECT_EQ(env.error().message(), std::string("invalid value for ") + c.key);
    }
    EXPECT_FALSE(buildObserveStartScript(spec));
  }
}

// The script stops on any error or unset variable, checks for systemctl, the executable run script
// and the unit template, then creates the session directory. The environment file is written
// through a here-document whose delimiter is quoted, so the shell expands nothing inside it. Every
// path is in single quotes, and errors from reset-failed are ignored before the unit starts.
TEST_F(ObserveSpecTest, StartScriptIsExact) {
  auto spec = validSpec();
  spec.Duration = "600";
  spec.Count = "";
  auto script = buildObserveStartScript(spec);
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(*script,
            "set -eu\n"
            "if ! command -v systemctl >/dev/null 2>&1; then\n"
            "    echo \"ERROR: systemctl not found on this host\" >&2\n"
            "    exit 1\n"
            "fi\n"
            "if [ ! -x '/root/rp-fpga-project/scripts/run-observe.sh' ]; then\n"
            "    echo \"ERROR: run-observe.sh is missing or not executable: "
            "/root/rp-fpga-project/scripts/run-observe.sh. Run the Quelvane deploy.\" >&2\n"
            "    exit 1\n"
            "fi\n"
            "if [ ! -f '/etc/systemd/system/quelvane-observe@.service' ]; then\n"
            "    echo \"ERROR: systemd unit template is not installed: "
            "/etc/systemd/system/quelvane-observe@.service. Run the Quelvane deploy.\" >&2\n"
            "    exit 1\n"
            "fi\n"
            "mkdir -p '/root/rp-fpga-project/data/s1'\n"
            "cat > '/root/rp-fpga-project/data/s1/observe.env' <<'QUELVANE_OBSERVE_ENV_EOF'\n"
            "OBSERVE_SESSION=s1\n"
            "OBSERVE_DEVICE_TYPE=125-14\n"
            "OBSERVE_MODE=sum\n"
            "OBSERVE_INTEGRATION=64\n"
            "OBSERVE_COUNT=\n"
            "OBSERVE_DURATION=600\n"
            "OBSERVE_TRIGGER=\n"
            "OBSERVE_LEVEL=\n"
            "OBSERVE_DEBOUNCE=\n"
            "OBSERVE_TRIGGER_TIMEOUT=\n"
            "OBSERVE_INTEGRATION_TIMEOUT=\n"
            "OBSERVE_MAX_CONSECUTIVE_FAILURES=\n"
            "OBSERVE_MIN_FREE_BYTES=\n"
            "OBSERVE_ON_LOW_SPACE=\n"
            "QUELVANE_OBSERVE_ENV_EOF\n"
            "chmod 644 '/root/rp-fpga-project/data/s1/observe.env'\n"
            "systemctl reset-failed 'quelvane-observe@s1.service' 2>/dev/null || true\n"
            "systemctl start 'quelvane-observe@s1.service'\n");
}

// Short models 125 and 250 map to their full names. -s is used unless it is empty, then --session.
// Values are trimmed and a plus sign is dropped, so ' 10 ' becomes 10 and +3 becomes 3.
// --integration is not trimmed, and its error carries no reason. The profile lookup also runs for
// an unknown mode, and a missing model is reported with the host name.
TEST_F(ObserveSpecTest, FromFlags) {
  struct Case {
    const char* name;
    FlagTable flags;
    std::function<void(observeSpec&)> want;  // changes to the expected record
    const char* wantError = nullptr;
  } cases[] = {
      {"defaults",
       {{"--model", "125"}, {"--mode", "sum"}, {"--integration", "64"}, {"-s", "s1"}},
       [](observeSpec&) {}},
      {"--session when -s is empty",
       {{"--model", "125"},
        {"--mode", "sum"},
        {"--integration", "64"},
        {"-s", ""},
        {"--session", "s1"}},
       [](observeSpec&) {}},
      {"all flags",
       {{"--model", "125"},
        {"--mode", "raw"},
        {"-s", "s1"},
        {"-c", " 10 "},
        {"-T", "30"},
        {"--time", "99"},
        {"-t", "TRIG_SRC_CHA"},
        {"-l", " -5"},
        {"-d", "+3"}},
       [](observeSpec& s) {
         s.Mode = "raw";
         // No --integration is given here, and a raw spec expects an empty integration.
         s.Integration = "";
         s.Count = "10";
         s.Duration = "30";  // -T wins over --time
         s.Trigger = "TRIG_SRC_CHA";
         s.Level = "-5";
         s.Debounce = "3";
       }},
      {"--time alone",
       {{"--model", "250"}, {"--mode", "raw"}, {"-s", "s1"}, {"--time", "7"}},
       [](observeSpec& s) {
         // --model 250 resolves to 250-12.
         s.DeviceType = "250-12";
         s.Mode = "raw";
         s.Integration = "";
         s.Duration = "7";
       }},
      {"model from --mode is not possible with a mode",
       {{"--mode", "sum"}, {"--integration", "64"}},
       nullptr,
       "Device model (125 or 250) is required for host rx1 but was not specified and could not be "
       "determined from configuration"},
      {"mode missing",
       {{"--model", "125"}},
       nullptr,
       "--mode is required (must be 'sum' or 'raw')"},
      {"integration missing",
       {{"--model", "125"}, {"--mode", "sum"}},
       nullptr,
       "--integration is required for mode 'sum'"},
      {"integration not trimmed",
       {{"--model", "125"}, {"--mode", "sum"}, {"--integration", " 64"}},
       nullptr,
       "invalid --integration value \" 64\""},
      {"no profile",
       {{"--model", "125"}, {"--mode", "sum"}, {"--integration", "3"}},
       nullptr,
       "no bitstream profile for device=125-14 mode=sum integration=3"},
      {"unknown mode has no profile",
       {{"--model", "125"}, {"--mode", "avg"}},
       nullptr,
       "no bitstream profile for device=125-14 mode=avg integration=0"},
      {"bad count",
       {{"--model", "125"}, {"--mode", "raw"}, {"-c", "-1"}},
       nullptr,
       "invalid -c value \"-1\": must be zero or greater"},
      {"bad -T",
       {{"--model", "125"}, {"--mode", "raw"}, {"-T", "x"}},
       nullptr,
       "invalid -T value \"x\": must be an integer"},
      {"bad trigger",
       {{"--model", "125"}, {"--mode", "raw"}, {"-t", "cha'"}},
       nullptr,
       "invalid trigger source \"cha'\""},
      {"bad level",
       {{"--model", "125"}, {"--mode", "raw"}, {"-l", "$(id)"}},
       nullptr,
       "invalid -l value \"$(id)\": must be an integer"},
      {"bad session",
       {{"--model", "125"}, {"--mode", "raw"}, {"-s", "s1;reboot"}},
       nullptr,
       "invalid session name \"s1;reboot\""},
  };
  // Error cases compare only the message; the others compare the whole spec with validSpec after
  // the case's changes.
  for (const auto& c : cases) {
    auto spec = observeSpecFromFlags("rx1", c.flags);
    if (c.wantError) {
      ASSERT_FALSE(spec) << c.name;
      EXPECT_EQ(spec.error().message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().message();
    auto want = validSpec();
    c.want(want);
    EXPECT_EQ(*spec, want) << c.name;
  }

  // Without -s or --session the name is generated, and count defaults to 0.
  auto automatic = observeSpecFromFlags("rx1", {{"--model", "125"}, {"--mode", "raw"}});
  ASSERT_TRUE(automatic);
  EXPECT_TRUE(automatic->Session.starts_with("auto-"));
  EXPECT_EQ(automatic->Count, "0");
}

// Count is copied only for the count end condition with a positive value. Count 0, time 0 and none
// all keep Count 0, while time 600 empties Count and sets Duration. Raw mode drops even
// integration 999, level is trimmed, and MinFreeBytes takes the critical threshold. Profile errors
// gain a prefix, level and debounce errors use the -l and -d flag names, and threshold errors come
// from normalizeRemoteFreeSpaceThresholds.
TEST_F(ObserveSpecTest, FromConfig) {
  struct Case {
    const char* name;
    std::function<void(ObservationConfig&)> change;
    std::function<void(observeSpec&)> want;
    const char* wantError = nullptr;
  } cases[] = {
      {"count", [](ObservationConfig&) {}, [](observeSpec& s) { s.Count = "10"; }},
      {"count zero", [](ObservationConfig& c) { c.Count = 0; }, [](observeSpec&) {}},
      {"time zero",
       [](ObservationConfig& c) {
         c.EndCondition = "time";
         c.DurationSec = 0;
       },
       [](observeSpec&) {}},
      {"time",
       [](ObservationConfig& c) {
         c.EndCondition = "time";
         c.DurationSec = 600;
       },
       [](observeSpec& s) {
         s.Count = "";
         s.Duration = "600";
       }},
      {"no limit", [](ObservationConfig& c) { c.EndCondition = "none"; }, [](observeSpec&) {}},
      {"raw 250",
       [](ObservationConfig& c) {
         c.RXModel = "250-12";
         c.RXMode = "raw";
         c.RXIntegration = 999;
       },
       [](observeSpec& s) {
         s.DeviceType = "250-12";
         s.Mode = "raw";
         s.Integration = "";
         s.Count = "10";
       }},
      {"trigger level debounce",
       [](ObservationConfig& c) {
         c.RXTrigger = "ext";
         c.RXLevel = "  -5 ";
         c.RXDebounce = "0";
       },
       [](observeSpec& s) {
         s.Count = "10";
         s.Trigger = "ext";
         s.Level = "-5";
         s.Debounce = "0";
       }},
      {"thresholds given",
       [](ObservationConfig& c) {
         c.RemoteFreeSpaceWarnBytes = 5000;
         c.RemoteFreeSpaceCriticalBytes = 4000;
       },
       [](observeSpec& s) {
         s.Count = "10";
         s.MinFreeBytes = "4000";
       }},
      {"no profile", [](ObservationConfig& c) { c.RXIntegration = 3; }, nullptr,
       "could not resolve observation profile: no bitstream profile for device=125-14 mode=sum "
       "integration=3"},
      {"unknown model", [](ObservationConfig& c) { c.RXModel = "122-16"; }, nullptr,
       "could not resolve observation profile: unknown device model: 122-16"},
      {"negative debounce", [](ObservationConfig& c) { c.RXDebounce = "-1"; }, nullptr,
       "invalid -d value \"-1\": must be zero or greater"},
      {"bad level", [](ObservationConfig& c) { c.RXLevel = "1;reboot"; }, nullptr,
       "invalid -l value \"1;reboot\": must be an integer"},
      {"bad trigger", [](ObservationConfig& c) { c.RXTrigger = "$(reboot)"; }, nullptr,
       "invalid trigger source \"$(reboot)\""},
      {"bad thresholds", [](ObservationConfig& c) { c.RemoteFreeSpaceWarnBytes = -1; }, nullptr,
       "remoteFreeSpaceWarnBytes must be 0 or greater (got -1)"},
      {"bad session", [](ObservationConfig& c) { c.SessionName = "../x"; }, nullptr,
       "invalid session name \"../x\""},
  };
  for (const auto& c : cases) {
    auto config = baseConfig();
    c.change(config);
    auto spec = observeSpecFromConfig(config);
    if (c.wantError) {
      ASSERT_FALSE(spec) << c.name;
      EXPECT_EQ(spec.error().message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().message();
    auto want = validSpec();
    // With no thresholds set in baseConfig, the default critical value of 200 × 2^20 becomes
    // MinFreeBytes, and OnLowSpace is stop in every successful case.
    want.MinFreeBytes = "209715200";
    want.OnLowSpace = "stop";
    c.want(want);
    EXPECT_EQ(*spec, want) << c.name;
  }
}

// The time limit and the default threshold reach the environment file as an empty count, a
// duration of 600 and the two low-space lines.
TEST_F(ObserveSpecTest, ConfigTimeLimitReachesTheEnvironmentFile) {
  auto config = baseConfig();
  config.EndCondition = "time";
  config.DurationSec = 600;
  auto env = buildObserveEnv(*observeSpecFromConfig(config));
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("\nOBSERVE_COUNT=\n"), std::string::npos);
  EXPECT_NE(env->find("\nOBSERVE_DURATION=600\n"), std::string::npos);
  EXPECT_NE(env->find("\nOBSERVE_MIN_FREE_BYTES=209715200\nOBSERVE_ON_LOW_SPACE=stop\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
