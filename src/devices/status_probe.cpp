/*
 * Runs one shell script over ssh on a board and turns its marker lines into three status texts.
 * runDeviceProbe bounds the run with its own deadline on top of an optional parent, and it tells
 * its own timeout apart from a parent that ended. parseDeviceStatusProbe then scans the lines,
 * reading the generator word with parseRegisterWord and generatorEmitting and the version with
 * normalizeObserveVersion. A line that matches no marker is ignored, and a later marker of the
 * same kind overrides an earlier one.
 */
#include "devices/status_probe.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "core/text.h"
#include "core/timings.h"
#include "devices/version_status.h"

namespace qv::devices {

// Line 1: is a process named exactly observe running. Lines 2-7: the generator's control word
// at 0x40200000, read through /dev/mem. The rest: the first line of observe --version, "legacy"
// when it prints nothing, "missing" when the program is not there.
const std::string_view kDeviceStatusProbe = R"PROBE(
pgrep -x observe > /dev/null && echo __RP_OBSERVE_ACTIVE__ || echo __RP_OBSERVE_STANDBY__
python3 -c "import struct,mmap,os
f=open('/dev/mem','rb',buffering=0)
m=mmap.mmap(f.fileno(),4,mmap.MAP_SHARED,mmap.PROT_READ,offset=0x40200000)
v=struct.unpack('<I',m[:4])[0]
m.close();f.close()
print('__RP_ASG_CTRL__ 0x%08x' % v)" 2>/dev/null || echo __RP_TX_UNKNOWN__
if [ -x /root/rp-fpga-project/observe ]; then
  ver=$(/root/rp-fpga-project/observe --version 2>/dev/null | head -1)
  if [ -n "$ver" ]; then echo "__RP_OBSERVE_VERSION__ $ver"; else echo "__RP_OBSERVE_VERSION__ legacy"; fi
else
  echo "__RP_OBSERVE_VERSION__ missing"
fi
)PROBE";

namespace {

// These must match the echo texts in kDeviceStatusProbe exactly. The two prefix markers include
// the space that separates them from their value.
constexpr std::string_view kActive = "__RP_OBSERVE_ACTIVE__";
constexpr std::string_view kStandby = "__RP_OBSERVE_STANDBY__";
constexpr std::string_view kAsgCtrl = "__RP_ASG_CTRL__ ";
constexpr std::string_view kVersion = "__RP_OBSERVE_VERSION__ ";

// prefixLower must already be lower case. Only ASCII capitals of s are folded, so "0X1F" matches
// "0x".
bool startsWithFold(std::string_view s, std::string_view prefixLower) {
  if (s.size() < prefixLower.size()) return false;
  for (std::size_t i = 0; i < prefixLower.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefixLower[i]) return false;
  }
  return true;
}

}  // namespace

remote::Words probeOptions() { return remote::probeSSHOptions(3); }

std::optional<std::uint32_t> parseRegisterWord(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (startsWithFold(digits, "0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (startsWithFold(digits, "0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (startsWithFold(digits, "0b")) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits.front() == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  // from_chars would take a sign; the word never has one.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  std::uint32_t value = 0;
  // from_chars fails on a value above 2^32-1, and the end check rejects trailing text. So "0x1G"
  // and "4294967296" both give nothing.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool generatorEmitting(std::uint32_t ctrl) {
  // Example: 0x10 has bit 4 set and bit 7 clear, so channel 1 emits. 0x90 sets both bits, so it is
  // idle unless channel 2 qualifies, as 0x100000 does on its own.
  auto bit = [ctrl](int n) { return (ctrl >> n) & 1U; };
  return (bit(4) && !bit(7)) || (bit(20) && !bit(23));
}

ProbeResult parseDeviceStatusProbe(std::string_view output) {
  ProbeResult result;
  // Each line is trimmed first, so carriage returns or indentation do not break the exact marker
  // comparisons.
  for (const std::string& raw : splitString(output, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line == kActive) {
      result.status = "active";
    } else if (line == kStandby) {
      result.status = "standby";
    } else if (line.starts_with(kAsgCtrl)) {
      auto word = parseRegisterWord(trimSpace(line.substr(kAsgCtrl.size())));
      // A word that fails to parse gives "unknown". A __RP_TX_UNKNOWN__ line matches no branch and
      // leaves the default "unknown".
      result.txStatus = !word ? "unknown" : generatorEmitting(*word) ? "active" : "idle";
    } else if (line.starts_with(kVersion)) {
      result.version = normalizeObserveVersion(line.substr(kVersion.size()));
    }
  }
  return result;
}

ProbeRun runDeviceProbe(const ContextPtr& parent, std::string_view user, std::string_view host) {
  auto limit = timings().deviceProbeDeadline;
  // A null parent is replaced by the background context, so the deadline alone bounds the probe.
  ContextPtr ctx = Context::withTimeout(parent ? parent : Context::background(), limit);
  auto cmd = remote::sshCommandContext(ctx, user, host, probeOptions(), kDeviceStatusProbe);
  // A command that cannot be built sets validationFailed and keeps an empty output.
  if (!cmd) return ProbeRun{{}, fail(cmd.error()), true};
  remote::CombinedOutput run = remote::combinedOutput(*cmd);
  // The "no answer" text is added only when this probe's own deadline ran out. When the parent was
  // already done, the parent's ending is the cause, and the error passes through unchanged.
  if (!run.status && ctx->err() && ctx->err()->is(kDeadlineExceeded) &&
      !(parent && parent->done())) {
    auto seconds = std::chrono::duration<double>(limit).count();
    run.status =
        fail(Error::wrap(fmt::format("no answer within {}s", seconds), run.status.error()));
  }
  // Ends ctx once the command has returned, whether or not its deadline passed.
  ctx->cancel();
  return ProbeRun{std::move(run.output), std::move(run.status), false};
}

}  // namespace qv::devices
