#pragma once

#include <string>

namespace qv {

// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is known.
std::string userConfigDir();
// $HOME; empty when unknown.
std::string userHomeDir();
// Directory of the running executable; empty when it cannot be determined.
std::string executableDir();
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

// Where a configuration file of this name lives (an existing one first, else where a new one
// is created). Names in use: "config.json", "devices.json", "observe_tui_config.json".
std::string getConfigFilePath(const std::string& name);
// The front-end directory.
std::string getStaticDir();
// The local data root; evaluated (and created) on every call.
std::string getDataDir();
// VERSION in the working directory, VERSION beside the executable, else the build's version.
std::string readVersionFile();

}  // namespace qv
