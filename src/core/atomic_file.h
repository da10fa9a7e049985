#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// Writes the bytes so that readers see either the old file or the complete new one, also
// after a power cut: a temporary file in the same directory, flushed, renamed over the target,
// then the directory flushed. The temporary name never remains.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace qv
