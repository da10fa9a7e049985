#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bitstream/bitstream_config.h"
#include "core/error.h"
#include "data/sample_buffer.h"

namespace qv::data {

// No configuration file for the artifact that a sample file names.
inline constexpr ErrorKind kBitstreamConfigNotFound{"bitstream config not found"};
// A sample file name without the artifact field.
inline constexpr ErrorKind kInvalidSampleFileName{
    "invalid filename format, cannot determine bitstream ID"};

// A decoded sample file: times in microseconds and voltages in volts, one entry per sample.
struct Waveform {
  SampleArray times;
  SampleArray voltages;
};

// <bitstreams dir>/<artifact>.json when it exists, else an error of kind
// kBitstreamConfigNotFound naming the artifact and the directory.
Result<std::string> getBitstreamConfigPath(std::string_view artifact);

// The configuration of the bitstream that recorded a sample file, found from the file's base
// name (its second "_"-separated field is the artifact).
Result<BitstreamConfig> bitstreamConfigForFileName(std::string_view baseName);

// Decodes the raw little-endian sample words; all or nothing.
Result<Waveform> decodeBinSamples(const BitstreamConfig& config, std::string_view bytes);

// Reads a sample file and decodes it with the configuration its name points to. A missing
// file gives an error of kind kNotFound.
Result<Waveform> parseBinFile(const std::string& path);

// Reads a whole file into memory in one piece (one allocation when the size is stable); a
// missing file gives an error of kind kNotFound.
Result<ByteBuffer> readWholeFile(const std::string& path);

}  // namespace qv::data
