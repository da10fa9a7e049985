/*
 * Turns a raw sample file into time and voltage arrays. parseBinFile reads the whole file and
 * takes the artifact from the second underscore-separated field of its base name. It loads
 * <artifact>.json from the bitstreams directory as a BitstreamConfig, and decodeBinSamples then
 * checks the widths and bit counts and fills both arrays. Times are the sample index times the
 * sample period in microseconds. Voltages are the sign-extended sample word scaled by
 * VoltageScaleV over 2^(ADCBits-1). The file is read first, so a missing sample file is reported
 * before any configuration problem.
 */
#include "data/sample_decode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "bitstream/bitstreams_dir.h"
#include "core/fs_util.h"
#include "core/go_format.h"
#include "core/paths.h"

namespace qv::data {
namespace {

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Second "_"-separated field, or nothing when the name has fewer than two fields.
std::optional<std::string_view> secondField(std::string_view name) {
  std::size_t first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(first + 1);
  // For example, "cap_250-12-sum-1024_007.bin" gives "250-12-sum-1024". "cap_x.bin" gives "x.bin",
  // since without a second "_" the rest of the name is taken.
  return rest.substr(0, rest.find('_'));
}

void fillTimes(SampleArray& times, float step) {
  // A 32-bit index converts to float in vector registers; both conversions round to nearest.
  std::size_t n = times.size();
  float* out = times.data();
  // The size_t loop below only serves counts that a 32-bit index cannot reach.
  if (n <= static_cast<std::size_t>(INT32_MAX)) {
    auto count = static_cast<std::int32_t>(n);
    for (std::int32_t i = 0; i < count; ++i) out[i] = static_cast<float>(i) * step;
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i) * step;
  }
}

void decode16(const unsigned char* in, std::size_t n, int bits, float factor, float* out) {
  if (bits > 16) {
    // The sign bit lies above the 16-bit word: every value is positive.
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t word;
      std::memcpy(&word, in + 2 * i, 2);
      // For example, with 18 data bits the word 0xFFFF gives 65535 times factor.
      out[i] = static_cast<float>(static_cast<std::int32_t>(word)) * factor;
    }
    return;
  }
  // The word is not masked to its significant bits before the sign step.
  const std::uint32_t signShift = static_cast<std::uint32_t>(bits - 1);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t word;
    std::memcpy(&word, in + 2 * i, 2);
    std::int32_t value = word;
    std::int32_t sign = (value >> signShift) & 1;
    // For example, with 12 bits the word 0x0FFF has bit 11 set, so the value becomes 4095 - 4096 =
    // -1. With 16 bits, 0xFFFF becomes 65535 - 65536 = -1.
    value -= sign << bits;
    out[i] = static_cast<float>(value) * factor;
  }
}

void decode32(const unsigned char* in, std::size_t n, int bits, float factor, float* out) {
  // Shifting the significant bits to the top and back sign-extends them: the value masked to
  // `bits` bits, minus 2^bits when its top bit is set.
  const std::uint32_t shift = static_cast<std::uint32_t>(32 - bits);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t word;
    std::memcpy(&word, in + 4 * i, 4);
    // For example, with 12 bits the shift is 20, so 0x00000FFF becomes 0xFFF00000 and then -1.
    // With 32 bits the shift is 0 and the word is taken as it is.
    auto value = static_cast<std::int32_t>(word << shift) >> shift;
    out[i] = static_cast<float>(value) * factor;
  }
}

}  // namespace

Result<std::string> getBitstreamConfigPath(std::string_view artifact) {
  std::string dir = getBitstreamsDir();
  std::string path = dir + "/" + std::string(artifact) + ".json";
  if (pathExists(path)) return path;
  return fail(fmt::format("bitstream config not found: '{}' in {}", artifact, dir),
              kBitstreamConfigNotFound);
}

Result<BitstreamConfig> bitstreamConfigForFileName(std::string_view name) {
  auto artifact = secondField(name);
  if (!artifact) return fail(std::string(kInvalidSampleFileName.name), kInvalidSampleFileName);
  auto path = getBitstreamConfigPath(*artifact);
  if (!path) return fail(path.error());
  auto text = readFile(*path);
  if (!text) return fail(Error::wrap("error reading bitstream config", text.error()));
  auto config = parseBitstreamConfig(*text);
  if (!config) return fail(Error::wrap("error parsing bitstream config", config.error()));
  return config;
}

Result<Waveform> decodeBinSamples(const BitstreamConfig& config, std::string_view bytes) {
  // A zero or negative frequency would give an infinite or negative time step.
  if (config.SamplingFreqHz <= 0) {
    return fail(fmt::format("invalid sampling_freq_hz ({}) in bitstream config",
                            formatFloatV(config.SamplingFreqHz)));
  }
  if (config.DataWidthBytes != 2 && config.DataWidthBytes != 4) {
    return fail(fmt::format("unsupported data_width_bytes: {}", config.DataWidthBytes));
  }
  if (config.DataBits < 1 || config.DataBits > 32) {
    return fail(fmt::format("unsupported data_bits: {}", config.DataBits));
  }
  if (config.ADCBits < 1 || config.ADCBits > 32) {
    return fail(fmt::format("unsupported adc_bits: {}", config.ADCBits));
  }

  const auto width = static_cast<std::size_t>(config.DataWidthBytes);
  const int bits = static_cast<int>(config.DataBits);
  // A trailing partial word is ignored: 10 bytes of 4-byte words give 2 samples.
  const std::size_t n = bytes.size() / width;
  // For example, 250 MHz gives a step of 0.004 microseconds, so sample 1000 sits at 4.0.
  const auto step = static_cast<float>((1.0 / config.SamplingFreqHz) * 1000000.0);
  // For example, VoltageScaleV 1.0 and ADCBits 14 give 1/8192 volt per count.
  const auto factor = static_cast<float>(config.VoltageScaleV /
                                         std::ldexp(1.0, static_cast<int>(config.ADCBits) - 1));

  Waveform wave;
  // SampleAllocator leaves the resized floats uninitialised. fillTimes and the decoder below write
  // every one of the n entries.
  wave.times.resize(n);
  wave.voltages.resize(n);
  fillTimes(wave.times, step);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  if (width == 2) {
    decode16(in, n, bits, factor, wave.voltages.data());
  } else {
    decode32(in, n, bits, factor, wave.voltages.data());
  }
  return wave;
}

Result<ByteBuffer> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  struct stat st {};
  std::size_t expected = 0;
  // Pipes, empty files and anything fstat cannot size start from 0 and grow as they are read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // One byte more than the size seen, so that the end is found without a second buffer; the
  // buffer grows only when the file is longer than it was at fstat.
  ByteBuffer data(expected + 1);
  std::size_t used = 0;
  for (;;) {
    // Each growth at least doubles the buffer, so a file that keeps growing costs only a
    // logarithmic number of reallocations.
    if (used == data.size()) data.resize(data.size() + std::max<std::size_t>(used, 65536));
    ssize_t got = ::read(fd, data.data() + used, data.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoError("read " + path, err));
    }
    // Zero means end of file. When the size is unchanged, this happens while the spare byte is
    // still free, so no growth occurs.
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // Only the size shrinks, to the bytes actually read.
  data.resize(used);
  return data;
}

Result<Waveform> parseBinFile(const std::string& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) return fail(bytes.error());
  auto config = bitstreamConfigForFileName(baseName(path));
  if (!config) return fail(config.error());
  return decodeBinSamples(*config, std::string_view(bytes->data(), bytes->size()));
}

}  // namespace qv::data
