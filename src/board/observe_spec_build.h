#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board/flag_validators.h"
#include "board/observation_config.h"
#include "board/observe_spec.h"
#include "core/error.h"

// Filling the launch parameters: from the console's `rx` flags or from a session's configuration.
namespace qv {

struct ObserveProfile {
  std::string DeviceType;
  std::string FpgaType;
  std::int64_t CycleCount = 0;
};

// Board model, "--mode" and "--integration" of the console flags resolved to a bitstream profile.
Result<ObserveProfile> resolveObserveProfile(std::string_view host, const FlagTable& flags);

Result<observeSpec> observeSpecFromFlags(std::string_view host, const FlagTable& flags);

Result<observeSpec> observeSpecFromConfig(const ObservationConfig& config);

}  // namespace qv
