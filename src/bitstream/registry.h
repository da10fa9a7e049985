#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bitstream/bitstreams_dir.h"
#include "core/error.h"

// The bitstream registry: which FPGA bitstream (artifact) serves a board model, acquisition
// mode and integration count, and the data-format facts of each.
namespace qv::bitstream {

// Where the device program lives on a board; bitstreams sit in its "bitstreams" directory.
inline constexpr std::string_view kRemoteProjectDir = "/root/rp-fpga-project";

struct BitstreamSource {
  std::string File;
  std::string Top;
};

struct BitstreamProfile {
  std::string DeviceType{};
  std::string FpgaType{};
  std::int64_t CycleCount = 0;
  std::int64_t DataBits = 0;
  std::int64_t DataWidthBytes = 0;
  std::string DataMask{};
  double SamplingFreqHz = 0;
  std::int64_t ADCBits = 0;
  double VoltageScaleV = 0;
  std::int64_t OutputFileCount = 0;
  std::int64_t DataPoints = 0;
  std::int64_t DataStartAfterTrig = 0;
  std::map<std::string, std::int64_t> Define{};
  // Always device type, FPGA type and cycle count joined by "-" once loaded.
  std::string Artifact{};
};

struct BitstreamRegistry {
  std::int64_t SchemaVersion = 0;
  // Not interpreted; shown by the profile listing. Null when the file has none.
  nlohmann::ordered_json Sources;
  std::vector<BitstreamProfile> Profiles;
};

std::string artifactName(const std::string& deviceType, const std::string& fpgaType,
                         std::int64_t cycleCount);

// index.json of the bitstreams directory, read afresh on every call.
Result<BitstreamRegistry> loadBitstreamRegistry();
// The registry from its JSON text (the artifact names set as always).
Result<BitstreamRegistry> parseBitstreamRegistry(std::string_view text);

// "125"/"125-14" → "125-14", "250"/"250-12" → "250-12"; anything else is an error.
Result<std::string> deviceTypeForModel(const std::string& model);

// The first profile of a freshly loaded registry for the model, mode and integration count
// (not compared for "raw").
Result<BitstreamProfile> resolveBitstream(const std::string& model, const std::string& mode,
                                          std::int64_t integration);
// Picks from an already loaded registry, with the same rules and messages.
Result<BitstreamProfile> findBitstreamProfile(const BitstreamRegistry& registry,
                                              const std::string& model, const std::string& mode,
                                              std::int64_t integration);

// "125-14 / raw" or "125-14 / sum / 16回".
std::string bitstreamProfileLabel(const BitstreamProfile& profile);
// The configuration object that stands in for a missing per-artifact ".json" file.
nlohmann::ordered_json bitstreamProfileConfig(const BitstreamProfile& profile);

// The profile as the registry writes it ("define" left out when empty).
nlohmann::ordered_json profileToJSON(const BitstreamProfile& profile);

}  // namespace qv::bitstream
