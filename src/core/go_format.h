#pragma once

#include <string>
#include <string_view>

// Text forms that the system's messages use: a quoted text with backslash escapes ("%q"),
// the default form of a floating-point number ("%v") and fixed one-decimal numbers ("%.1f").
namespace qv {

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, bytes that are not UTF-8 as \xNN.
// Printable characters (Japanese text included) stay as they are.
std::string quote(std::string_view text);

// Shortest text that reads back to the same double, in exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "0.5", "-3", "NaN", "+Inf").
std::string formatFloatV(double value);

// Fixed notation with one decimal ("12.3").
std::string formatFixed1(double value);

// A digest longer than 16 characters as its first 8 characters, "…" and its last 8.
std::string shortDigest(std::string_view digest);

}  // namespace qv
