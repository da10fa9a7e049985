#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::bitstream {

// A whole text that is a decimal integer with an optional sign, or nothing.
inline std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace qv::bitstream
