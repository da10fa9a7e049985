#pragma once

#include <string>

#include "core/error.h"

namespace qv::data {

// Removes a file, a symbolic link or a directory with everything in it. Symbolic links are
// removed themselves, never followed, also when one replaces a directory during the removal.
// A path that does not exist counts as removed. Goes on after a failure and returns the
// first error.
Status removeAllNoFollow(const std::string& path);

}  // namespace qv::data
