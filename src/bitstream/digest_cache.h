#pragma once

#include <string>

#include "core/error.h"

namespace qv::bitstream {

// Lower-case hexadecimal SHA-256 of the whole file, or the open or read error.
Result<std::string> sha256FileOf(const std::string& path);

// The digest through a process-wide cache keyed by path, size and modification time, so that
// repeated listings cost one file status per artifact. Hashing runs outside the cache's lock.
Result<std::string> sha256FileCached(const std::string& path);

// Forgets the path's digest; called after a file was replaced.
void invalidateSHA256Cache(const std::string& path);

}  // namespace qv::bitstream
