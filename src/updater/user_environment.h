#pragma once

#include <string>

namespace qv::updater {

// Refreshes the operator's desktop integration from a deployed release: the user service unit
// (then `systemctl --user daemon-reload`), the desktop entry, and the command link in
// ~/.local/bin. Only directories that already exist are written to; every error is ignored.
void updateUserEnvironmentFiles(const std::string& sourceDir, const std::string& installDir);

}  // namespace qv::updater
