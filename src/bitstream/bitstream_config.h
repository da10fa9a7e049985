#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace qv {

// The part of a bitstream's per-artifact configuration object that the sample decoder reads.
// Keys that are missing (or null) stay zero.
struct BitstreamConfig {
  std::string DeviceType;           // "device_type"
  double SamplingFreqHz = 0;        // "sampling_freq_hz"
  std::int64_t DataWidthBytes = 0;  // "data_width_bytes"
  std::int64_t DataBits = 0;        // "data_bits"
  std::int64_t ADCBits = 0;         // "adc_bits"
  double VoltageScaleV = 0;         // "voltage_scale_v"
};

// Reads a configuration object; other keys are ignored. A value of the wrong JSON type (a
// fraction for an integer key, a text for a number) is an error.
Result<BitstreamConfig> parseBitstreamConfig(std::string_view text);

}  // namespace qv
