#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace qv::updater {

// Copies a file's content to dest (created or truncated with `mode`) and flushes it to stable
// storage.
Status copyFile(const std::string& source, const std::string& dest, mode_t mode);

// Copies a directory tree: links are re-created with the same link text, directories are
// copied recursively, everything else with copyFile and its own permission bits.
Status copyDir(const std::string& source, const std::string& dest);

// Removes a path and everything below it; a missing path is fine, other errors are ignored.
void removeAllQuietly(const std::string& path);

// Lists a directory's entry names in byte order ("." and ".." left out).
Result<std::vector<std::string>> listDirectory(const std::string& dir);

}  // namespace qv::updater
