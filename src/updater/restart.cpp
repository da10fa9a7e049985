/*
 * Runs the caller's fallback action if one is given, nothing else.
 */
#include "updater/restart.h"

namespace qv::updater {

void RestartService(const std::function<void()>& fallback) {
  if (fallback) fallback();
}

}  // namespace qv::updater
