#pragma once

#include <functional>

namespace qv::updater {

// The program does not restart itself: the new version runs from its next start. This only
// runs the fallback action when one is given.
void RestartService(const std::function<void()>& fallback);

}  // namespace qv::updater
