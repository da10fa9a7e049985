#pragma once

#include <string>

#include "core/error.h"

namespace qv::updater {

// The directory holding the running executable (symbolic links resolved when possible).
Result<std::string> DetectInstallDir();

}  // namespace qv::updater
