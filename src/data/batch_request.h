#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::data {

// The session names of a `{"sessions": [...]}` body. The first JSON value counts; null or a
// missing key gives no names; any other shape is an error.
Result<std::vector<std::string>> parseBatchRequest(std::string_view body);

// Longest request body accepted for a list of session names.
inline constexpr std::size_t kMaxBatchBody = 1 << 20;

}  // namespace qv::data
