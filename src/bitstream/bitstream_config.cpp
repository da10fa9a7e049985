/*
 * Turns a JSON configuration object into a BitstreamConfig with nlohmann::json, using one typed
 * reader per field. Each reader leaves its field unchanged for a missing or null key. For a value
 * of another type, it returns an error naming the key.
 */
#include "bitstream/bitstream_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

using Json = nlohmann::json;

Status readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return fail(fmt::format("cannot use {} value as \"{}\" of type string", it->type_name(), key));
  }
  out = it->get<std::string>();
  return {};
}

Status readInteger(const Json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused rather than
    // wrapped.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(fmt::format("value of \"{}\" is out of range", key));
    }
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return {};
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return {};
  }
  // A fraction such as 8.5 is a float in JSON, so it fails here.
  return fail(fmt::format("cannot use {} value {} as \"{}\" of type integer", it->type_name(),
                          it->dump(), key));
}

Status readNumber(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) {
    return fail(fmt::format("cannot use {} value as \"{}\" of type number", it->type_name(), key));
  }
  // Integers are accepted too and converted, so 125000000 reads as 1.25e8.
  out = it->get<double>();
  return {};
}

}  // namespace

Result<BitstreamConfig> parseBitstreamConfig(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return fail(e.what());
  }
  BitstreamConfig config;
  // The text "null" gives a config with every field left zero.
  if (doc.is_null()) return config;
  if (!doc.is_object()) {
    return fail(fmt::format("cannot use {} value as a bitstream configuration", doc.type_name()));
  }
  // All six readers run before the loop starts, so later fields may already be filled; the error
  // returned is the first one in this list's order.
  for (auto status : {readText(doc, "device_type", config.DeviceType),
                      readNumber(doc, "sampling_freq_hz", config.SamplingFreqHz),
                      readInteger(doc, "data_width_bytes", config.DataWidthBytes),
                      readInteger(doc, "data_bits", config.DataBits),
                      readInteger(doc, "adc_bits", config.ADCBits),
                      readNumber(doc, "voltage_scale_v", config.VoltageScaleV)}) {
    if (!status) return fail(status.error());
  }
  return config;
}

}  // namespace qv
