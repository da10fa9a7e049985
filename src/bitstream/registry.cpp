/*
 * Loads the bitstream registry from index.json in the bitstreams directory and picks the profile
 * for a board model, acquisition mode and integration count. decodeRegistry reads schema_version,
 * the opaque "sources" tree and the "profiles" list, each entry through decodeProfile, which also
 * derives the artifact name; checkSchema then accepts only version 2. resolveBitstream chains
 * loading and findBitstreamProfile. The remaining functions render a profile as a label, as the
 * board-side configuration object or as registry JSON.
 */
#include "bitstream/registry.h"

#include <fmt/format.h>

#include "bitstream/json_fields.h"
#include "core/fs_util.h"
#include "core/paths.h"

namespace qv::bitstream {
namespace {

Result<BitstreamProfile> decodeProfile(const nlohmann::json& obj) {
  // A non-object entry in the list, such as a string, fails the whole registry instead of being
  // skipped.
  if (!obj.is_object()) {
    return fail(fmt::format("cannot use {} value as a bitstream profile", obj.type_name()));
  }
  BitstreamProfile p;
  // All reads run before any status is checked; the first failure in list order is reported.
  for (auto status : {
           readString(obj, "device_type", p.DeviceType),
           readString(obj, "fpga_type", p.FpgaType),
           readInt(obj, "cycle_count", p.CycleCount),
           readInt(obj, "data_bits", p.DataBits),
           readInt(obj, "data_width_bytes", p.DataWidthBytes),
           readString(obj, "data_mask", p.DataMask),
           readFloat(obj, "sampling_freq_hz", p.SamplingFreqHz),
           readInt(obj, "adc_bits", p.ADCBits),
           readFloat(obj, "voltage_scale_v", p.VoltageScaleV),
           readInt(obj, "output_file_count", p.OutputFileCount),
           readInt(obj, "data_points", p.DataPoints),
           readInt(obj, "data_start_after_trigger", p.DataStartAfterTrig),
       }) {
    if (!status) return fail(status.error());
  }
  auto define = readObject(obj, "define");
  if (!define) return fail(define.error());
  // Each "define" value must be an integer; a null value passes readInt untouched, so {"X": null}
  // stores X as 0.
  for (auto& [name, value] : define->items()) {
    std::int64_t n = 0;
    if (auto s = readInt(*define, name, n); !s) return fail(s.error());
    p.Define[name] = n;
  }
  // Always derived and never read from the file: "125-14", "sum", 16 give "125-14-sum-16".
  p.Artifact = artifactName(p.DeviceType, p.FpgaType, p.CycleCount);
  return p;
}

// "sources": an object of objects of {file, top}.
Result<nlohmann::ordered_json> decodeSources(const nlohmann::json& doc) {
  auto it = doc.find("sources");
  if (it == doc.end() || it->is_null()) return nlohmann::ordered_json();
  if (!it->is_object()) {
    return fail(fmt::format("cannot use {} value as \"sources\" of type object", it->type_name()));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [group, members] : it->items()) {
    // A null group is kept as null in the output.
    if (members.is_null()) {
      out[group] = nullptr;
      continue;
    }
    if (!members.is_object()) {
      return fail(fmt::format("cannot use {} value as sources of {}", members.type_name(), group));
    }
    nlohmann::ordered_json g = nlohmann::ordered_json::object();
    for (auto& [name, src] : members.items()) {
      // A null source is allowed and comes out with empty file and top.
      if (!src.is_object() && !src.is_null()) {
        return fail(fmt::format("cannot use {} value as source {}", src.type_name(), name));
      }
      BitstreamSource s;
      if (src.is_object()) {
        if (auto st = readString(src, "file", s.File); !st) return fail(st.error());
        if (auto st = readString(src, "top", s.Top); !st) return fail(st.error());
      }
      // Each source is normalised to exactly file and top; other keys are dropped.
      g[name] = {{"file", s.File}, {"top", s.Top}};
    }
    out[group] = std::move(g);
  }
  return out;
}

}  // namespace

std::string artifactName(const std::string& deviceType, const std::string& fpgaType,
                         std::int64_t cycleCount) {
  return fmt::format("{}-{}-{}", deviceType, fpgaType, cycleCount);
}

namespace {

// The JSON content of index.json; the schema is checked by the callers.
Result<BitstreamRegistry> decodeRegistry(std::string_view text) {
  auto doc = parseJSONObject(text);
  if (!doc) return fail(doc.error());
  BitstreamRegistry reg;
  // A missing schema_version leaves 0, which checkSchema then rejects.
  if (auto s = readInt(*doc, "schema_version", reg.SchemaVersion); !s) return fail(s.error());
  auto sources = decodeSources(*doc);
  if (!sources) return fail(sources.error());
  reg.Sources = std::move(*sources);
  // A missing or null "profiles" gives an empty list, so every lookup later fails with "no
  // bitstream profile".
  if (auto it = doc->find("profiles"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) {
      return fail(fmt::format("cannot use {} value as \"profiles\" of type list", it->type_name()));
    }
    // File order is kept, and findBitstreamProfile returns the first match, so an earlier
    // duplicate wins.
    for (auto& entry : *it) {
      auto p = decodeProfile(entry);
      if (!p) return fail(p.error());
      reg.Profiles.push_back(std::move(*p));
    }
  }
  return reg;
}

Status checkSchema(const BitstreamRegistry& reg) {
  if (reg.SchemaVersion == 2) return {};
  return fail(fmt::format("unsupported bitstream registry schema: {}", reg.SchemaVersion));
}

}  // namespace

Result<BitstreamRegistry> parseBitstreamRegistry(std::string_view text) {
  auto reg = decodeRegistry(text);
  if (!reg) return reg;
  if (auto s = checkSchema(*reg); !s) return fail(s.error());
  return reg;
}

Result<BitstreamRegistry> loadBitstreamRegistry() {
  std::string path = getBitstreamsDir() + "/index.json";
  // Read and decode errors are wrapped with this context, but a schema error is returned bare.
  std::string context = fmt::format("bitstream registry ({})", path);
  auto text = readFile(path);
  if (!text) return fail(Error::wrap(context, text.error()));
  auto reg = decodeRegistry(*text);
  if (!reg) return fail(Error::wrap(context, reg.error()));
  if (auto s = checkSchema(*reg); !s) return fail(s.error());
  return reg;
}

Result<std::string> deviceTypeForModel(const std::string& model) {
  // Only these exact strings are accepted; "125-14" maps to itself.
  if (model == "125" || model == "125-14") return std::string("125-14");
  if (model == "250" || model == "250-12") return std::string("250-12");
  // kInvalidInput separates a bad request from a file or registry failure.
  return fail(fmt::format("unknown device model: {}", model), kInvalidInput);
}

Result<BitstreamProfile> findBitstreamProfile(const BitstreamRegistry& registry,
                                              const std::string& model, const std::string& mode,
                                              std::int64_t integration) {
  auto deviceType = deviceTypeForModel(model);
  if (!deviceType) return fail(deviceType.error());
  for (const auto& p : registry.Profiles) {
    if (p.DeviceType != *deviceType || p.FpgaType != mode) continue;
    // For "raw" the integration argument is ignored and the first profile of that device and mode
    // wins; model "250", mode "sum", 16 matches device "250-12", type "sum", cycle count 16.
    if (mode == "raw" || p.CycleCount == integration) return p;
  }
  return fail(fmt::format("no bitstream profile for device={} mode={} integration={}", *deviceType,
                          mode, integration),
              kInvalidInput);
}

Result<BitstreamProfile> resolveBitstream(const std::string& model, const std::string& mode,
                                          std::int64_t integration) {
  auto reg = loadBitstreamRegistry();
  if (!reg) return fail(reg.error());
  return findBitstreamProfile(*reg, model, mode, integration);
}

std::string bitstreamProfileLabel(const BitstreamProfile& profile) {
  if (profile.FpgaType == "raw") return fmt::format("{} / raw", profile.DeviceType);
  return fmt::format("{} / sum / {}回", profile.DeviceType, profile.CycleCount);
}

nlohmann::ordered_json bitstreamProfileConfig(const BitstreamProfile& p) {
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  c["device_type"] = p.DeviceType;
  c["fpga_type"] = p.FpgaType;
  c["cycle_count"] = p.CycleCount;
  c["data_bits"] = p.DataBits;
  c["data_width_bytes"] = p.DataWidthBytes;
  c["data_mask"] = p.DataMask;
  c["sampling_freq_hz"] = p.SamplingFreqHz;
  c["adc_bits"] = p.ADCBits;
  c["voltage_scale_v"] = p.VoltageScaleV;
  c["output_file_count"] = p.OutputFileCount;
  c["data_points"] = p.DataPoints;
  c["data_start_after_trigger"] = p.DataStartAfterTrig;
  // Example: "/root/rp-fpga-project/bitstreams/125-14-sum-16.bit.bin"; Define and Artifact are not
  // part of this object.
  c["bitstream_path"] = fmt::format("{}/bitstreams/{}.bit.bin", kRemoteProjectDir, p.Artifact);
  return c;
}

nlohmann::ordered_json profileToJSON(const BitstreamProfile& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["device_type"] = p.DeviceType;
  o["fpga_type"] = p.FpgaType;
  o["cycle_count"] = p.CycleCount;
  o["data_bits"] = p.DataBits;
  o["data_width_bytes"] = p.DataWidthBytes;
  o["data_mask"] = p.DataMask;
  o["sampling_freq_hz"] = p.SamplingFreqHz;
  o["adc_bits"] = p.ADCBits;
  o["voltage_scale_v"] = p.VoltageScaleV;
  o["output_file_count"] = p.OutputFileCount;
  o["data_points"] = p.DataPoints;
  o["data_start_after_trigger"] = p.DataStartAfterTrig;
  // Define is a std::map, so its keys are written sorted, not in file order.
  if (!p.Define.empty()) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (auto& [k, v] : p.Define) d[k] = v;
    o["define"] = std::move(d);
  }
  o["artifact"] = p.Artifact;
  return o;
}

}  // namespace qv::bitstream
