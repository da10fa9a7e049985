/*
 * Checks an observation request and turns it into text for the board. Session names are limited to
 * a small character set, and the unit name and the data, environment and log paths are all derived
 * from the session name. validateObserveSpec checks the fields in turn and returns the first
 * failure. buildObserveEnv repeats that check and then writes one KEY=value line per field.
 * buildObserveStartScript wraps those lines in a shell script that checks the board's setup,
 * writes the environment file and starts the unit.
 */
#include "board/observe_spec.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <utility>

#include "bitstream/registry.h"
#include "board/flag_validators.h"
#include "core/go_format.h"
#include "core/text.h"
#include "remote/ssh_target.h"

namespace qv {
namespace {

bool isSessionChar(char c) {
  // Only ASCII letters, digits, '-' and '_' pass, so no '/', '.', space or shell metacharacter can
  // enter a unit name or path built from a session name.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

using SpecField = std::string observeSpec::*;

// The array order is the line order of the environment file, and every field is written, with an
// empty one as "KEY=".
constexpr std::array<std::pair<std::string_view, SpecField>, 14> kEnvFields = {{
    {"OBSERVE_SESSION", &observeSpec::Session},
    {"OBSERVE_DEVICE_TYPE", &observeSpec::DeviceType},
    {"OBSERVE_MODE", &observeSpec::Mode},
    {"OBSERVE_INTEGRATION", &observeSpec::Integration},
    {"OBSERVE_COUNT", &observeSpec::Count},
    {"OBSERVE_DURATION", &observeSpec::Duration},
    {"OBSERVE_TRIGGER", &observeSpec::Trigger},
    {"OBSERVE_LEVEL", &observeSpec::Level},
    {"OBSERVE_DEBOUNCE", &observeSpec::Debounce},
    {"OBSERVE_TRIGGER_TIMEOUT", &observeSpec::TriggerTimeout},
    {"OBSERVE_INTEGRATION_TIMEOUT", &observeSpec::IntegrationTimeout},
    {"OBSERVE_MAX_CONSECUTIVE_FAILURES", &observeSpec::MaxConsecutiveFailures},
    {"OBSERVE_MIN_FREE_BYTES", &observeSpec::MinFreeBytes},
    {"OBSERVE_ON_LOW_SPACE", &observeSpec::OnLowSpace},
}};

Status checkNonNegative(std::string_view name, const std::string& value) {
  if (value.empty()) return {};
  if (auto n = parseNonNegativeInt(name, value); !n) return fail(n.error());
  return {};
}

}  // namespace

bool isSafeSessionName(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  for (char c : name) {
    if (!isSessionChar(c)) return false;
  }
  return true;
}

std::string observeUnitName(std::string_view session) {
  return fmt::format("{}{}{}", kObserveUnitPrefix, session, kObserveUnitSuffix);
}

std::string remoteSessionDir(std::string_view session) {
  return fmt::format("{}/{}", kRemoteDataRoot, session);
}

std::string remoteEnvPath(std::string_view session) {
  return remoteSessionDir(session) + "/observe.env";
}

std::string remoteLogPath(std::string_view session) {
  return remoteSessionDir(session) + "/observe.log";
}

bool isSafeObserveUnitName(std::string_view unit) {
  if (!unit.starts_with(kObserveUnitPrefix) || !unit.ends_with(kObserveUnitSuffix)) return false;
  // This guards the substr below: a short text can match both the prefix and the suffix by
  // overlapping them, and the length subtraction would then wrap. An empty middle is refused
  // afterwards by isSafeSessionName.
  if (unit.size() < kObserveUnitPrefix.size() + kObserveUnitSuffix.size()) return false;
  return isSafeSessionName(
      unit.substr(kObserveUnitPrefix.size(),
                  unit.size() - kObserveUnitPrefix.size() - kObserveUnitSuffix.size()));
}

std::string autoObserveSessionName(SystemTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets below; the local-time result
  // "auto-YYYYMMDD-HHMMSS" is 20 characters and passes isSafeSessionName for a four-digit year.
  localtime_r(&t, &tm);
  return fmt::format("auto-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string autoObserveSessionName() {
  return autoObserveSessionName(std::chrono::system_clock::now());
}

Status validateObserveSpec(const observeSpec& spec) {
  if (!isSafeSessionName(spec.Session)) {
    return fail(fmt::format("invalid session name {}", quote(spec.Session)));
  }
  // DeviceType passes only when the bitstream registry maps the model to a device type; the
  // registry's own error is returned.
  if (auto deviceType = bitstream::deviceTypeForModel(spec.DeviceType); !deviceType) {
    return fail(deviceType.error());
  }
  if (spec.Mode != "sum" && spec.Mode != "raw") {
    return fail(fmt::format("invalid mode {} (must be 'sum' or 'raw')", quote(spec.Mode)));
  }
  if (spec.Mode == "sum" && spec.Integration.empty()) {
    return fail("integration is required for mode 'sum'");
  }
  // Checked for "raw" too: whatever is given reaches the environment file.
  if (auto ok = checkNonNegative("integration", spec.Integration); !ok) return ok;
  if (!spec.Trigger.empty()) {
    if (auto ok = validateTriggerSource(spec.Trigger); !ok) return ok;
  }
  if (auto ok = checkNonNegative("count", spec.Count); !ok) return ok;
  if (auto ok = checkNonNegative("duration", spec.Duration); !ok) return ok;
  if (!spec.Level.empty()) {
    // Level is the only numeric field allowed to be negative.
    if (auto n = parseIntFlag("level", spec.Level); !n) return fail(n.error());
  }
  if (auto ok = checkNonNegative("debounce", spec.Debounce); !ok) return ok;
  if (auto ok = checkNonNegative("trigger-timeout", spec.TriggerTimeout); !ok) return ok;
  if (auto ok = checkNonNegative("integration-timeout", spec.IntegrationTimeout); !ok) return ok;
  if (!spec.MaxConsecutiveFailures.empty()) {
    auto n = parseIntFlag("max-consecutive-failures", spec.MaxConsecutiveFailures);
    if (!n) return fail(n.error());
    // Unlike the other numeric fields, zero is refused here, so both "0" and "-1" fail.
    if (*n <= 0) return fail("max-consecutive-failures must be 1 or greater");
  }
  if (!spec.MinFreeBytes.empty()) {
    std::int64_t n = 0;
    // The trimmed text is parsed directly, so a single message covers both malformed and negative
    // values.
    if (!parseDecimalInt64(trimSpace(spec.MinFreeBytes), n) || n < 0) {
      return fail(fmt::format("invalid min-free-bytes value {}: must be a non-negative integer",
                              quote(spec.MinFreeBytes)));
    }
  }
  if (!spec.OnLowSpace.empty() && spec.OnLowSpace != "stop" && spec.OnLowSpace != "warn") {
    return fail(fmt::format("invalid on-low-space value {} (must be 'stop' or 'warn')",
                            quote(spec.OnLowSpace)));
  }
  return {};
}

Result<std::string> buildObserveEnv(const observeSpec& spec) {
  if (auto ok = validateObserveSpec(spec); !ok) return fail(ok.error());
  std::string env;
  for (const auto& [key, field] : kEnvFields) {
    const std::string& value = spec.*field;
    // The explicit length keeps the NUL in the set, which a plain C string would end at; a CR or
    // LF could otherwise start an extra environment line, or the heredoc end marker, in the start
    // script.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(fmt::format("invalid value for {}", key));
    }
    env += fmt::format("{}={}\n", key, value);
  }
  return env;
}

Result<std::string> buildObserveStartScript(const observeSpec& spec) {
  auto env = buildObserveEnv(spec);
  if (!env) return env;
  const std::string sessionDir = remoteSessionDir(spec.Session);
  const std::string envPath = remoteEnvPath(spec.Session);
  const std::string unit = observeUnitName(spec.Session);

  std::string s;
  // set -eu ends the script at the first failing command or unset variable, so the exit status
  // reports the first step that failed.
  s += "set -eu\n";
  s += "if ! command -v systemctl >/dev/null 2>&1; then\n";
  s += "    echo \"ERROR: systemctl not found on this host\" >&2\n";
  s += "    exit 1\n";
  s += "fi\n";
  s += fmt::format("if [ ! -x {} ]; then\n", remote::shellQuote(kRunObserveScript));
  s += fmt::format(
      "    echo \"ERROR: run-observe.sh is missing or not executable: {}. Run the Quelvane "
      "deploy.\" >&2\n",
      kRunObserveScript);
  s += "    exit 1\n";
  s += "fi\n";
  s += fmt::format("if [ ! -f {} ]; then\n", remote::shellQuote(kObserveUnitTemplate));
  s += fmt::format(
      "    echo \"ERROR: systemd unit template is not installed: {}. Run the Quelvane "
      "deploy.\" >&2\n",
      kObserveUnitTemplate);
  s += "    exit 1\n";
  s += "fi\n";
  s += fmt::format("mkdir -p {}\n", remote::shellQuote(sessionDir));
  // The quoted heredoc marker stops the shell from expanding $, backticks or backslashes in the
  // values, so they are written verbatim.
  s += fmt::format("cat > {} <<'QUELVANE_OBSERVE_ENV_EOF'\n", remote::shellQuote(envPath));
  s += *env;
  s += "QUELVANE_OBSERVE_ENV_EOF\n";
  s += fmt::format("chmod 644 {}\n", remote::shellQuote(envPath));
  // Clears a failed state left by an earlier run of the same unit; its errors are ignored so that
  // set -e does not end the script here.
  s += fmt::format("systemctl reset-failed {} 2>/dev/null || true\n", remote::shellQuote(unit));
  // This is the last command, so under set -e a failed start becomes the script's exit status.
  s += fmt::format("systemctl start {}\n", remote::shellQuote(unit));
  return s;
}

}  // namespace qv
