/*
 * Pins down the shell script sent to boards over ssh, the ssh options used, and how its marker
 * lines are parsed into run status, transmitter status and version. Also tests the observe version
 * helpers: normalizing raw version text, comparing two versions part by part, deriving a current,
 * outdated, newer, missing or unknown verdict, and reading the web UI's own version from a VERSION
 * file in the working directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/status_probe.h"
#include "devices/version_compare.h"
#include "devices/version_status.h"

namespace qv::devices {
namespace {
namespace fs = std::filesystem;

// The expected text is built line by line, each ending in a newline, so the comparison covers
// whitespace as well.
TEST(DeviceStatusProbe, ScriptText) {
  // The boards run exactly this text; its lines are part of the contract with them.
  const std::vector<std::string> lines = {
      "",
      "pgrep -x observe > /dev/null && echo __RP_OBSERVE_ACTIVE__ || echo __RP_OBSERVE_STANDBY__",
      "python3 -c \"import struct,mmap,os",
      "f=open('/dev/mem','rb',buffering=0)",
      "m=mmap.mmap(f.fileno(),4,mmap.MAP_SHARED,mmap.PROT_READ,offset=0x40200000)",
      "v=struct.unpack('<I',m[:4])[0]",
      "m.close();f.close()",
      "print('__RP_ASG_CTRL__ 0x%08x' % v)\" 2>/dev/null || echo __RP_TX_UNKNOWN__",
      "if [ -x /root/rp-fpga-project/observe ]; then",
      "  ver=$(/root/rp-fpga-project/observe --version 2>/dev/null | head -1)",
      "  if [ -n \"$ver\" ]; then echo \"__RP_OBSERVE_VERSION__ $ver\"; else echo "
      "\"__RP_OBSERVE_VERSION__ legacy\"; fi",
      "else",
      "  echo \"__RP_OBSERVE_VERSION__ missing\"",
      "fi",
  };
  std::string expected;
  for (const auto& l : lines) expected += l + "\n";
  EXPECT_EQ(kDeviceStatusProbe, expected);
  // BatchMode stops ssh from prompting for a password, accept-new trusts the key of a host seen
  // for the first time, and the connect timeout bounds the wait for a dead board to 3 seconds.
  EXPECT_EQ(probeOptions(),
            (remote::Words{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o",
                           "ConnectTimeout=3"}));
}

// Markers are recognised after trimming spaces and carriage returns, and lines without a marker,
// such as an ssh warning, are ignored. For the register value, the cases accept decimal, 0x/0X,
// 0b, 0o and leading-zero octal, and give unknown for signs, underscores, a bare prefix, invalid
// digits or values above 32 bits. For example, 0x10 gives active and 0x90 idle.
TEST(DeviceStatusProbe, Parse) {
  struct Case {
    std::string output;
    std::string status, tx, version;
  } cases[] = {
      {"__RP_OBSERVE_STANDBY__\n__RP_ASG_CTRL__ 0x00000010\n__RP_OBSERVE_VERSION__ observe "
       "0.19.4\n",
       "standby", "active", "v0.19.4"},
      {"  __RP_OBSERVE_ACTIVE__ \r\n__RP_ASG_CTRL__ 0x00000090\r\n", "active", "idle", "unknown"},
      {"__RP_ASG_CTRL__ 0x00100000", "unknown", "active", "unknown"},
      {"__RP_ASG_CTRL__ 0x00900000", "unknown", "idle", "unknown"},
      {"__RP_ASG_CTRL__ 0x00800010", "unknown", "active", "unknown"},
      {"__RP_ASG_CTRL__ 0x00000000", "unknown", "idle", "unknown"},
      {"__RP_ASG_CTRL__ zz", "unknown", "unknown", "unknown"},
      {"__RP_ASG_CTRL__    16   ", "unknown", "active", "unknown"},
      {"__RP_ASG_CTRL__ 0b10000", "unknown", "active", "unknown"},
      {"__RP_ASG_CTRL__ 0o20", "unknown", "active", "unknown"},
      {"__RP_ASG_CTRL__ 020", "unknown", "active", "unknown"},
      {"__RP_ASG_CTRL__ 0X10", "unknown", "active", "unknown"},
      {"__RP_ASG_CTRL__ 0x100000000", "unknown", "unknown", "unknown"},
      {"__RP_ASG_CTRL__ -16", "unknown", "unknown", "unknown"},
      {"__RP_ASG_CTRL__ +16", "unknown", "unknown", "unknown"},
      {"__RP_ASG_CTRL__ 0x", "unknown", "unknown", "unknown"},
      {"__RP_ASG_CTRL__ 08", "unknown", "unknown", "unknown"},
      {"__RP_ASG_CTRL__ 1_0", "unknown", "unknown", "unknown"},
      // Without the blank after the marker the line is not a register line.
      {"__RP_ASG_CTRL__0x10", "unknown", "unknown", "unknown"},
      {"__RP_TX_UNKNOWN__\n__RP_OBSERVE_VERSION__ legacy", "unknown", "unknown", "legacy"},
      {"__RP_OBSERVE_VERSION__ missing", "unknown", "unknown", "missing"},
      {"__RP_OBSERVE_VERSION__ observe unknown", "unknown", "unknown", "unknown"},
      {"__RP_OBSERVE_VERSION__ 1.0-dev", "unknown", "unknown", "v1.0-dev"},
      {"__RP_OBSERVE_VERSION__ v2", "unknown", "unknown", "v2"},
      // A later marker overrides an earlier one.
      {"__RP_OBSERVE_ACTIVE__\n__RP_OBSERVE_STANDBY__\n__RP_ASG_CTRL__ 0x10\n__RP_ASG_CTRL__ zz",
       "standby", "unknown", "unknown"},
      {"Warning: Permanently added '10.0.0.2' (ED25519) to the list of known hosts.\n"
       "__RP_OBSERVE_ACTIVE__",
       "active", "unknown", "unknown"},
      {"", "unknown", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    // Each field defaults to "unknown" when its marker is missing, as the empty-output case shows.
    ProbeResult r = parseDeviceStatusProbe(c.output);
    EXPECT_EQ(r.status, c.status) << c.output;
    EXPECT_EQ(r.txStatus, c.tx) << c.output;
    EXPECT_EQ(r.version, c.version) << c.output;
  }
}

// Surrounding space and one leading "observe" word are dropped, and a "v" is added only when the
// rest starts with a digit. Example: " observe 0.19.4 \n" becomes "0.19.4" and then "v0.19.4".
// Words such as legacy or dev-build pass through.
TEST(ObserveVersion, Normalize) {
  std::pair<std::string, std::string> cases[] = {
      {"0.19.4", "v0.19.4"},
      {" observe 0.19.4 \n", "v0.19.4"},
      {"observe  v1.2", "v1.2"},
      {"v0.19.4", "v0.19.4"},
      {"", "unknown"},
      {"  ", "unknown"},
      {"observe ", "observe"},
      {"legacy", "legacy"},
      {"missing", "missing"},
      {"unknown", "unknown"},
      {"observe legacy", "legacy"},
      {"dev-build", "dev-build"},
      {"observe-0.1", "observe-0.1"},
      {"9", "v9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeObserveVersion(in), out) << in;
}

TEST(ObserveVersion, CompareVersions) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"v0.19.10", "0.19.9", 1},
      {"0.19.9", "v0.19.10", -1},
      {"v0.19.4", "0.19.4", 0},
      {"0.19.4-3-gabc", "0.19.4", -1},
      {"1.4-rc1", "1.4", -1},
      {"1.4-rc1", "1.3", -1},
      {"vv1", "1", -1},
      {"", "0", 0},
      {"2", "10", -1},
      {"1.-1", "1.0", -1},
      {"1.+2", "1.2", 0},
      {"1.99999999999999999999", "1.0", 0},
      {"1..2", "1.0.2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so the order is checked as antisymmetric.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// An unknown, blank or any-case "UNKNOWN" web UI version gives "unknown", except that legacy
// always counts as outdated and missing stays missing. Otherwise both sides are normalized and
// compared, so "observe 0.19.4" matches "0.19.4".
TEST(ObserveVersion, Verdicts) {
  struct Case {
    std::string device, webui, want;
  } cases[] = {
      {"v0.19.4", "v0.19.4", "current"},  {"observe 0.19.4", "0.19.4", "current"},
      {"v0.19.3", "v0.19.4", "outdated"}, {"v0.19.4-3-gabc", "v0.19.4", "outdated"},
      {"v0.20.0", "v0.19.4", "newer"},    {"legacy", "v0.19.4", "outdated"},
      {"missing", "v0.19.4", "missing"},  {"unknown", "v0.19.4", "unknown"},
      {"", "v0.19.4", "unknown"},         {"v0.19.4", "unknown", "unknown"},
      {"v0.19.4", "UNKNOWN", "unknown"},  {"v0.19.4", " ", "unknown"},
      {"legacy", "unknown", "outdated"},  {"missing", "", "missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observeVersionStatus(c.device, c.webui), c.want) << c.device << " / " << c.webui;
  }
}

TEST(ObserveVersion, OwnVersionFromVersionFile) {
  fs::path dir = fs::temp_directory_path() / ("qv-version-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path old = fs::current_path();
  fs::current_path(dir);
  // currentObserveCompareVersion reads VERSION from the working directory each time, so a rewrite
  // between calls changes the result.
  std::ofstream(dir / "VERSION") << "  1.2.3\n";
  std::string fromFile = currentObserveCompareVersion();
  // Opening the stream truncates the file, so nothing from the first version remains.
  std::ofstream(dir / "VERSION") << "observe-nightly\n";
  std::string other = currentObserveCompareVersion();
  // The directory is restored before the checks, so a failing expectation cannot leave the process
  // inside a deleted directory.
  fs::current_path(old);
  fs::remove_all(dir);
  EXPECT_EQ(fromFile, "v1.2.3");
  EXPECT_EQ(other, "observe-nightly");
}

}  // namespace
}  // namespace qv::devices
