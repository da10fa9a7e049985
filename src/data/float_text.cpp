#include "data/float_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qv::data {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* writeUnsigned(char* out, std::uint64_t v) { return std::to_chars(out, out + 24, v).ptr; }

// Six digits, zero-padded.
char* writeSixDigits(char* out, std::uint32_t v) {
  std::memcpy(out, kDigitPairs + 2 * (v / 10000), 2);
  std::memcpy(out + 2, kDigitPairs + 2 * (v / 100 % 100), 2);
  std::memcpy(out + 4, kDigitPairs + 2 * (v % 100), 2);
  return out + 6;
}

}  // namespace

char* writeShortestFloat(char* out, float value) {
  return std::to_chars(out, out + kMaxNumberChars, value).ptr;
}

char* writeFixed6(char* out, float value) {
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(value)) {
    std::memcpy(out, value > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  auto bits = std::bit_cast<std::uint32_t>(value);
  if (bits >> 31) *out++ = '-';
  std::uint32_t exponentField = (bits >> 23) & 0xFF;
  std::uint64_t mantissa = bits & 0x7FFFFF;
  int exponent;  // |value| = mantissa * 2^exponent
  if (exponentField == 0) {
    exponent = -149;
  } else {
    mantissa |= 0x800000;
    exponent = static_cast<int>(exponentField) - 150;
  }

  if (exponent >= 0) {
    if (exponent > 39) {  // beyond 2^63: the general routine (never seen in sample data)
      return std::to_chars(out, out + kMaxNumberChars, std::fabs(static_cast<double>(value)),
                           std::chars_format::fixed, 6)
          .ptr;
    }
    out = writeUnsigned(out, mantissa << exponent);
    std::memcpy(out, ".000000", 7);
    return out + 7;
  }

  // value * 10^6 = mantissa * 10^6 / 2^shift exactly; round the quotient to an integer, ties
  // to even, then split it into whole units and six decimals. mantissa * 10^6 < 2^44, so any
  // shift of 46 or more rounds to zero.
  std::uint64_t micro = 0;
  int shift = -exponent;
  if (shift < 46) {
    std::uint64_t scaled = mantissa * 1000000;
    micro = scaled >> shift;
    std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (micro & 1))) ++micro;
  }
  out = writeUnsigned(out, micro / 1000000);
  *out++ = '.';
  return writeSixDigits(out, static_cast<std::uint32_t>(micro % 1000000));
}

}  // namespace qv::data
