#pragma once

#include <string>

namespace qv {

// Sets variables from KEY=value lines that are not already set in the environment.
// A missing or unreadable file is skipped silently.
void loadDotEnvFile(const std::string& path);

// .env in the working directory, then in its parent, then in the configuration directory.
void loadDotEnvFiles();

// A variable counts as set only when it is non-empty.
std::string envValue(const char* name);

}  // namespace qv
