/*
 * Reads .env files line by line and sets each KEY=value whose variable is unset or empty, so the
 * real environment and files read earlier win over later ones.
 */
#include "core/dotenv.h"

#include <cstdlib>
#include <string_view>

#include "core/fs_util.h"
#include "core/paths.h"
#include "core/text.h"

namespace qv {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void loadDotEnvFile(const std::string& path) {
  auto content = readFile(path);
  if (!content) return;
  for (const std::string& piece : splitString(*content, '\n')) {
    std::string_view line = trimSpace(piece);
    if (line.empty() || line.front() == '#') continue;
    // Drops a shell "export " prefix; 7 is its length.
    if (line.starts_with("export ")) line.remove_prefix(7);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    // Strips one pair of matching quotes: "a b" gives a b, while a value opening with a double
    // quote and closing with a single quote stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty variable counts as unset and can be filled from the file.
    if (!key.empty() && envValue(key.c_str()).empty()) {
      ::setenv(key.c_str(), std::string(value).c_str(), 1);
    }
  }
}

void loadDotEnvFiles() {
  loadDotEnvFile(".env");
  loadDotEnvFile("../.env");
  if (auto dir = userConfigDir(); !dir.empty()) loadDotEnvFile(dir + "/quelvane-webui/.env");
}

}  // namespace qv
