/*
 * Holds the process-wide settings behind a shared mutex and reads and writes config.json.
 * loadAppConfig layers build defaults, then config.json, then environment variables, and publishes
 * the result in one update. Saving rebuilds an AppConfig from the current settings plus the hash
 * and presets reached through the seams, then writes it atomically. The default seams keep the
 * hash and presets in memory here, and their hasher always fails. A hashing seam must therefore be
 * installed before loadAppConfig meets a legacy password or AUTH_PASSWORD.
 */
#include "core/app_config.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/atomic_file.h"
#include "core/build_info.h"
#include "core/dotenv.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/paths.h"

namespace qv {
namespace {

// Appends '/' only when missing, so applying it twice changes nothing.
std::string withSlash(std::string url) {
  if (!url.ends_with('/')) url.push_back('/');
  return url;
}

AppSettings defaultSettings() {
  AppSettings s;
  s.updateBaseURL = withSlash(std::string(kDefaultUpdateBaseURL));
  s.docsURL = withSlash(std::string(kDefaultDocsURL));
  return s;
}

std::shared_mutex settingsMu;
AppSettings settings = defaultSettings();

std::mutex configSaveMu;

// Until the owning modules install theirs, the hash and the presets are simply held here.
struct HeldValues {
  std::shared_mutex mu;
  std::string passwordHash;
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
};
HeldValues& held() {
  static HeldValues values;
  return values;
}

AppConfigSeams defaultSeams() {
  AppConfigSeams s;
  // Fails until a hashing seam is installed, which makes a legacy password or AUTH_PASSWORD fatal
  // in loadAppConfig.
  s.hashPassword = [](const std::string&) -> Result<std::string> {
    return fail("password hashing is not available");
  };
  s.currentPasswordHash = [] {
    std::shared_lock lock(held().mu);
    return held().passwordHash;
  };
  s.setPasswordHash = [](const std::string& hash) {
    std::unique_lock lock(held().mu);
    held().passwordHash = hash;
  };
  s.observationPresets = [] {
    std::shared_lock lock(held().mu);
    return held().presets;
  };
  s.setObservationPresets = [](const nlohmann::ordered_json& presets) {
    std::unique_lock lock(held().mu);
    held().presets = presets;
  };
  return s;
}

// installAppConfigSeams replaces all five functions at once; a function left empty in the
// installed set throws std::bad_function_call when called.
AppConfigSeams& seams() {
  static AppConfigSeams s = defaultSeams();
  return s;
}

// Reads an optional key of the expected JSON type; null counts as absent.
template <typename T>
Status readField(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  bool ok;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else {
    // Integers must fit int32: 4294967296 or -2147483649 fails as out of range, while 3.0 fails
    // the type check because JSON stores it as a floating-point number.
    ok = it->is_number_integer() || it->is_number_unsigned();
    if (ok &&
        (it->template get<long long>() > INT32_MAX || it->template get<long long>() < INT32_MIN ||
         (it->is_number_unsigned() && it->template get<unsigned long long>() > INT32_MAX))) {
      return fail(fmt::format("value of \"{}\" is out of range", key));
    }
  }
  if (!ok) {
    return fail(fmt::format("cannot use {} value as \"{}\" of type {}", it->type_name(), key,
                            std::is_same_v<T, std::string> ? "string"
                            : std::is_same_v<T, bool>      ? "boolean"
                                                           : "integer"));
  }
  out = it->template get<T>();
  return {};
}

}  // namespace

AppSettings appSettings() {
  std::shared_lock lock(settingsMu);
  return settings;
}

void updateAppSettings(const std::function<void(AppSettings&)>& change) {
  std::unique_lock lock(settingsMu);
  change(settings);
}

void resetAppSettings() {
  std::unique_lock lock(settingsMu);
  settings = defaultSettings();
}

void installAppConfigSeams(AppConfigSeams s) { seams() = std::move(s); }
const AppConfigSeams& appConfigSeams() { return seams(); }

Result<AppConfig> parseAppConfig(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(e.what());
  }
  AppConfig config;
  // The text "null" yields an all-empty config, the same as a file with no keys.
  if (doc.is_null()) return config;
  if (!doc.is_object())
    return fail(fmt::format("cannot use {} value as the configuration", doc.type_name()));
  // Every field is read before any error is checked, and the first failing key in this list is the
  // one reported.
  for (auto status :
       {readField(doc, "authPassword", config.LegacyAuthPassword),
        readField(doc, "passwordHash", config.PasswordHash),
        readField(doc, "bind", config.BindAddress),
        readField(doc, "sessionDays", config.SessionDays),
        readField(doc, "authEnabled", config.AuthEnabled), readField(doc, "port", config.WebUIPort),
        readField(doc, "updateURL", config.UpdateURL),
        readField(doc, "bitstreamURL", config.BitstreamURL),
        readField(doc, "docsURL", config.DocsURL)}) {
    if (!status) return fail(status.error());
  }
  if (auto it = doc.find("observationPresets"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return fail(fmt::format("cannot use {} value as \"observationPresets\" of type list",
                              it->type_name()));
    }
    // Round-tripped through text to turn the json value into ordered_json; objects inside come out
    // in the sorted key order that nlohmann::json keeps.
    config.ObservationPresets = nlohmann::ordered_json::parse(it->dump());
  }
  return config;
}

std::string serializeAppConfig(const AppConfig& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Empty strings are left out, so a value cleared to "" disappears from the file instead of being
  // stored empty.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  put("authPassword", c.LegacyAuthPassword);
  put("passwordHash", c.PasswordHash);
  put("bind", c.BindAddress);
  if (c.SessionDays != 0) out["sessionDays"] = c.SessionDays;
  if (c.AuthEnabled) out["authEnabled"] = true;
  put("port", c.WebUIPort);
  put("updateURL", c.UpdateURL);
  put("bitstreamURL", c.BitstreamURL);
  put("docsURL", c.DocsURL);
  if (c.ObservationPresets.is_array() && !c.ObservationPresets.empty()) {
    out["observationPresets"] = c.ObservationPresets;
  }
  return out.dump(2);
}

// LegacyAuthPassword and AuthEnabled are never filled here, so a saved file carries no plaintext
// password and no authEnabled key.
AppConfig buildAppConfig(const nlohmann::ordered_json& presets) {
  AppSettings s = appSettings();
  AppConfig c;
  c.PasswordHash = seams().currentPasswordHash();
  c.BindAddress = s.bindAddress;
  c.SessionDays = s.sessionDays;
  c.WebUIPort = s.webUIPort;
  c.UpdateURL = s.updateBaseURL;
  c.BitstreamURL = s.bitstreamBaseURL;
  c.DocsURL = s.docsURL;
  c.ObservationPresets = presets;
  return c;
}

Status saveAppConfig() { return saveAppConfigWithPresets(seams().observationPresets()); }

Status saveAppConfigWithPresets(const nlohmann::ordered_json& presets) {
  // One mutex covers both building and writing, so concurrent saves run one after another and the
  // file always holds one complete snapshot.
  std::lock_guard lock(configSaveMu);
  std::string text = serializeAppConfig(buildAppConfig(presets));
  return writeFileAtomic(getConfigFilePath("config.json"), text, 0600);
}

void loadAppConfig() {
  loadDotEnvFiles();
  AppSettings s = appSettings();
  // The update and docs URLs start again from the build defaults, while the other fields,
  // bindFromFlag included, are kept from the current settings.
  s.updateBaseURL = withSlash(std::string(kDefaultUpdateBaseURL));
  s.docsURL = withSlash(std::string(kDefaultDocsURL));

  const std::string path = getConfigFilePath("config.json");
  bool rewrite = false;
  auto text = readFile(path);
  // A missing file leaves the settings at their defaults; any other read error stops the process.
  if (!text && !text.error().is(kNotFound)) {
    logFatal(fmt::format("refusing to start: cannot read {}: {}", path, text.error().message()));
  }
  if (text) {
    auto config = parseAppConfig(*text);
    if (!config) {
      logFatal(fmt::format(
          "refusing to start: {} is not valid JSON ({}). Restore or remove the file, then retry.",
          path, config.error().message()));
    }
    // A stored hash wins over a legacy plaintext password. Only the plaintext path schedules a
    // rewrite, which then saves the hash without the plaintext.
    if (!config->PasswordHash.empty()) {
      seams().setPasswordHash(config->PasswordHash);
    } else if (!config->LegacyAuthPassword.empty()) {
      auto hash = seams().hashPassword(config->LegacyAuthPassword);
      if (!hash) {
        logFatal("refusing to start: failed to migrate the legacy password: " +
                 hash.error().message());
      }
      seams().setPasswordHash(*hash);
      logLine(fmt::format(
          "[SECURITY] Migrated the legacy plaintext password in {} to a bcrypt hash.", path));
      rewrite = true;
    }
    if (!config->WebUIPort.empty()) s.webUIPort = config->WebUIPort;
    if (!config->UpdateURL.empty()) s.updateBaseURL = config->UpdateURL;
    if (!config->BitstreamURL.empty()) s.bitstreamBaseURL = config->BitstreamURL;
    if (!config->DocsURL.empty()) s.docsURL = config->DocsURL;
    // With bindFromFlag set, nothing overrides bindAddress. Otherwise an address already in the
    // settings beats config.json, and BIND_ADDRESS below beats both.
    if (!config->BindAddress.empty() && s.bindAddress.empty() && !s.bindFromFlag) {
      s.bindAddress = config->BindAddress;
    }
    if (config->SessionDays > 0) s.sessionDays = config->SessionDays;
    if (!config->ObservationPresets.empty()) {
      seams().setObservationPresets(config->ObservationPresets);
    }
  }

  if (auto bind = envValue("BIND_ADDRESS"); !bind.empty() && !s.bindFromFlag) s.bindAddress = bind;
  // Hashed on every start and overrides any hash from config.json; it reaches the file only when a
  // legacy migration also triggers the rewrite.
  if (auto password = envValue("AUTH_PASSWORD"); !password.empty()) {
    auto hash = seams().hashPassword(password);
    if (!hash) logFatal("refusing to start: AUTH_PASSWORD is invalid: " + hash.error().message());
    seams().setPasswordHash(*hash);
  }
  if (auto port = envValue("WEBUI_PORT"); !port.empty()) {
    s.webUIPort = port;
  } else if (auto fallback = envValue("PORT"); !fallback.empty()) {
    s.webUIPort = fallback;
  }
  if (auto url = envValue("UPDATE_URL"); !url.empty()) s.updateBaseURL = url;
  // Applied after the environment override so every source ends with a slash; the docs URL gets
  // the same below, but only when non-empty.
  s.updateBaseURL = withSlash(s.updateBaseURL);
  if (auto url = envValue("BITSTREAM_BASE_URL"); !url.empty()) {
    s.bitstreamBaseURL = url;
  } else if (s.bitstreamBaseURL.empty() && !kDefaultBitstreamURL.empty()) {
    s.bitstreamBaseURL = std::string(kDefaultBitstreamURL);
  }
  if (auto url = envValue("DOCS_URL"); !url.empty()) s.docsURL = url;
  if (!s.docsURL.empty()) s.docsURL = withSlash(s.docsURL);

  // Published in one step so readers of appSettings never see a mix of old and new values.
  updateAppSettings([&](AppSettings& current) { current = s; });

  // Saved only after publishing, because saveAppConfig builds the file from the published settings
  // and the current hash; a failed rewrite only logs a warning.
  if (rewrite) {
    if (auto saved = saveAppConfig(); !saved) {
      logLine(fmt::format("Warning: failed to rewrite {} after password migration: {}", path,
                          saved.error().message()));
    }
  }
}

// When the settings hold no docs URL, falls back to the DOCS_URL environment variable, then the
// build default, then the built-in root.
std::string getDocsURL() {
  if (auto url = appSettings().docsURL; !url.empty()) return url;
  if (auto url = envValue("DOCS_URL"); !url.empty()) return withSlash(url);
  if (!kDefaultDocsURL.empty()) return std::string(kDefaultDocsURL);
  return std::string(kBuiltinDocsURL);
}

}  // namespace qv
