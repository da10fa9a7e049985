#pragma once

#include <string_view>

namespace qv::devices {

// Orders two dotted version texts: -1 when a is older than b, 0 when equal, 1 when newer.
// One leading "v" is ignored on each side; a missing piece, or one that is not a plain integer
// (such as "4-rc1"), counts as 0, so 1.2 equals 1.2.0 and v0.19.10 is newer than 0.19.9.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace qv::devices
