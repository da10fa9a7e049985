#pragma once

#include <string>
#include <string_view>

#include "board/flag_validators.h"
#include "core/error.h"

namespace qv {

// The remote shell line that runs the TX script of the device project for this wave: validated
// flags in byte order, microsecond values in seconds, the model's DAC clock unless given.
Result<std::string> buildRemoteTxCommand(std::string_view wave, std::string_view txHost,
                                         const FlagTable& flags);

// One of "pulse", "square", "sine", "chirp", "custom", "stop" (case-sensitive).
Status validateTxWave(std::string_view wave);

// A path on the TX board that may be passed as "--file".
Status validateRemoteFilePath(std::string_view path);

}  // namespace qv
