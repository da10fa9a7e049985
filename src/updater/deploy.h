#pragma once

#include <string>

#include "core/error.h"

namespace qv::updater {

// Swaps the content of an unpacked release into the install directory, one top-level entry at
// a time in name order: the new copy goes beside the entry as "<entry>.new", the old one is
// renamed to "<entry>.old", the new one takes its place, then the old one is removed. When the
// source holds a directory "quelvane-webui", that directory's content is the release. The
// first error stops the swap; entries already swapped stay. The user's service unit, desktop
// entry and command link are refreshed afterwards.
Status DeployFiles(const std::string& sourceDir, const std::string& installDir);

}  // namespace qv::updater
