#pragma once

#include <string>
#include <string_view>

#include "board/flag_validators.h"
#include "core/error.h"

namespace qv {

// The board model, "125" or "250": from "--model", else a model-like "--mode", else the
// host's entry in devices.json.
Result<std::string> resolveDeviceModel(std::string_view host, const FlagTable& flags);

}  // namespace qv
