#pragma once

#include <string>

#include "core/error.h"

namespace qv::updater {

// A new empty file "<dir>/<prefix><random>" in the system's temporary directory, mode 0600;
// returns its open descriptor and path.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> createTempFile(const std::string& prefix);

// A new directory "<dir>/<prefix><random>" in the system's temporary directory, mode 0700.
Result<std::string> createTempDir(const std::string& prefix);

}  // namespace qv::updater
