#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace qv {

// Creates the directory and its missing parents with the given mode (like `mkdir -p`).
Status makeDirectories(const std::string& path, mode_t mode = 0755);

// Reads a whole file; a missing file gives an error of kind kNotFound.
Result<std::string> readFile(const std::string& path);

}  // namespace qv
