#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::bitstream {

// The bitstream that the device program reported loading ("BITSTREAM key=value ..." log line).
struct BitstreamObservation {
  std::string Artifact{};
  std::string DeviceType{};
  std::string FpgaType{};
  std::int64_t CycleCount = 0;
  std::int64_t DataBits = 0;
  std::string Git{};
  std::string BuiltAt{};
  std::string SHA256{};
  bool Manifest = false;
  std::string Path{};

  bool operator==(const BitstreamObservation&) const = default;
};

// The report of one log line, or nothing when the line is no report.
std::optional<BitstreamObservation> parseBitstreamReportLine(std::string_view line);

// One line for the observation log, "不明" without report.
std::string Summary(const BitstreamObservation* observation);

// "artifact" and "manifest" always; the rest only when non-empty or non-zero.
nlohmann::ordered_json observationToJSON(const BitstreamObservation& observation);
// Reads the record back (session state files); missing keys stay empty.
Result<BitstreamObservation> observationFromJSON(const nlohmann::json& value);

}  // namespace qv::bitstream
