/*
 * Runs systemctl on the RX board and turns its output into results. startSystemdObservation
 * refuses while any observation unit is listed as active, runs the start script and checks the new
 * unit's state; it records the unit with setActiveDeviceUnit only after that check passes. When
 * the check fails, it captures `systemctl status` and stops the unit under a separate deadline.
 * monitorObservationUnit polls the state at a fixed interval until the unit ends, then hands the
 * unit's result to a UnitResultQueue.
 */
#include "board/observation_unit.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "board/active_units.h"
#include "core/go_format.h"
#include "core/text.h"
#include "core/timings.h"
#include "remote/remote_command.h"
#include "remote/ssh_target.h"

namespace qv {
namespace {

using remote::shellQuote;

std::string statusLine(std::string_view unit) {
  // systemctl status exits non-zero for a unit that is not running; "|| true" keeps that from
  // counting as a failure, and 2>&1 puts stderr into the text shown.
  return fmt::format("systemctl status {} --no-pager -l 2>&1 || true", shellQuote(unit));
}

// `systemctl status` of the unit, to show the operator why a start could not be proven.
std::string unitStatusText(const ContextPtr& ctx, std::string_view user, std::string_view host,
                           std::string_view unit) {
  auto run = remote::runRemoteCommand(ctx, user, host, statusLine(unit));
  return std::string(trimSpace(run.output));
}

Error withOutput(std::string_view context, const Error& cause, std::string_view output) {
  // The cause stays attached as the wrapped error so callers can still test its kind; the text
  // reads "context: cause message: trimmed output".
  return Error::withCause(fmt::format("{}: {}: {}", context, cause.message(), trimSpace(output)),
                          cause);
}

}  // namespace

UnitState parseUnitState(std::string_view output) {
  std::string_view text = trimSpace(output);
  // Only the first line counts: "activating\nx" gives state "activating" with active true, and
  // empty output gives "unknown" with active false.
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = trimSpace(text.substr(0, nl));
  UnitState s;
  s.state = text.empty() ? "unknown" : std::string(text);
  s.active = text == "active" || text == "activating" || text == "reloading";
  return s;
}

std::optional<std::string> parseUnitResult(std::string_view output) {
  for (const auto& line : splitString(output, '\n')) {
    std::string_view l = trimSpace(line);
    // Seven is the length of "Result="; "Result=exit-code" yields "exit-code", and a bare
    // "Result=" yields an empty string, which monitorObservationUnit replaces with the last state.
    if (l.starts_with("Result=")) return std::string(trimSpace(l.substr(7)));
  }
  return std::nullopt;
}

std::vector<std::string> parseActiveUnitList(std::string_view output) {
  std::vector<std::string> units;
  for (const auto& line : splitString(output, '\n')) {
    std::string_view l = trimSpace(line);
    // The unit name is the first word of each line; blank lines and lines whose first word lacks
    // the observation prefix or suffix are skipped.
    std::size_t end = l.find_first_of(" \t\r\v\f");
    std::string_view first = l.substr(0, end);
    if (!first.empty() && first.starts_with(kObserveUnitPrefix) &&
        first.ends_with(kObserveUnitSuffix)) {
      units.emplace_back(first);
    }
  }
  std::sort(units.begin(), units.end());
  return units;
}

Result<std::vector<std::string>> listActiveObservationUnits(const ContextPtr& ctx,
                                                            std::string_view user,
                                                            std::string_view host) {
  auto run = remote::runRemoteCommand(
      ctx, user, host,
      fmt::format("systemctl list-units --type=service --state=active --no-legend --plain {}",
                  shellQuote("quelvane-observe@*.service")));
  if (!run.status) {
    return fail(withOutput("systemctl list-units failed", run.status.error(), run.output));
  }
  return parseActiveUnitList(run.output);
}

Result<UnitState> observationUnitState(const ContextPtr& ctx, std::string_view user,
                                       std::string_view host, std::string_view unit) {
  auto run = remote::runRemoteCommand(ctx, user, host,
                                      fmt::format("systemctl is-active {}", shellQuote(unit)));
  UnitState s = parseUnitState(run.output);
  // is-active exits non-zero for every state but "active"; a printed state is the answer.
  if (s.state == "unknown" && !run.status) {
    return fail(Error::wrap("systemctl is-active failed", run.status.error()));
  }
  return s;
}

UnitResult observationUnitResult(const ContextPtr& ctx, std::string_view user,
                                 std::string_view host, std::string_view unit) {
  auto run = remote::runRemoteCommand(ctx, user, host,
                                      fmt::format("systemctl show -p Result {}", shellQuote(unit)));
  // A Result line counts as an answer even when the command exited non-zero; without one, the
  // result is "unknown" with the run status, which may itself be success.
  if (auto result = parseUnitResult(run.output)) return UnitResult{*result, {}};
  return UnitResult{"unknown", run.status};
}

Status stopSystemdObservation(const ContextPtr& ctx, std::string_view user, std::string_view host,
                              std::string_view unit) {
  if (auto ok = remote::validateSSHCredentials(user, host); !ok) return ok;
  if (unit.empty()) return fail("observation unit is empty");
  if (!isSafeObserveUnitName(unit)) {
    return fail(fmt::format("invalid observation unit {}", quote(unit)));
  }
  auto run =
      remote::runRemoteCommand(ctx, user, host, fmt::format("systemctl stop {}", shellQuote(unit)));
  if (!run.status) return fail(withOutput("systemctl stop failed", run.status.error(), run.output));
  return {};
}

void stopObservationBestEffort(std::string_view user, std::string_view host,
                               std::string_view unit) {
  // The deadline hangs off the background context, so the stop still runs when the caller's
  // context is already cancelled or expired.
  auto ctx =
      Context::withTimeout(Context::background(), timings().observationBestEffortStopDeadline);
  (void)stopSystemdObservation(ctx, user, host, unit);
}

Result<StartedObservation> startSystemdObservation(const ContextPtr& parent, std::string_view user,
                                                   std::string_view host, const observeSpec& spec) {
  if (auto ok = remote::validateSSHCredentials(user, host); !ok) return fail(ok.error());
  if (auto ok = validateObserveSpec(spec); !ok) return fail(ok.error());
  // This one deadline bounds every remote step below: the list, the start script, the state check
  // and the status capture.
  auto ctx = Context::withTimeout(parent, timings().observationStartDeadline);
  const std::string unit = observeUnitName(spec.Session);

  auto active = listActiveObservationUnits(ctx, user, host);
  if (!active) return fail(Error::wrap("failed to check active observations", active.error()));
  if (!active->empty()) {
    std::string names;
    for (const auto& name : *active) names += (names.empty() ? "" : ", ") + name;
    return fail(fmt::format("an observation is already active on {}: {}", host, names));
  }

  auto script = buildObserveStartScript(spec);
  if (!script) return fail(script.error());
  auto run = remote::runRemoteCommand(ctx, user, host, *script);
  if (!run.status) return fail(withOutput("systemd start failed", run.status.error(), run.output));

  auto state = observationUnitState(ctx, user, host, unit);
  if (!state) {
    std::string status = unitStatusText(ctx, user, host, unit);
    stopObservationBestEffort(user, host, unit);
    return fail(withOutput("failed to verify observation unit", state.error(), status));
  }
  if (!state->active) {
    std::string status = unitStatusText(ctx, user, host, unit);
    stopObservationBestEffort(user, host, unit);
    return fail(
        fmt::format("observation unit {} is {} after start: {}", unit, state->state, status));
  }
  setActiveDeviceUnit(user, host, unit);
  return StartedObservation{unit, remoteLogPath(spec.Session)};
}

void monitorObservationUnit(const ContextPtr& ctx, std::string user, std::string host,
                            std::string unit, std::shared_ptr<UnitResultQueue> results,
                            MonitorLog log) {
  using Clock = Context::Clock;
  const auto interval = timings().observationMonitorInterval;
  auto next = Clock::now() + interval;
  std::string lastState;
  for (;;) {
    // sleepFor returning false means ctx ended; the monitor then returns without offering a
    // result.
    if (!sleepFor(ctx, next - Clock::now())) return;
    // Like a ticker: a poll slower than the interval is followed by at most one at once.
    next += interval;
    auto state = observationUnitState(ctx, user, host, unit);
    // With a 2 s interval, a poll ending 3 s after its slot leaves next in the past, so the next
    // poll starts at once; one ending 5 s late resets next to now, giving one immediate poll and
    // then the regular spacing.
    if (auto now = Clock::now(); next + interval <= now) {
      next = now;
    }
    if (!state) {
      // A failed poll after ctx ended returns without a result; any other failure is logged, and
      // polling goes on with lastState unchanged.
      if (ctx->done()) return;
      if (log) log(fmt::format("systemd 状態確認に失敗しました: {}", state.error().message()));
      continue;
    }
    lastState = state->state;
    // "unknown" only arrives here from empty is-active output with a clean exit, and it also ends
    // the watch.
    if (lastState == "failed" || lastState == "inactive" || lastState == "unknown") break;
  }
  auto result = observationUnitResult(ctx, user, host, unit);
  // observationUnitResult returns "unknown" instead of an empty string when no Result line came
  // back, so lastState is used only for an empty Result value.
  results->offer(result.result.empty() ? lastState : result.result);
}

Result<remote::Command> tailObservationLog(const ContextPtr& ctx, std::string_view user,
                                           std::string_view host, std::string_view path,
                                           bool fromStart) {
  // "-n +1" replays the log from its first line, while "-n 0" shows only lines added later; -F
  // keeps following the path if the file is missing at first or gets replaced.
  return remote::sshCommandContext(
      ctx, user, host, remote::standardSSHOptions(),
      fmt::format("tail {} -F {}", fromStart ? "-n +1" : "-n 0", shellQuote(path)));
}

}  // namespace qv
