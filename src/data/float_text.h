#pragma once

#include <cstddef>

// Number forms of the waveform outputs, written into a caller's buffer (no allocation).
namespace qv::data {

// Room that one number of either form needs at most.
inline constexpr std::size_t kMaxNumberChars = 64;

// The shortest decimal text that reads back to the same 32-bit float ("0.008", "-1", "1e-05").
// Returns the end of the text.
char* writeShortestFloat(char* out, float value);

// Fixed notation with exactly six decimals, correctly rounded (ties to even), as printf's
// "%.6f" writes the value; NaN and infinities as "NaN", "+Inf", "-Inf". Returns the end.
char* writeFixed6(char* out, float value);

}  // namespace qv::data
