/*
 * Compares dotted version texts piece by piece as signed 64-bit integers, padding the shorter list
 * with zeros.
 */
#include "devices/version_compare.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace qv::devices {
namespace {

std::string_view dropLeadingV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// Always gives at least one piece: "" gives [""], and "1..2" gives ["1","","2"]. Empty pieces
// later count as 0.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    pieces.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

// A signed decimal integer (an optional "+" or "-" sign, then digits only); anything else,
// including a value beyond 64 bits, counts as 0.
std::int64_t pieceValue(std::string_view piece) {
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it gets its own case; negating it
    // as an int64 would overflow.
    if (magnitude > kMax + 1) return 0;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude > kMax ? 0 : static_cast<std::int64_t>(magnitude);
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = splitDots(dropLeadingV(a));
  auto pb = splitDots(dropLeadingV(b));
  std::size_t count = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Example: "v1.2" against "1.2.1" gives pieces [1,2] and [1,2,1]. The third step compares the
    // padded 0 with 1, so the result is -1.
    std::int64_t x = i < pa.size() ? pieceValue(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? pieceValue(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace qv::devices
