/*
 * Checks that raw sample files decode into time and voltage arrays, and that a sample file's name
 * leads to the right bitstream configuration. Word lists are packed into little-endian byte
 * strings and passed to decodeBinSamples with hand-built configs. Expected voltages are compared
 * bit for bit with a float32 product, and times with fixed bit patterns. The lookup tests write
 * JSON configs into DataDirTest's temporary data directory and then resolve file names against it.
 * parseBinFile is checked as the step that joins lookup and decoding.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "data/sample_decode.h"
#include "data_test_support.h"

namespace qv::data {
namespace {

using testing::DataDirTest;

// Packs each 32-bit word low byte first, so 0x00002000 becomes the bytes 00 20 00 00, the layout
// the decoder is expected to read.
std::string words32(std::initializer_list<std::uint32_t> words) {
  std::string out;
  for (std::uint32_t w : words) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(w >> (8 * k)));
  }
  return out;
}

// Same low-byte-first packing for 16-bit words: 0x1FFF gives FF and then 1F.
std::string words16(std::initializer_list<std::uint16_t> words) {
  std::string out;
  for (std::uint16_t w : words) {
    out.push_back(static_cast<char>(w & 0xFF));
    out.push_back(static_cast<char>(w >> 8));
  }
  return out;
}

// Sets only the five fields the decode tests vary; any other field keeps its default.
BitstreamConfig config(double freq, int width, int bits, int adc, double scale) {
  BitstreamConfig c;
  c.SamplingFreqHz = freq;
  c.DataWidthBytes = width;
  c.DataBits = bits;
  c.ADCBits = adc;
  c.VoltageScaleV = scale;
  return c;
}

// Each case states the raw integer the decoder should derive. For the unmasked 16-bit case, 0xFFFF
// with 14 data bits has bit 13 set, so 16384 is subtracted from the whole word, giving 49151
// rather than -1. With 20 data bits in 16-bit words the sign bit lies outside the word, so 0xFFFF
// stays 65535.
TEST(DecodeBinSamples, RawValuesAndVoltages) {
  struct Case {
    const char* what;
    BitstreamConfig cfg;
    std::string bytes;
    std::vector<std::int64_t> raw;  // expected raw value per sample
    // Volts per raw unit. The expected value is multiplied in float32, so it rounds exactly as the
    // decoder's result must.
    float factor;
  } cases[] = {
      {"32-bit, 16 significant: all ones is -1",
       config(125e6, 4, 16, 14, 1.0),
       words32({0x0000FFFF, 0x00002000, 0x00007FFF, 0x00008000}),
       {-1, 8192, 32767, -32768},
       1.0f / 8192},
      {"32-bit words are masked to their significant bits",
       config(125e6, 4, 12, 14, 1.0),
       words32({0xABCD0FFF, 0xFFFFF7FF, 0x12345000}),
       {-1, 2047, 0},
       1.0f / 8192},
      {"32 significant bits read as two's complement",
       config(125e6, 4, 32, 14, 1.0),
       words32({0xFFFFFFFF, 0x80000000, 0x7FFFFFFF}),
       {-1, -2147483648LL, 2147483647},
       1.0f / 8192},
      {"16-bit words are not masked before the sign step",
       config(125e6, 2, 14, 14, 1.0),
       words16({0x3FFF, 0x1FFF, 0xFFFF, 0x2000}),
       {-1, 8191, 65535 - 16384, -8192},
       1.0f / 8192},
      {"16-bit words with the sign bit above the word",
       config(125e6, 2, 20, 12, 0.7),
       words16({0xFFFF, 0x8000}),
       {65535, 32768},
       std::bit_cast<float>(0x39b33333u)},
      {"16-bit words, 16 significant bits",
       config(125e6, 2, 16, 16, 20.0),
       words16({0xFFFF, 0x8000, 0x7FFF}),
       {-1, -32768, 32767},
       std::bit_cast<float>(0x3a200000u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto wave = decodeBinSamples(c.cfg, c.bytes);
    ASSERT_TRUE(wave.has_value()) << wave.error().message();
    ASSERT_EQ(wave->voltages.size(), c.raw.size());
    for (std::size_t i = 0; i < c.raw.size(); ++i) {
      float expected = static_cast<float>(c.raw[i]) * c.factor;  // a float32 product
      // Bit patterns are compared instead of values, so a one-ulp difference or 0.0 against -0.0
      // fails.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(wave->voltages[i]),
                std::bit_cast<std::uint32_t>(expected))
          << "sample " << i;
    }
  }
}

// The first table case as plain numbers: 0xFFFF read as 16 signed bits is -1, giving -1/8192 V,
// and 0x2000 = 8192 gives exactly 1 V.
TEST(DecodeBinSamples, WorkedExampleVoltages) {
  auto wave = decodeBinSamples(config(125e6, 4, 16, 14, 1.0), words32({0x0000FFFF, 0x00002000}));
  ASSERT_TRUE(wave.has_value());
  EXPECT_EQ(wave->voltages[0], -1.0f / 8192);
  EXPECT_EQ(wave->voltages[1], 1.0f);
}

// The time of sample i must equal i times a step, where the step is computed in double, rounded to
// float once, and the multiplication is done in float32. The bit patterns catch any one-ulp drift.
TEST(DecodeBinSamples, TimeStepIsRoundedFromDoubleAndMultipliedInFloat) {
  // Expected bit patterns computed independently with numpy float32 arithmetic.
  struct Case {
    double freq;
    std::size_t index;
    std::uint32_t bits;
  } cases[] = {
      {125e6, 1, 0x3c03126f},     {125e6, 1000, 0x41000000},  // 0.008 µs; sample 1000 at 8 µs
      {125e6, 12345, 0x42c5851f}, {122.88e6, 12345, 0x42c8ed7f},
      {7.0, 1, 0x480b8249},  // a step computed in float would end in ...824a
      {3.0, 12345, 0x4f7545eb},
  };
  for (const Case& c : cases) {
    // Zero-filled two-byte samples, index+1 of them, just enough for times[index] to exist; the
    // voltages do not matter here.
    std::string bytes((c.index + 1) * 2, '\0');
    auto wave = decodeBinSamples(config(c.freq, 2, 14, 14, 1.0), bytes);
    ASSERT_TRUE(wave.has_value());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(wave->times[c.index]), c.bits)
        << c.freq << " Hz, sample " << c.index;
    // Sample 0 starts at exactly zero for every frequency.
    EXPECT_EQ(wave->times[0], 0.0f);
  }
}

// Ten bytes at four bytes per sample give two samples, and the two leftover bytes are dropped
// rather than rejected. Empty input yields empty arrays, not an error.
TEST(DecodeBinSamples, LengthsAndLeftoverBytes) {
  auto tenBytes = decodeBinSamples(config(1e6, 4, 16, 14, 1.0), std::string(10, '\x01'));
  ASSERT_TRUE(tenBytes.has_value());
  EXPECT_EQ(tenBytes->times.size(), 2u);
  EXPECT_EQ(tenBytes->voltages.size(), 2u);

  auto empty = decodeBinSamples(config(1e6, 2, 16, 14, 1.0), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->times.empty());
  EXPECT_TRUE(empty->voltages.empty());
}

// The checks run in a fixed order, so the first bad field decides the message. config(0, 3, 0, 0,
// 1) has four bad fields but reports only the frequency. Widths 3 and 0 are reported before
// data_bits, and 0 and 33 are rejected for both data_bits and adc_bits.
TEST(DecodeBinSamples, ConfigurationChecksInOrder) {
  struct Case {
    BitstreamConfig cfg;
    std::string message;
  } cases[] = {
      {config(0, 3, 0, 0, 1), "invalid sampling_freq_hz (0) in bitstream config"},
      {config(-2.5, 4, 16, 14, 1), "invalid sampling_freq_hz (-2.5) in bitstream config"},
      {config(1e6, 3, 0, 0, 1), "unsupported data_width_bytes: 3"},
      {config(1e6, 0, 16, 14, 1), "unsupported data_width_bytes: 0"},
      {config(1e6, 4, 0, 0, 1), "unsupported data_bits: 0"},
      {config(1e6, 4, 33, 14, 1), "unsupported data_bits: 33"},
      {config(1e6, 4, 16, 0, 1), "unsupported adc_bits: 0"},
      {config(1e6, 2, 16, 33, 1), "unsupported adc_bits: 33"},
  };
  for (const Case& c : cases) {
    // The bytes are valid, so any failure can only come from the config.
    auto wave = decodeBinSamples(c.cfg, words32({1, 2}));
    ASSERT_FALSE(wave.has_value()) << c.message;
    EXPECT_EQ(wave.error().message(), c.message);
  }
}

class BitstreamConfigLookup : public DataDirTest {};

// The configuration name is the second underscore-separated field of the file name, here
// 250-12-sum-1024. An unknown key such as extra does not stop the load.
TEST_F(BitstreamConfigLookup, FileNameNamesTheConfiguration) {
  writeConfig("250-12-sum-1024",
              R"({"device_type":"250-12","sampling_freq_hz":250000000,"data_width_bytes":4,)"
              R"("data_bits":16,"adc_bits":12,"voltage_scale_v":1.0,"extra":[1,2]})");
  auto cfg = bitstreamConfigForFileName("20240101120000123_250-12-sum-1024_000.bin");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->DeviceType, "250-12");
  EXPECT_EQ(cfg->SamplingFreqHz, 250e6);
  EXPECT_EQ(cfg->DataWidthBytes, 4);
  EXPECT_EQ(cfg->DataBits, 16);
  EXPECT_EQ(cfg->ADCBits, 12);
  EXPECT_EQ(cfg->VoltageScaleV, 1.0);
}

// Covers each failure kind: a name with no second field, a config file that does not exist
// (kBitstreamConfigNotFound, which is not kNotFound), malformed JSON, and a fractional data_bits.
// A JSON null does not fail; it leaves its field at zero.
TEST_F(BitstreamConfigLookup, Errors) {
  writeConfig("bad", "{not json");
  writeConfig("fraction", R"({"data_bits": 2.5})");
  writeConfig("nulls", R"({"data_bits": null, "sampling_freq_hz": 5})");

  auto badName = bitstreamConfigForFileName("data.bin");
  ASSERT_FALSE(badName.has_value());
  EXPECT_TRUE(badName.error().is(kInvalidSampleFileName));
  EXPECT_EQ(badName.error().message(), "invalid filename format, cannot determine bitstream ID");

  auto missing = bitstreamConfigForFileName("x_A1_000.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kBitstreamConfigNotFound));
  EXPECT_FALSE(missing.error().is(kNotFound));
  EXPECT_EQ(missing.error().message(),
            "bitstream config not found: 'A1' in " + dataDir + "/bitstreams");

  auto unparsable = bitstreamConfigForFileName("x_bad_000.bin");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().message().starts_with("error parsing bitstream config: "));

  // A name with only two fields and no extension still yields its second field as the config name.
  auto fraction = bitstreamConfigForFileName("x_fraction");
  ASSERT_FALSE(fraction.has_value());
  EXPECT_TRUE(fraction.error().message().starts_with("error parsing bitstream config: "));

  auto nulls = bitstreamConfigForFileName("x_nulls_1.bin");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->DataBits, 0);
  EXPECT_EQ(nulls->SamplingFreqHz, 5);
}

// parseBinFile takes the config from the sample file's name and decodes the same two words as the
// worked example. A sample file that does not exist reports kNotFound.
TEST_F(BitstreamConfigLookup, ParseBinFile) {
  writeConfig("A1", R"({"sampling_freq_hz":125e6,"data_width_bytes":4,"data_bits":16,)"
                    R"("adc_bits":14,"voltage_scale_v":1.0})");
  writeFile(dataDir + "/s/x_A1_000.bin", words32({0x0000FFFF, 0x00002000}));
  auto wave = parseBinFile(dataDir + "/s/x_A1_000.bin");
  ASSERT_TRUE(wave.has_value()) << wave.error().message();
  // Copying into a std::vector lets the whole sequence compare at once, whatever container
  // voltages is.
  EXPECT_EQ(std::vector<float>(wave->voltages.begin(), wave->voltages.end()),
            (std::vector<float>{-1.0f / 8192, 1.0f}));

  auto missing = parseBinFile(dataDir + "/s/y_A1_000.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kNotFound));
}

}  // namespace
}  // namespace qv::data
