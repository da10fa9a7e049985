#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "updater/latest_info.h"

namespace qv::updater {

struct PackageChoice {
  std::string name;      // archive file name, relative to the base address
  std::string checksum;  // published SHA-256, possibly empty
};

// Picks the archive for a platform: keys "<os>_<arch>", "<os>-<arch>", "<arch>", "<os>", the
// first with a non-empty value. The checksum is the one listed under the archive name, else the
// first non-empty one under those keys.
Result<PackageChoice> ResolvePackageName(const LatestInfo& info, std::string_view os,
                                         std::string_view arch);

}  // namespace qv::updater
