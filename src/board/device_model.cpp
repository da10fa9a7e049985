/*
 * Finds a host's board model, "125" or "250". An explicit --model is validated and wins. Next
 * comes --mode, but only when its value happens to be a model. Last is the first usable model
 * among the host's entries in devices.json. An unreadable or malformed devices.json and entries of
 * the wrong shape are skipped silently, so only a total miss becomes an error.
 */
#include "board/device_model.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/fs_util.h"
#include "core/paths.h"

namespace qv {
namespace {

// Only these exact strings count; "125 " or "0125" do not.
bool isBoardModel(std::string_view s) { return s == "125" || s == "250"; }

// The text at obj[key] when obj is an object holding a string there.
std::optional<std::string> stringAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The returned pointer points into obj and is valid only while obj lives unchanged.
const nlohmann::json* objectAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The first usable model of the device list entries for this host, in file order.
std::optional<std::string> modelFromDeviceList(std::string_view host) {
  auto text = readFile(getConfigFilePath("devices.json"));
  if (!text) return std::nullopt;
  // Parses without exceptions. Invalid JSON gives a discarded value, which fails the array check
  // below.
  auto devices = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!devices.is_array()) return std::nullopt;
  for (const auto& entry : devices) {
    // Entries without a string "host" give nullopt, which never equals a string, so they are
    // skipped.
    if (stringAt(entry, "host") != std::string(host)) continue;
    // Tried in the order top-level model, config.model, config.rx.model, config.tx.model. A
    // non-model value such as "100" is passed over, and an entry with no usable model lets the
    // search go on to later entries for the same host.
    std::optional<std::string> candidates[4];
    candidates[0] = stringAt(entry, "model");
    if (const auto* config = objectAt(entry, "config")) {
      candidates[1] = stringAt(*config, "model");
      if (const auto* rx = objectAt(*config, "rx")) candidates[2] = stringAt(*rx, "model");
      if (const auto* tx = objectAt(*config, "tx")) candidates[3] = stringAt(*tx, "model");
    }
    for (const auto& model : candidates) {
      if (model && isBoardModel(*model)) return model;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> resolveDeviceModel(std::string_view host, const FlagTable& flags) {
  if (auto it = flags.find("--model"); it != flags.end()) {
    // An invalid --model is an error with no fallback. A non-model --mode value, e.g. "rx", is
    // simply ignored below.
    if (!isBoardModel(it->second)) {
      return fail(fmt::format("Invalid --model: {} (must be 125 or 250)", it->second));
    }
    return it->second;
  }
  if (auto it = flags.find("--mode"); it != flags.end() && isBoardModel(it->second)) {
    return it->second;
  }
  if (auto model = modelFromDeviceList(host)) return *model;
  return fail(fmt::format(
      "Device model (125 or 250) is required for host {} but was not specified and could not be "
      "determined from configuration",
      host));
}

}  // namespace qv
