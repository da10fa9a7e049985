#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/observe_spec.h"
#include "board/unit_result_queue.h"
#include "core/context.h"
#include "core/error.h"
#include "remote/process.h"

// The observation unit on the RX board: start it and prove that it runs, ask its state and
// result, stop it, list the active ones, watch it until it ends, follow its log. The unit lives
// on the board independently of this process and of any browser.
namespace qv {

struct StartedObservation {
  std::string unit;
  std::string remoteLog;
};

// Refuses while any observation unit is active on the board; after `systemctl start` asks the
// state once ("activating" counts as started) and stops the unit again when it cannot be proven.
Result<StartedObservation> startSystemdObservation(const ContextPtr& ctx, std::string_view user,
                                                   std::string_view host, const observeSpec& spec);

struct UnitState {
  bool active = false;  // "active", "activating" or "reloading"
  std::string state;    // first line of `systemctl is-active`, or "unknown"
};
Result<UnitState> observationUnitState(const ContextPtr& ctx, std::string_view user,
                                       std::string_view host, std::string_view unit);

struct UnitResult {
  std::string result;  // the unit's Result property, or "unknown"
  Status status;       // the run error when no Result line came back
};
UnitResult observationUnitResult(const ContextPtr& ctx, std::string_view user,
                                 std::string_view host, std::string_view unit);

// Only safe observation unit names reach the stop line; ctx bounds the wait for the stop.
Status stopSystemdObservation(const ContextPtr& ctx, std::string_view user, std::string_view host,
                              std::string_view unit);
// A stop under its own deadline, whatever the caller's context; the outcome is not reported.
void stopObservationBestEffort(std::string_view user, std::string_view host, std::string_view unit);

// Active observation units of the board, sorted.
Result<std::vector<std::string>> listActiveObservationUnits(const ContextPtr& ctx,
                                                            std::string_view user,
                                                            std::string_view host);

using MonitorLog = std::function<void(const std::string& message)>;
// Polls the unit's state until it has ended (failed, inactive or unknown), then sends its result
// (or the last state when the result is empty) to the queue. Returns without sending when ctx
// ends. Meant to run as a background task.
void monitorObservationUnit(const ContextPtr& ctx, std::string user, std::string host,
                            std::string unit, std::shared_ptr<UnitResultQueue> results,
                            MonitorLog log = nullptr);

// `tail -F` of the remote log over ssh, bound to ctx; prepared, not started.
Result<remote::Command> tailObservationLog(const ContextPtr& ctx, std::string_view user,
                                           std::string_view host, std::string_view path,
                                           bool fromStart);

// Pure parts of the unit operations, applied to what systemctl printed.
UnitState parseUnitState(std::string_view output);
std::optional<std::string> parseUnitResult(std::string_view output);
std::vector<std::string> parseActiveUnitList(std::string_view output);

}  // namespace qv
