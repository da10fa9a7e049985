/*
 * Tests the float-to-text routines and the CSV and PNG waveform writers. writeFixed6 must match
 * printf's %.6f byte for byte over a large random sample, and writeShortestFloat must read back
 * through std::from_chars to the same bits. The CSV and PNG tests write into DataDirTest's
 * temporary directory. They check both the content and that no other file remains, including after
 * a forced write failure. drawWaveform and the PNG written by renderWaveformPNG are each compared
 * pixel for pixel with referencePlot, which draws a line between every pair of samples.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/float_text.h"
#include "data/waveform_csv.h"
#include "data/waveform_png.h"
#include "data_test_support.h"

namespace qv::data {
namespace {

using testing::DataDirTest;
namespace fs = std::filesystem;

std::string fixed6(float v) {
  char buf[kMaxNumberChars];
  return std::string(buf, writeFixed6(buf, v));
}

std::string shortest(float v) {
  char buf[kMaxNumberChars];
  return std::string(buf, writeShortestFloat(buf, v));
}

// Reference output: the float widened to double is exact, so %.6f of it is the text writeFixed6
// must reproduce. 512 bytes holds the widest case, about 3e38, with 39 integer digits plus the
// decimals.
std::string printfFixed6(float v) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(v));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Hand-picked values cover signed zeros, exact ties at the sixth decimal, values around half a
// millionth, subnormals and the float extremes. Random bit patterns, plausible voltages and
// multiples of 0.008 then widen the search. Every mismatch is counted, but only the first nine are
// printed.
TEST(FloatText, FixedSixMatchesPrintfExactly) {
  std::vector<float> values = {0.0f,        -0.0f,       0.5f,   -0.25f,        8.0f,   1.0f / 128,
                               3.0f / 128,  5e-7f,       -5e-7f, 4.9999997e-7f, 1e-30f, 123456.7f,
                               16777216.0f, 1e10f,       3e38f,  -3e38f,        1e-45f, 0.0000005f,
                               0.0078125f,  -0.0078125f, 2.5e-6f};
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(v)) values.push_back(v);
  }
  std::uniform_real_distribution<float> plausible(-2000.0f, 2000.0f);
  for (int i = 0; i < 200000; ++i) values.push_back(plausible(rng));
  for (int i = 0; i < 100000; ++i) values.push_back(static_cast<float>(i) * 0.008f);
  int mismatches = 0;
  for (float v : values) {
    if (fixed6(v) != printfFixed6(v) && ++mismatches < 10) {
      ADD_FAILURE() << std::hexfloat << v << ": " << fixed6(v) << " vs " << printfFixed6(v);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(FloatText, FixedSixSpecialValues) {
  EXPECT_EQ(fixed6(1.0f / 128), "0.007812");  // an exact tie rounds to even
  EXPECT_EQ(fixed6(-0.0f), "-0.000000");
  // A tiny negative value rounds to zero but keeps its minus sign, as printf does.
  EXPECT_EQ(fixed6(-1e-9f), "-0.000000");
  // Non-finite values take these fixed spellings instead of printf's lowercase nan and inf.
  EXPECT_EQ(fixed6(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(fixed6(std::numeric_limits<float>::infinity()), "+Inf");
  EXPECT_EQ(fixed6(-std::numeric_limits<float>::infinity()), "-Inf");
}

// The shortest text must be the fewest digits that read back to the same float, with no trailing
// zeros. The random loop checks the round trip for every finite bit pattern it draws.
TEST(FloatText, ShortestFormReadsBackToTheSameFloat) {
  EXPECT_EQ(shortest(0.008f), "0.008");
  EXPECT_EQ(shortest(-1.0f), "-1");
  EXPECT_EQ(shortest(8.0f), "8");
  EXPECT_EQ(shortest(-1.0f / 8192), "-0.00012207031");
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    std::string text = shortest(v);
    float back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(end, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << text;
  }
}

class WaveformFiles : public DataDirTest {
 protected:
  // Returns the sorted file names of a directory, used to show that a writer left exactly the
  // expected files and nothing else.
  std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WaveformFiles, CSVOfTheExample) {
  std::string path = dataDir + "/w.csv";
  std::vector<float> times = {0.0f, 8.0f}, volts = {0.5f, -0.25f};
  // A header line, then each time and voltage pair in %.6f separated by a comma, each row ending
  // with a newline; afterwards the directory holds only w.csv.
  ASSERT_TRUE(writeWaveformCSV(path, times, volts).has_value());
  EXPECT_EQ(readAll(path), "Time(us),Voltage(V)\n0.000000,0.500000\n8.000000,-0.250000\n");
  EXPECT_EQ(dirEntries(dataDir), std::vector<std::string>{"w.csv"});
}

// Builds the expected text with snprintf row by row, so any lost or repeated chunk in a large
// output shows as a difference.
TEST_F(WaveformFiles, CSVLargerThanItsBuffersIsComplete) {
  std::vector<float> times(100000), volts(100000);  // about 2 MB
  std::string expected = "Time(us),Voltage(V)\n";
  for (std::size_t i = 0; i < times.size(); ++i) {
    times[i] = static_cast<float>(i) * 0.004f;
    volts[i] = std::sin(static_cast<float>(i)) * 0.9f;
    char line[128];
    int n = std::snprintf(line, sizeof line, "%.6f,%.6f\n", static_cast<double>(times[i]),
                          static_cast<double>(volts[i]));
    expected.append(line, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(writeWaveformCSV(dataDir + "/big.csv", times, volts).has_value());
  // EXPECT_TRUE on == avoids printing two 2 MB strings when the test fails.
  EXPECT_TRUE(readAll(dataDir + "/big.csv") == expected);
}

TEST_F(WaveformFiles, FailedCSVLeavesNothingAndKeepsAnOlderFile) {
  // A file size limit makes the write fail part-way (as a full disk would).
  std::vector<float> times(100000, 1.0f), volts(100000, 1.0f);
  writeFile(dataDir + "/old.csv", "previous\n");
  // With SIGXFSZ ignored, a write past the size limit returns an error instead of killing the test
  // process.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  // 64 KiB is far below the roughly 1.8 MB each file needs (100000 rows of 18 bytes), so both
  // writes fail part-way.
  limit.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto fresh = writeWaveformCSV(dataDir + "/new.csv", times, volts);
  auto over = writeWaveformCSV(dataDir + "/old.csv", times, volts);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  // A failed new file leaves nothing behind, and its error names the path. A failed overwrite
  // leaves the old content intact, so old.csv is not truncated by the attempt.
  ASSERT_FALSE(fresh.has_value());
  EXPECT_NE(fresh.error().message().find("new.csv"), std::string::npos) << fresh.error().message();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(dirEntries(dataDir), std::vector<std::string>{"old.csv"});
  EXPECT_EQ(readAll(dataDir + "/old.csv"), "previous\n");

  // A missing parent directory is reported as kNotFound.
  auto noDir = writeWaveformCSV(dataDir + "/missing/x.csv", times, volts);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().is(kNotFound));
}

// The plot drawn the plain way: every sample pair through drawLine.
RgbaImage referencePlot(const std::vector<float>& volts) {
  RgbaImage image = waveformCanvas();
  std::size_t n = volts.size();
  // The peak is floored at 0.1 V so a flat or small signal is not blown up. The factor maps the
  // peak to 120 pixels from the centre row 140; a 2 V peak gives 140 - 120 = row 20.
  double peak = 0.1;
  for (float v : volts) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  double factor = 120.0 / peak;
  auto point = [&](std::size_t i) {
    // Spreads the samples evenly over columns 0 to 799 and truncates. With 5 samples, sample 1
    // lands at 799/4 = 199.75, which gives column 199.
    int x =
        n == 1 ? 0 : static_cast<int>(static_cast<double>(i) / static_cast<double>(n - 1) * 799);
    // Truncates toward zero before subtracting from 140 and clamping to the 280 rows. Any
    // magnitude of 1e18 or more, infinity or NaN goes to row 0 before the cast to long long.
    double scaled = std::trunc(static_cast<double>(volts[i]) * factor);
    if (!(std::fabs(scaled) < 1e18)) return std::pair{x, 0};  // NaN saturates to the top row
    return std::pair{
        x, static_cast<int>(std::clamp(140 - static_cast<long long>(scaled), 0LL, 279LL))};
  };
  // One line per consecutive pair, so an empty or single-sample input draws nothing.
  for (std::size_t i = 1; i < n; ++i) {
    auto [x0, y0] = point(i - 1);
    auto [x1, y1] = point(i);
    drawLine(image, x0, y0, x1, y1, kWaveformColour);
  }
  return image;
}

bool sameColour(Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Pins the 800x280 layout by sampling pixels. Grid rows 40, 90, 190 and 240 are coloured only at
// some columns. On row 140, the grid covers the first columns and the centre line shows from
// column 5 onward.
TEST(WaveformPlot, CanvasLayout) {
  RgbaImage image = waveformCanvas();
  ASSERT_EQ(image.width, 800);
  ASSERT_EQ(image.height, 280);
  for (int y : {0, 39, 41, 139, 141, 279}) {
    for (int x : {0, 1, 4, 799}) EXPECT_TRUE(sameColour(image.at(x, y), kBackgroundColour));
  }
  for (int y : {40, 90, 190, 240}) {
    EXPECT_TRUE(sameColour(image.at(0, y), kGridColour));
    EXPECT_TRUE(sameColour(image.at(796, y), kGridColour));
    EXPECT_TRUE(sameColour(image.at(1, y), kBackgroundColour));
    EXPECT_TRUE(sameColour(image.at(799, y), kBackgroundColour));
  }
  // The grid is drawn over the centre line.
  EXPECT_TRUE(sameColour(image.at(0, 140), kGridColour));
  EXPECT_TRUE(sameColour(image.at(4, 140), kGridColour));
  EXPECT_TRUE(sameColour(image.at(5, 140), kCentreLineColour));
  EXPECT_TRUE(sameColour(image.at(799, 140), kCentreLineColour));
}

// Each step computes the other coordinate as a truncated integer quotient. Pixels outside the
// image are skipped, not clamped, so a line lying wholly off the canvas draws nothing.
TEST(WaveformPlot, DrawLineCutsTowardZeroAndClips) {
  struct Case {
    int x0, y0, x1, y1;
    std::vector<std::pair<int, int>> pixels;
  } cases[] = {
      {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 1}}},
      {10, 10, 7, 9, {{10, 10}, {9, 10}, {8, 10}, {7, 9}}},  // -1/3 cuts to 0, not -1
      {5, 5, 5, 5, {{5, 5}}},
      {-2, 0, 1, 0, {{0, 0}, {1, 0}}},
      {-5, -5, -5, -5, {}},
      {798, 278, 801, 281, {{798, 278}, {799, 279}}},
  };
  for (const Case& c : cases) {
    // A blank image: any pixel with non-zero alpha is one that drawLine set.
    RgbaImage image(800, 280);
    drawLine(image, c.x0, c.y0, c.x1, c.y1, kWaveformColour);
    std::vector<std::pair<int, int>> set;
    for (int y = 0; y < 280; ++y) {
      for (int x = 0; x < 800; ++x) {
        if (image.at(x, y).a != 0) set.emplace_back(x, y);
      }
    }
    std::sort(set.begin(), set.end());
    auto expected = c.pixels;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(set, expected) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
  }
}

// drawWaveform must produce exactly the pixels of referencePlot for every input. The inputs range
// from fewer samples than columns to exactly 800 and far more, plus empty and single-sample
// inputs. Spikes of ±1e30 and a NaN test the clamp and the scale.
TEST(WaveformPlot, ColumnSpansEqualDrawingEveryLine) {
  std::mt19937 rng(99);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<std::vector<float>> inputs = {
      {0.0f, 1.0f}, {0.5f, -0.5f, 0.25f}, std::vector<float>(700, 0.0f), {}, {0.3f}};
  for (std::size_t n : {10u, 799u, 800u, 801u, 1600u, 16384u, 100000u}) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = noise(rng) + 0.8f * std::sin(static_cast<float>(i) * 0.001f);
    }
    inputs.push_back(std::move(v));
  }
  std::vector<float> spikes(5000, 0.0f);
  spikes[17] = 1e30f;
  spikes[18] = -1e30f;
  spikes[4000] = std::numeric_limits<float>::quiet_NaN();
  inputs.push_back(spikes);
  for (const auto& v : inputs) {
    RgbaImage fast = waveformCanvas();
    drawWaveform(fast, v);
    EXPECT_TRUE(fast.pixels == referencePlot(v).pixels) << v.size() << " samples";
  }
}

// A flat zero signal, with the peak floored at 0.1 V, lies on row 140 across all columns. The line
// does not replace the grid at column 0 of row 40, and row 139 stays background. For 0.05 V the
// trace is 140 - trunc(0.05 × 1200) = 140 - 60 = 80.
TEST(WaveformPlot, ScaleExamples) {
  RgbaImage flat = waveformCanvas();
  drawWaveform(flat, std::vector<float>(1000, 0.0f));
  for (int x = 0; x < 800; ++x) ASSERT_TRUE(sameColour(flat.at(x, 140), kWaveformColour)) << x;
  EXPECT_TRUE(sameColour(flat.at(0, 40), kGridColour));
  EXPECT_TRUE(sameColour(flat.at(1, 139), kBackgroundColour));

  // A 2 V peak reaches row 20, -2 V row 260; a 0.05 V signal is scaled as 0.1 V.
  RgbaImage peaks = waveformCanvas();
  drawWaveform(peaks, std::vector<float>{0.0f, 2.0f, 0.0f, -2.0f, 0.0f});
  EXPECT_TRUE(sameColour(peaks.at(199, 20), kWaveformColour));  // sample 1 at x = 199
  for (int x = 0; x < 800; ++x) EXPECT_FALSE(sameColour(peaks.at(x, 19), kWaveformColour));
  EXPECT_TRUE(sameColour(peaks.at(599, 260), kWaveformColour));
  for (int x = 0; x < 800; ++x) EXPECT_FALSE(sameColour(peaks.at(x, 261), kWaveformColour));

  RgbaImage small = waveformCanvas();
  drawWaveform(small, std::vector<float>{0.05f, 0.05f});
  EXPECT_TRUE(sameColour(small.at(0, 80), kWaveformColour));
}

// Decodes a PNG file to 8-bit RGBA.
std::vector<std::uint8_t> decodePNG(const std::string& path, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Uses libpng's simplified API. An empty vector means decoding failed, and width and height are
  // then left unchanged.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Asks for RGBA output whatever the stored format is, so the bytes compare directly with
  // RgbaImage pixels.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return pixels;
}

// A decaying sine of 16384 samples. The decoded PNG must equal the reference plot exactly, and
// only w.png may remain in the directory.
TEST_F(WaveformFiles, PNGFileHoldsThePlotExactly) {
  std::vector<float> volts(16384);
  for (std::size_t i = 0; i < volts.size(); ++i) {
    volts[i] =
        0.6f * std::sin(static_cast<float>(i) * 0.01f) * std::exp(-static_cast<float>(i) / 8000);
  }
  std::string path = dataDir + "/w.png";
  ASSERT_TRUE(renderWaveformPNG(path, volts).has_value());
  int w = 0, h = 0;
  auto pixels = decodePNG(path, w, h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 280);
  EXPECT_TRUE(pixels == referencePlot(volts).pixels);
  EXPECT_EQ(dirEntries(dataDir), std::vector<std::string>{"w.png"});
}

// Empty input fails with the message "no samples". A directory occupying the target path makes the
// write fail, and no extra file is left beside it.
TEST_F(WaveformFiles, PNGFailures) {
  auto none = renderWaveformPNG(dataDir + "/none.png", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no samples");

  fs::create_directories(dataDir + "/dir.png");
  auto blocked = renderWaveformPNG(dataDir + "/dir.png", std::vector<float>{0.1f, 0.2f});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(dirEntries(dataDir), std::vector<std::string>{"dir.png"});
}

}  // namespace
}  // namespace qv::data
