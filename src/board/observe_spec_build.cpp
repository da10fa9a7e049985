/*
 * Turns either the console's rx flags or a stored observation configuration into a validated
 * observeSpec. Both paths first resolve a bitstream profile and copy it in through applyProfile.
 * They then fill the end condition, trigger, level and debounce as re-printed decimal text, and
 * finish with validateObserveSpec. Only the configuration path sets the free-space fields. The
 * first failing step's error is returned and the partly filled spec is dropped.
 */
#include "board/observe_spec_build.h"

#include <fmt/format.h>

#include "bitstream/registry.h"
#include "board/device_model.h"
#include "board/disk_thresholds.h"
#include "core/go_format.h"

namespace qv {
namespace {

// Returns a pointer into the table, so a flag given with an empty value is still found; callers
// that must tell "absent" from "empty" use this instead of flagValue.
const std::string* findFlag(const FlagTable& flags, std::string_view name) {
  auto it = flags.find(std::string(name));
  return it == flags.end() ? nullptr : &it->second;
}

std::string flagValue(const FlagTable& flags, std::string_view name) {
  const std::string* v = findFlag(flags, name);
  return v ? *v : std::string();
}

// Mode comes from the resolved profile's FPGA type, not from the flag text. Integration is filled
// only for "sum", so a raw profile leaves it empty whatever cycle count it carries.
void applyProfile(observeSpec& spec, const std::string& deviceType, const std::string& fpgaType,
                  std::int64_t cycleCount) {
  spec.DeviceType = deviceType;
  spec.Mode = fpgaType;
  if (spec.Mode == "sum") spec.Integration = std::to_string(cycleCount);
}

}  // namespace

Result<ObserveProfile> resolveObserveProfile(std::string_view host, const FlagTable& flags) {
  auto model = resolveDeviceModel(host, flags);
  if (!model) return fail(model.error());
  std::string mode = flagValue(flags, "--mode");
  if (mode.empty()) return fail("--mode is required (must be 'sum' or 'raw')");
  // Stays 0 for any mode other than "sum", so "--integration" is ignored there; e.g. "--mode sum
  // --integration 1000" passes 1000 to the bitstream lookup.
  std::int64_t cycles = 0;
  if (mode == "sum") {
    std::string integration = flagValue(flags, "--integration");
    if (integration.empty()) return fail("--integration is required for mode 'sum'");
    if (!parseDecimalInt64(integration, cycles)) {
      return fail(fmt::format("invalid --integration value {}", quote(integration)));
    }
  }
  auto profile = bitstream::resolveBitstream(*model, mode, cycles);
  if (!profile) return fail(profile.error());
  return ObserveProfile{profile->DeviceType, profile->FpgaType, profile->CycleCount};
}

Result<observeSpec> observeSpecFromFlags(std::string_view host, const FlagTable& flags) {
  observeSpec spec;
  // The short form wins: "--session" is read only when "-s" is absent or empty.
  spec.Session = flagValue(flags, "-s");
  if (spec.Session.empty()) spec.Session = flagValue(flags, "--session");
  if (spec.Session.empty()) spec.Session = autoObserveSessionName();

  auto profile = resolveObserveProfile(host, flags);
  if (!profile) return fail(profile.error());
  applyProfile(spec, profile->DeviceType, profile->FpgaType, profile->CycleCount);

  // Count defaults to "0" even when a duration is given, so a spec built from flags can carry
  // both; "-T" likewise wins over "--time" whenever it is present.
  spec.Count = "0";
  if (const auto* c = findFlag(flags, "-c")) {
    auto n = parseNonNegativeInt("-c", *c);
    if (!n) return fail(n.error());
    spec.Count = std::to_string(*n);
  }
  if (const auto* t = findFlag(flags, "-T")) {
    auto n = parseNonNegativeInt("-T", *t);
    if (!n) return fail(n.error());
    spec.Duration = std::to_string(*n);
  } else if (const auto* time = findFlag(flags, "--time")) {
    auto n = parseNonNegativeInt("--time", *time);
    if (!n) return fail(n.error());
    spec.Duration = std::to_string(*n);
  }
  if (const auto* trigger = findFlag(flags, "-t")) {
    if (auto ok = validateTriggerSource(*trigger); !ok) return fail(ok.error());
    spec.Trigger = *trigger;
  }
  if (const auto* level = findFlag(flags, "-l")) {
    // Level goes through parseIntFlag rather than the non-negative parser, so negative levels
    // pass; storing the re-printed number keeps only its canonical decimal form.
    auto n = parseIntFlag("-l", *level);
    if (!n) return fail(n.error());
    spec.Level = std::to_string(*n);
  }
  if (const auto* debounce = findFlag(flags, "-d")) {
    auto n = parseNonNegativeInt("-d", *debounce);
    if (!n) return fail(n.error());
    spec.Debounce = std::to_string(*n);
  }
  if (auto ok = validateObserveSpec(spec); !ok) return fail(ok.error());
  return spec;
}

Result<observeSpec> observeSpecFromConfig(const ObservationConfig& config) {
  observeSpec spec;
  spec.Session = config.SessionName;
  auto profile = bitstream::resolveBitstream(config.RXModel, config.RXMode, config.RXIntegration);
  if (!profile) return fail(Error::wrap("could not resolve observation profile", profile.error()));
  applyProfile(spec, profile->DeviceType, profile->FpgaType, profile->CycleCount);

  // Only one of Count and Duration is written. "count" with Count 0, "time" under one second and
  // any other EndCondition text all fall through to Count "0".
  if (config.EndCondition == "count" && config.Count > 0) {
    spec.Count = std::to_string(config.Count);
  } else if (config.EndCondition == "time" && config.DurationSec >= 1) {
    spec.Duration = std::to_string(config.DurationSec);
  } else {
    spec.Count = "0";
  }
  spec.Trigger = config.RXTrigger;
  if (!config.RXLevel.empty()) {
    auto n = parseIntFlag("-l", config.RXLevel);
    if (!n) return fail(n.error());
    spec.Level = std::to_string(*n);
  }
  if (!config.RXDebounce.empty()) {
    auto n = parseNonNegativeInt("-d", config.RXDebounce);
    if (!n) return fail(n.error());
    spec.Debounce = std::to_string(*n);
  }
  // Only the critical threshold reaches the board, as the free-byte floor paired with OnLowSpace
  // "stop"; the warning value is used only as an input to the normalization.
  auto thresholds = normalizeRemoteFreeSpaceThresholds(config.RemoteFreeSpaceWarnBytes,
                                                       config.RemoteFreeSpaceCriticalBytes);
  if (!thresholds) return fail(thresholds.error());
  spec.MinFreeBytes = std::to_string(thresholds->critical);
  spec.OnLowSpace = "stop";
  if (auto ok = validateObserveSpec(spec); !ok) return fail(ok.error());
  return spec;
}

}  // namespace qv
