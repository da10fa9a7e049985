#pragma once

#include <string_view>

namespace qv {

// The process log: standard error, each line prefixed with the local date and time
// ("2006/01/02 15:04:05 "). Lines from several threads never interleave.
void logLine(std::string_view text);

// Writes the line to the process log and ends the process with status 1.
[[noreturn]] void logFatal(std::string_view text);

}  // namespace qv
