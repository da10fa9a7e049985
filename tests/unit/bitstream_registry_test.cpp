/*
 * Tests the bitstream registry read from index.json in the bitstreams directory. It covers loading
 * and load errors, and resolving a device model, mode and integration count to one profile. It
 * also covers the config built from a profile, how the directory is chosen, and the order of
 * sources for the download base URL. Each RegistryTest writes its own index.json into the
 * fixture's scratch tree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bitstream/base_url.h"
#include "bitstream/registry.h"
#include "bitstream_fixture.h"
#include "core/app_config.h"
#include "core/build_info.h"

namespace qv::bitstream {
namespace {

class RegistryTest : public BitstreamDirTest {};

// Artifact is built as device-type-count from the profile fields, ignoring the file's artifact
// values. For example, 125-14, sum and 64 give 125-14-sum-64.
TEST_F(RegistryTest, ArtifactNamesComeFromTheProfileFields) {
  put("index.json", kRegistry);
  auto reg = loadBitstreamRegistry();
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_EQ(reg->Profiles.size(), 9u);
  EXPECT_EQ(reg->Profiles[0].Artifact, "125-14-sum-1");
  EXPECT_EQ(reg->Profiles[3].Artifact, "125-14-sum-64");
  EXPECT_EQ(reg->Profiles[8].Artifact, "250-12-raw-0");
  EXPECT_EQ(reg->Profiles[3].Define.at("CYCLES"), 64);
  EXPECT_EQ(reg->Sources["125-14"]["sum"]["file"], "top_sum.v");
}

// Messages are checked by prefix. Open, parse and type failures name the registry path. A schema
// other than 2 is reported without it, and a missing schema_version counts as 0.
TEST_F(RegistryTest, LoadFailures) {
  std::string path = dir() + "/index.json";
  struct Case {
    const char* content;  // nullptr: no file
    std::string message;
  } cases[] = {
      {nullptr, "bitstream registry (" + path + "): open " + path + ": no such file or directory"},
      {R"({"schema_version": 1, "profiles": []})", "unsupported bitstream registry schema: 1"},
      {R"({"profiles": []})", "unsupported bitstream registry schema: 0"},
      {"{", "bitstream registry (" + path + "): parse error"},
      {R"({"schema_version": 2, "profiles": [{"cycle_count": "64"}]})",
       "bitstream registry (" + path + "): cannot use string value as \"cycle_count\""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) put("index.json", c.content);
    auto reg = loadBitstreamRegistry();
    ASSERT_FALSE(reg) << (c.content ? c.content : "(none)");
    EXPECT_TRUE(reg.error().message().starts_with(c.message)) << reg.error().message();
  }
}

// Short models expand, 125 to 125-14 and 250 to 250-12. A raw lookup ignores the count and takes
// the device's first raw profile, so 999 finds 125-14-raw-7. sum needs an exact count, and among
// duplicates the first in file order wins, so count 16 gets data_bits 1. Mode matching is
// case-sensitive.
TEST_F(RegistryTest, Resolution) {
  put("index.json", kRegistry);
  struct Case {
    std::string model, mode;
    std::int64_t integration;
    std::string artifact;  // empty: error expected
    std::string error;
    std::int64_t dataBits = -1;
  } cases[] = {
      {"125", "sum", 64, "125-14-sum-64", ""},
      {"125-14", "sum", 1, "125-14-sum-1", ""},
      {"125", "raw", 999, "125-14-raw-7", ""},  // first raw profile, whatever its count
      {"250-12", "raw", 0, "250-12-raw-0", ""},
      {"250", "raw", 5, "250-12-raw-0", ""},
      {"125-14", "sum", 16, "125-14-sum-16", "", 1},  // the earlier duplicate wins
      {"125-14", "sum", 3, "", "no bitstream profile for device=125-14 mode=sum integration=3"},
      {"250", "sum", 64, "", "no bitstream profile for device=250-12 mode=sum integration=64"},
      {"125", "SUM", 64, "", "no bitstream profile for device=125-14 mode=SUM integration=64"},
      {"122-16", "raw", 0, "", "unknown device model: 122-16"},
      {"", "sum", 64, "", "unknown device model: "},
  };
  for (const auto& c : cases) {
    auto p = resolveBitstream(c.model, c.mode, c.integration);
    if (c.artifact.empty()) {
      ASSERT_FALSE(p) << c.model << " " << c.mode;
      EXPECT_EQ(p.error().message(), c.error);
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->Artifact, c.artifact);
      if (c.dataBits >= 0) {
        EXPECT_EQ(p->DataBits, c.dataBits);
      }
    }
  }
}

// With no index.json the registry error is reported even though the model is unknown too.
TEST_F(RegistryTest, UnreadableRegistryIsReportedBeforeTheModel) {
  auto p = resolveBitstream("122-16", "sum", 1);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("bitstream registry (")) << p.error().message();
}

// Nothing is cached; replacing the file changes the very next lookup.
TEST_F(RegistryTest, RegistryIsReadAgainOnEveryLookup) {
  put("index.json", kRegistry);
  ASSERT_TRUE(resolveBitstream("125", "sum", 64));
  put("index.json", R"({"schema_version": 2, "profiles": []})");
  EXPECT_FALSE(resolveBitstream("125", "sum", 64));
}

// Raw labels omit the count. Short and full forms of both devices map to the full type, while
// 125-12 is rejected.
TEST(BitstreamProfiles, LabelsAndDeviceTypes) {
  BitstreamProfile raw{.DeviceType = "250-12", .FpgaType = "raw"};
  BitstreamProfile sum{.DeviceType = "125-14", .FpgaType = "sum", .CycleCount = 16};
  EXPECT_EQ(bitstreamProfileLabel(raw), "250-12 / raw");
  EXPECT_EQ(bitstreamProfileLabel(sum), "125-14 / sum / 16回");
  for (auto [model, type] : {std::pair{"125", "125-14"},
                             {"125-14", "125-14"},
                             {"250", "250-12"},
                             {"250-12", "250-12"}}) {
    EXPECT_EQ(deviceTypeForModel(model).value(), type);
  }
  EXPECT_FALSE(deviceTypeForModel("125-12"));
}

// The config has thirteen keys in fixed order, the profile's fields plus a device-side
// bitstream_path built from the artifact name. sampling_freq_hz is emitted as a floating value.
// define appears in profileToJSON only when the profile has one.
TEST_F(RegistryTest, ConfigFallbackHasThirteenKeys) {
  put("index.json", kRegistry);
  auto p = resolveBitstream("125", "sum", 64).value();
  auto config = bitstreamProfileConfig(p);
  EXPECT_EQ(config.dump(),
            R"({"device_type":"125-14","fpga_type":"sum","cycle_count":64,"data_bits":14,)"
            R"("data_width_bytes":4,"data_mask":"0x3fff","sampling_freq_hz":125000000.0,)"
            R"("adc_bits":14,"voltage_scale_v":1.0,"output_file_count":2,"data_points":16384,)"
            R"("data_start_after_trigger":8,)"
            R"("bitstream_path":"/root/rp-fpga-project/bitstreams/125-14-sum-64.bit.bin"})");
  EXPECT_EQ(profileToJSON(p)["define"]["CYCLES"], 64);
  EXPECT_FALSE(profileToJSON(resolveBitstream("250", "raw", 0).value()).contains("define"));
}

// The directory is chosen in order: redpitaya/bitstreams under the working directory, then
// ../redpitaya/bitstreams, then bitstreams under QUELVANE_DATA_DIR. The last is created when it is
// the one chosen.
TEST_F(RegistryTest, DirectoryRule) {
  namespace fs = std::filesystem;
  EXPECT_EQ(getBitstreamsDir(), "redpitaya/bitstreams");
  fs::remove_all("redpitaya");
  fs::create_directories("../redpitaya/bitstreams");
  EXPECT_EQ(getBitstreamsDir(), "../redpitaya/bitstreams");
  fs::remove_all("../redpitaya");
  std::string fallback = (root_ / "data/bitstreams").string();
  EXPECT_EQ(getBitstreamsDir(), fallback);
  EXPECT_TRUE(fs::is_directory(fallback));
}

// The app setting beats BITSTREAM_BASE_URL, which beats the build default, or the built-in URL
// when that default is empty. Trailing slashes, even doubled, are removed.
TEST(BitstreamBaseURL, OrderOfPrecedence) {
  struct Case {
    std::string setting, env, want;
  } cases[] = {
      {"http://setting.example/b//", "http://env.example/b", "http://setting.example/b"},
      {"", "http://env.example/b/", "http://env.example/b"},
      {"", "",
       std::string(kDefaultBitstreamURL.empty() ? kBuiltinBitstreamURL : kDefaultBitstreamURL)},
  };
  for (const auto& c : cases) {
    updateAppSettings([&](AppSettings& s) { s.bitstreamBaseURL = c.setting; });
    if (c.env.empty()) {
      ::unsetenv("BITSTREAM_BASE_URL");
    } else {
      ::setenv("BITSTREAM_BASE_URL", c.env.c_str(), 1);
    }
    EXPECT_EQ(getBitstreamBaseURL(), c.want) << c.setting << " / " << c.env;
  }
  ::unsetenv("BITSTREAM_BASE_URL");
  // Restores default settings so later tests see no base-URL override.
  resetAppSettings();
}

}  // namespace
}  // namespace qv::bitstream
