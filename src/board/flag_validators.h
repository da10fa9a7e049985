#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

// Validators shared by the TX command line, the RX launch parameters and the console. Values
// that pass them travel into remote shell lines, so parsing is strict: the whole text or an error.
namespace qv {

// Flag word in full ("--amp", "-H") to its value text; "true" for a flag given without a value.
using FlagTable = std::map<std::string, std::string>;

// A decimal integer with an optional sign within 64 bits, white space around it ignored.
// The name is only used in the message.
Result<std::int64_t> parseIntFlag(std::string_view name, std::string_view value);
// As parseIntFlag, refusing negative numbers.
Result<std::int64_t> parseNonNegativeInt(std::string_view name, std::string_view value);
// A finite decimal number, white space around it ignored.
Result<double> parseFloatFlag(std::string_view name, std::string_view value);

// One of the trigger source names of the device program (case-sensitive).
Status validateTriggerSource(std::string_view source);

// Strict decimal integer of the whole text, optional leading sign, no white space.
bool parseDecimalInt64(std::string_view text, std::int64_t& out);

}  // namespace qv
