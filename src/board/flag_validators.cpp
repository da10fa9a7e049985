/*
 * Strict text-to-number and name checks for flags. Each parser requires std::from_chars to consume
 * the whole text after trimming, and the int and float parsers report failure as an error naming
 * the flag and the quoted value. parseNonNegativeInt builds on parseIntFlag, and stripPlus lets
 * every number take a single leading '+'.
 */
#include "board/flag_validators.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "core/go_format.h"
#include "core/text.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 13> kTriggerSources = {
    "cha",
    "chb",
    "ext",
    "asg",
    "TRIG_SRC_MANUAL",
    "TRIG_SRC_CHA",
    "TRIG_SRC_CHA_FALL",
    "TRIG_SRC_CHB",
    "TRIG_SRC_CHB_FALL",
    "TRIG_SRC_EXT",
    "TRIG_SRC_EXT_FALL",
    "TRIG_SRC_ASG",
    "TRIG_SRC_ASG_FALL",
};

// from_chars takes a leading '-' but not '+'; accept one '+' as the sign of a positive number.
std::string_view stripPlus(std::string_view text) {
  // "+42" becomes "42"; "+", "+-5" and "++5" come back unchanged, so from_chars rejects them.
  if (text.size() >= 2 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
    return text.substr(1);
  }
  return text;
}

}  // namespace

bool parseDecimalInt64(std::string_view text, std::int64_t& out) {
  text = stripPlus(text);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, 10);
  // A value outside int64 gives result_out_of_range, and trailing text such as "12x" leaves ptr
  // short of end; both return false.
  return ec == std::errc() && ptr == end;
}

Result<std::int64_t> parseIntFlag(std::string_view name, std::string_view value) {
  std::int64_t n = 0;
  if (!parseDecimalInt64(trimSpace(value), n)) {
    return fail(fmt::format("invalid {} value {}: must be an integer", name, quote(value)));
  }
  return n;
}

Result<std::int64_t> parseNonNegativeInt(std::string_view name, std::string_view value) {
  auto n = parseIntFlag(name, value);
  if (!n) return n;
  if (*n < 0) {
    return fail(fmt::format("invalid {} value {}: must be zero or greater", name, quote(value)));
  }
  return n;
}

Result<double> parseFloatFlag(std::string_view name, std::string_view value) {
  std::string_view text = stripPlus(trimSpace(value));
  double d = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, d, std::chars_format::general);
  // from_chars accepts "inf" and "nan", so isfinite is what rejects them; "1e999" fails as out of
  // range.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(d)) {
    return fail(fmt::format("invalid {} value {}: must be a finite number", name, quote(value)));
  }
  return d;
}

Status validateTriggerSource(std::string_view source) {
  for (auto name : kTriggerSources) {
    if (source == name) return {};
  }
  return fail(fmt::format("invalid trigger source {}", quote(source)));
}

}  // namespace qv
