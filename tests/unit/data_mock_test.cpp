/*
 * Tests the mock data generator: the synthetic signal, its binary, CSV and plot encodings, and the
 * session directory that createMockSession writes them into. It also tests the HTTP handler that
 * triggers that directory's creation. Files written to disk are compared with the encoders run
 * again on a fresh mockSignal, so the signal must come out the same on every call. The session
 * tests use DataDirTest's temporary data directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text.h"
#include "data/mock_data.h"
#include "data_test_support.h"

namespace qv::data {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;

TEST(MockData, SignalAndFiles) {
  MockSignal s = mockSignal();
  // 2048 samples spaced 0.004 apart, starting at time 0 and 0 V.
  ASSERT_EQ(s.times.size(), 2048u);
  EXPECT_EQ(s.voltages[0], 0.0);
  EXPECT_DOUBLE_EQ(s.times[2047], 2047 * 0.004);
  // Outside every burst only the noise remains, at most 0.015 V.
  EXPECT_LE(std::abs(s.voltages[25]), 0.015);  // t = 0.1
  // Samples 50 to 175 cover the first burst, whose peak must stand well clear of the noise.
  double firstBurstPeak = 0;
  for (std::size_t i = 50; i <= 175; ++i)
    firstBurstPeak = std::max(firstBurstPeak, std::abs(s.voltages[i]));
  EXPECT_GT(firstBurstPeak, 0.7);  // 0.85 V at most

  std::string bin = mockSampleFile(s);
  // One 32-bit word per sample, 2048 × 4 = 8192 bytes. Each word is the voltage times 8192,
  // truncated toward zero.
  ASSERT_EQ(bin.size(), 8192u);
  for (std::size_t i : {0u, 112u, 500u, 2047u}) {
    std::int32_t word;
    std::memcpy(&word, bin.data() + 4 * i, 4);
    EXPECT_EQ(word, static_cast<std::int32_t>(s.voltages[i] * 8192)) << i;
  }

  std::string csv = mockCSV(s);
  auto lines = splitString(csv, '\n');
  ASSERT_EQ(lines.size(), 2050u);  // 2049 lines and the empty piece after the last line feed
  EXPECT_EQ(lines[0], "Time(us),Channel A(V)");
  // Five decimals in the mock CSV, against the six of writeWaveformCSV.
  EXPECT_EQ(lines[1], "0.00000,0.00000");
  // The last data row: 2047 × 0.004 = 8.188.
  EXPECT_TRUE(lines[2048].starts_with("8.18800,")) << lines[2048];
  EXPECT_EQ(lines[2049], "");
}

TEST(MockData, PlotAtAFixedScaleWithATranslucentRow) {
  MockSignal s = mockSignal();
  RgbaImage image = mockPlot(s);
  // Sample 0 (0 V) at x = 0 on row 140, the translucent row below it.
  Rgba line = image.at(0, 140), under = image.at(0, 141);
  EXPECT_EQ((std::array{line.r, line.g, line.b, line.a}),
            (std::array<std::uint8_t, 4>{88, 166, 255, 255}));
  EXPECT_EQ((std::array{under.r, under.g, under.b, under.a}),
            (std::array<std::uint8_t, 4>{88, 166, 255, 120}));
  // Nothing is scaled up: the largest burst (0.85 V) stays below 120 pixels from the centre.
  for (int x = 0; x < 800; ++x) {
    // A green channel of 166 would mean the line or its translucent row reached rows 0 to 34.
    for (int y = 0; y < 35; ++y) ASSERT_NE(image.at(x, y).g, 166) << x << "," << y;
  }
}

class MockSessionFiles : public DataDirTest {};

// The directory is named after the timestamp's second, so calls 42 ms and 987 ms into the same
// second share it. The file names carry milliseconds, so the files differ.
TEST_F(MockSessionFiles, SameSecondSharesTheDirectory) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  // mktime reads tm as local time, so the names expected below are in local time too.
  auto second = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  auto a = createMockSession(dataDir, second + std::chrono::milliseconds(42));
  auto b = createMockSession(dataDir, second + std::chrono::milliseconds(987));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->session, "20240506-070809");
  EXPECT_EQ(b->session, a->session);
  EXPECT_EQ(a->files, (std::vector<std::string>{"20240506070809042_250-12-sum-1024_000.bin",
                                                "20240506070809042_250-12-sum-1024_000.csv",
                                                "20240506070809042_250-12-sum-1024_000.png"}));
  EXPECT_EQ(b->files[0], "20240506070809987_250-12-sum-1024_000.bin");
  std::string dir = dataDir + "/" + a->session;
  EXPECT_EQ(fs::file_size(dir + "/" + a->files[0]), 8192u);
  EXPECT_EQ(readAll(dir + "/" + a->files[1]), mockCSV(mockSignal()));
  EXPECT_GT(fs::file_size(dir + "/" + a->files[2]), 0u);
  // The session directory is expected with mode 0755.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

// POST creates a session and replies with JSON that begins with the files list and ends with
// success; GET is refused with 405.
TEST_F(MockSessionFiles, Handler) {
  http::ResponseRecorder w;
  auto req = http::makeRequest("POST", "/api/data/mock");
  createMockDataHandler(req, w);
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  auto reply = nlohmann::json::parse(w.body);
  EXPECT_TRUE(w.body.starts_with(R"({"files":[")")) << w.body;
  EXPECT_TRUE(w.body.ends_with("\"success\":true}\n")) << w.body;
  // The third listed file exists under the session directory the reply names.
  EXPECT_TRUE(fs::exists(dataDir + "/" + reply["session"].get<std::string>() + "/" +
                         reply["files"][2].get<std::string>()));

  http::ResponseRecorder get;
  auto getReq = http::makeRequest("GET", "/api/data/mock");
  createMockDataHandler(getReq, get);
  EXPECT_EQ(get.code, 405);

  // A data directory that cannot hold the session.
  writeFile(root + "/blocked", "a file where the data directory should be");
  // A plain file in place of the data directory makes the session directory impossible to create.
  auto failed = createMockSession(root + "/blocked", std::chrono::system_clock::now());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("Failed to create session dir: "))
      << failed.error().message();
}

}  // namespace
}  // namespace qv::data
