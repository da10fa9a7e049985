/*
 * Checks how a BITSTREAM report line becomes a BitstreamObservation, how Summary renders an
 * observation as one line of text, and how observations go to JSON and back. Each test walks a
 * table of cases through the function under test and streams the input into the failure message,
 * so a failing row can be found.
 */
#include <gtest/gtest.h>

#include "bitstream/report_line.h"

namespace qv::bitstream {
namespace {

// The cases fix the line rules: outer blanks are trimmed, and the exact upper-case word must be
// followed by a space (a tab there is refused, but tabs between pairs are fine). A non-empty
// artifact is required, values may contain '=', and a repeated key keeps its last value, so the
// third line ends as artifact b.
TEST(BitstreamReportLine, Parsing) {
  struct Case {
    std::string line;
    // nullopt means the line is refused. Otherwise every field must match, so values the parser
    // does not accept, such as x64, +-3 or FOUND, must leave their fields at the default.
    std::optional<BitstreamObservation> want;
  } cases[] = {
      {"BITSTREAM artifact=125-14-sum-64 git=none manifest=missing",
       BitstreamObservation{.Artifact = "125-14-sum-64"}},
      {"  BITSTREAM artifact=a device_type=125-14 fpga_type=sum cycle_count=64 data_bits=14 "
       "git=abc1234 built_at=2026-01-01T00:00:00Z sha256=ff manifest=found path=/x/a.bit.bin  ",
       BitstreamObservation{.Artifact = "a",
                            .DeviceType = "125-14",
                            .FpgaType = "sum",
                            .CycleCount = 64,
                            .DataBits = 14,
                            .Git = "abc1234",
                            .BuiltAt = "2026-01-01T00:00:00Z",
                            .SHA256 = "ff",
                            .Manifest = true,
                            .Path = "/x/a.bit.bin"}},
      {"BITSTREAM artifact=a cycle_count=x64 data_bits=+-3 built_at=unknown sha256=none "
       "manifest=FOUND noise other=1 artifact=b",
       BitstreamObservation{.Artifact = "b"}},
      {"BITSTREAM\tartifact=a cycle_count=+8 path=a=b",
       std::nullopt},  // the blank after the word is required
      {"BITSTREAM  artifact=a\tcycle_count=+8 path=a=b",
       BitstreamObservation{.Artifact = "a", .CycleCount = 8, .Path = "a=b"}},
      {"BITSTREAM git=abc", std::nullopt},
      {"BITSTREAM artifact=", std::nullopt},
      {"BITSTREAMS artifact=x", std::nullopt},
      {"BITSTREAM", std::nullopt},
      {"bitstream artifact=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBitstreamReportLine(c.line), c.want) << c.line;
  }
}

// Without a manifest, only the artifact and a fixed suffix appear. With one, device and mode are
// joined by a slash even when the device is empty, and the raw case with cycle count 8 shows no
// cycle part.
TEST(BitstreamReportLine, Summaries) {
  struct Case {
    BitstreamObservation o;
    std::string want;
  } cases[] = {
      {{.Artifact = "125-14-sum-64"}, "125-14-sum-64, manifest 未配置"},
      {{.Artifact = "a",
        .DeviceType = "125-14",
        .FpgaType = "sum",
        .CycleCount = 64,
        .DataBits = 14,
        .Git = "abc",
        .BuiltAt = "t",
        .Manifest = true},
       "a, 125-14/sum/64回, data_bits=14, git=abc, built_at=t"},
      {{.Artifact = "a",
        .DeviceType = "250-12",
        .FpgaType = "raw",
        .CycleCount = 8,
        .Manifest = true},
       "a, 250-12/raw"},
      {{.Artifact = "a", .FpgaType = "sum", .Manifest = true}, "a, /sum"},
  };
  // A null pointer yields a fixed placeholder text instead of a summary.
  for (const auto& c : cases) EXPECT_EQ(Summary(&c.o), c.want);
  EXPECT_EQ(Summary(static_cast<const BitstreamObservation*>(nullptr)), "不明");
}

// Empty strings and zero numbers are left out, manifest is written even when false, and keys
// follow the field order. A number sent as a string makes observationFromJSON return nothing.
TEST(BitstreamReportLine, JSONLeavesOutEmptyFieldsAndReadsBack) {
  BitstreamObservation bare{.Artifact = "a"};
  EXPECT_EQ(observationToJSON(bare).dump(), R"({"artifact":"a","manifest":false})");
  BitstreamObservation full{.Artifact = "a",
                            .DeviceType = "125-14",
                            .FpgaType = "sum",
                            .CycleCount = 4,
                            .DataBits = 14,
                            .Git = "g",
                            .BuiltAt = "t",
                            .SHA256 = "s",
                            .Manifest = true,
                            .Path = "p"};
  auto j = observationToJSON(full);
  EXPECT_EQ(j.dump(),
            R"({"artifact":"a","device_type":"125-14","fpga_type":"sum","cycle_count":4,)"
            R"("data_bits":14,"git":"g","built_at":"t","sha256":"s","manifest":true,"path":"p"})");
  EXPECT_EQ(observationFromJSON(nlohmann::json::parse(j.dump())).value(), full);
  EXPECT_FALSE(observationFromJSON(nlohmann::json::parse(R"({"cycle_count":"4"})")));
}

}  // namespace
}  // namespace qv::bitstream
