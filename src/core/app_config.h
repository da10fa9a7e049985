#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace qv {

// Process-wide settings, filled once at start by loadAppConfig.
struct AppSettings {
  std::string bindAddress;  // empty: the entry point listens on 127.0.0.1
  bool bindFromFlag = false;
  std::string webUIPort = "3334";
  std::string updateBaseURL;
  std::string bitstreamBaseURL;
  std::string docsURL;
  int sessionDays = 30;
};

// A consistent copy of the settings; readers never see half of an update.
AppSettings appSettings();
void updateAppSettings(const std::function<void(AppSettings&)>& change);
// Back to the build-time defaults (start of loadAppConfig, and tests).
void resetAppSettings();

// The record stored in config.json, fields in file order.
struct AppConfig {
  std::string LegacyAuthPassword;
  std::string PasswordHash;
  std::string BindAddress;
  int SessionDays = 0;
  bool AuthEnabled = false;
  std::string WebUIPort;
  std::string UpdateURL;
  std::string BitstreamURL;
  std::string DocsURL;
  nlohmann::ordered_json ObservationPresets = nlohmann::ordered_json::array();
};

// Parses config.json text; keys left out stay empty. The error names what is wrong.
Result<AppConfig> parseAppConfig(const std::string& text);
// config.json text: two-space indentation, empty values left out, no trailing newline.
std::string serializeAppConfig(const AppConfig& config);

// The password hash and the observation presets belong to the access-control and preset
// modules; they plug in here so that loading and saving reach them without depending on them.
struct AppConfigSeams {
  std::function<Result<std::string>(const std::string& password)> hashPassword;
  std::function<std::string()> currentPasswordHash;
  std::function<void(const std::string& hash)> setPasswordHash;
  std::function<nlohmann::ordered_json()> observationPresets;
  std::function<void(const nlohmann::ordered_json& presets)> setObservationPresets;
};
void installAppConfigSeams(AppConfigSeams seams);
const AppConfigSeams& appConfigSeams();

// Loads the settings layers (dotenv, config.json, environment); ends the process on the
// fatal conditions (unreadable or invalid config.json, a password that cannot be hashed).
void loadAppConfig();
AppConfig buildAppConfig(const nlohmann::ordered_json& presets);
Status saveAppConfig();
Status saveAppConfigWithPresets(const nlohmann::ordered_json& presets);

// The documentation base address with its trailing slash.
std::string getDocsURL();

}  // namespace qv
