/*
 * Builds the single shell line that runs the TX script on the board for a wave, or the stop script
 * for "stop". Each flag is matched against fixed name lists and converted to the text the script
 * takes, and unknown names are rejected. A flag the caller passes must therefore appear in one
 * list or in kSkippedFlags. The DAC clock is appended from the board model when the caller gives
 * none.
 */
#include "board/tx_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "board/device_model.h"
#include "core/go_format.h"
#include "core/text.h"
#include "remote/ssh_target.h"

namespace qv {
namespace {

constexpr std::string_view kStopLine =
    "cd /root/rp-fpga-project && python3 scripts/stop_asg_output.py";

constexpr std::array<std::string_view, 6> kWaves = {"pulse", "square", "sine",
                                                    "chirp", "custom", "stop"};
constexpr std::array<std::string_view, 2> kBooleanFlags = {"--oneshot", "--release"};
constexpr std::array<std::string_view, 2> kIntegerFlags = {"--burst", "--samples"};
constexpr std::array<std::string_view, 12> kNumberFlags = {
    "--amp",      "--amplitude", "--period",        "--width", "--start-freq",    "--end-freq",
    "--duration", "--dac-clk",   "--trigger-width", "--delay", "--burst-spacing", "--frequency"};
// Given in microseconds, passed to the script in seconds.
constexpr std::array<std::string_view, 6> kMicrosecondFlags = {
    "--period", "--width", "--trigger-width", "--delay", "--burst-spacing", "--duration"};
// They address the board or choose its model; the script never sees them.
constexpr std::array<std::string_view, 4> kSkippedFlags = {"-H", "-U", "--mode", "--model"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A flag given without a value arrives empty and counts as set; "false", "0" or anything else is
// rejected by the callers rather than treated as unset.
bool isTrueFlagValue(std::string_view value) {
  auto v = trimSpace(value);
  return v.empty() || v == "1" || v == "true";
}

// Any model text other than "250", including an empty one, gets the 125 MHz clock.
std::string_view defaultDacClock(std::string_view model) {
  return model == "250" ? "250000000.0" : "125000000.0";
}

}  // namespace

Status validateTxWave(std::string_view wave) {
  if (contains(kWaves, wave)) return {};
  return fail(fmt::format("invalid TX wave {}", quote(wave)));
}

Status validateRemoteFilePath(std::string_view path) {
  // A leading '-' would let the script read the path as an option; 256 bytes is the longest path
  // accepted.
  if (path.empty() || path.size() > 256 || path.front() == '-') {
    return fail(fmt::format("invalid --file path {}", quote(path)));
  }
  // The explicit length 3 keeps the NUL byte in the set; a plain literal would end at it.
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(
        fmt::format("invalid --file path {}: must not contain control characters", quote(path)));
  }
  // Only whole ".." components are refused, so "a..b/c" and absolute paths pass.
  for (const auto& part : splitString(path, '/')) {
    if (part == "..") {
      return fail(fmt::format("invalid --file path {}: must not contain '..'", quote(path)));
    }
  }
  return {};
}

Result<std::string> buildRemoteTxCommand(std::string_view wave, std::string_view txHost,
                                         const FlagTable& flags) {
  if (auto ok = validateTxWave(wave); !ok) return fail(ok.error());

  // Stop ignores every other flag, including unknown ones, and needs no model lookup.
  if (wave == "stop") {
    std::string line(kStopLine);
    if (auto it = flags.find("--release"); it != flags.end()) {
      if (!isTrueFlagValue(it->second)) {
        return fail(fmt::format("invalid --release value {}", quote(it->second)));
      }
      line += " --release";
    }
    return line;
  }

  std::string line = fmt::format("cd /root/rp-fpga-project && python3 scripts/tx_asg.py {}", wave);
  // Resolved only for the default DAC clock, yet a failure here still aborts the whole command.
  auto model = resolveDeviceModel(txHost, flags);
  if (!model) return fail(model.error());

  // FlagTable is ordered by bytes, which is the order the flags are written in.
  for (const auto& [name, value] : flags) {
    if (contains(kSkippedFlags, name)) continue;
    if (name == "--file") {
      if (auto ok = validateRemoteFilePath(value); !ok) return fail(ok.error());
      // The only value that is shell-quoted; every other value appended is a parsed number or text
      // that has just parsed as one.
      line += fmt::format(" {} {}", name, remote::shellQuote(value));
    } else if (contains(kBooleanFlags, name)) {
      if (!isTrueFlagValue(value)) {
        return fail(fmt::format("invalid {} value {}", name, quote(value)));
      }
      line += " " + name;
    } else if (contains(kIntegerFlags, name)) {
      auto n = parseIntFlag(name, value);
      if (!n) return fail(n.error());
      line += fmt::format(" {} {}", name, *n);
    } else if (contains(kNumberFlags, name)) {
      auto d = parseFloatFlag(name, value);
      if (!d) return fail(d.error());
      // The parsed number is scaled, e.g. "--period 1000" becomes "--period 0.001"; the other
      // number flags pass their trimmed original text, so the script sees what the user wrote.
      if (contains(kMicrosecondFlags, name)) {
        line += fmt::format(" {} {:.10g}", name, *d * 0.000001);
      } else {
        line += fmt::format(" {} {}", name, trimSpace(value));
      }
    } else {
      return fail(fmt::format("unsupported TX flag {}", quote(name)));
    }
  }

  // Checked on the whole table, so a user-given "--dac-clk", already appended in the loop,
  // suppresses the default.
  if (!flags.contains("--dac-clk")) {
    line += fmt::format(" --dac-clk {}", defaultDacClock(*model));
  }
  return line;
}

}  // namespace qv
