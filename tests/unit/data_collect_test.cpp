/*
 * Tests the pass that converts collected .bin sample files into CSV and PNG files.
 * processCollectedData walks dataDir, reads the bitstream ID from each file name, looks up that
 * bitstream's config, and streams progress lines as server-sent events. The fixture writes an
 * "ART" config, and run() splits the response body back into event payloads. Other tests cover
 * outputs that are already present or half present, failed writes, a walk that fails, and the
 * helpers findBinFiles, companionPath and fileHasContent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/collect_process.h"
#include "data/remove_tree.h"
#include "data_test_support.h"

namespace qv::data {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;

// Packs each 32-bit word low byte first, so 0x00002000 becomes the bytes 00 20 00 00.
std::string words32(std::initializer_list<std::uint32_t> words) {
  std::string out;
  for (std::uint32_t w : words) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(w >> (8 * k)));
  }
  return out;
}

class CollectProcess : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // With 125e6 Hz sampling each sample is 0.008 us apart, which matches the Time column in the
    // expected CSV.
    writeConfig("ART", R"({"sampling_freq_hz":125e6,"data_width_bytes":4,"data_bits":16,)"
                       R"("adc_bits":14,"voltage_scale_v":1.0})");
  }
  // The event lines written by one run.
  std::vector<std::string> run() {
    // Each event is "data: <payload>" ended by a blank line; substr(6) drops the six-character
    // prefix.
    http::ResponseRecorder w;
    http::EventWriter events(w);
    processCollectedData(events, dataDir);
    std::vector<std::string> lines;
    std::string_view body = w.body;
    while (!body.empty()) {
      EXPECT_TRUE(body.starts_with("data: "));
      std::size_t end = body.find("\n\n");
      lines.emplace_back(body.substr(6, end - 6));
      body.remove_prefix(end + 2);
    }
    return lines;
  }
};

TEST_F(CollectProcess, NothingToDo) {
  EXPECT_EQ(run(), std::vector<std::string>{"データ処理: 対象の .bin ファイルがありません"});
}

// Six files are found: .BIN matches regardless of case, and notes.txt is not a sample file.
// done_ART_002 already has both non-empty outputs, so it is skipped without a line. half_ART_003
// gets only its empty CSV rewritten, and its PNG stays "kept". The progress lines follow sorted
// path order.
TEST_F(CollectProcess, ConvertsSkipsAndReports) {
  std::string two = words32({0x0000FFFF, 0x00002000});
  writeFile(dataDir + "/s1/x_ART_000.bin", two);
  writeFile(dataDir + "/s1/deep/y_ART_001.BIN", two);
  writeFile(dataDir + "/s1/done_ART_002.bin", two);
  writeFile(dataDir + "/s1/done_ART_002.csv", "kept");
  writeFile(dataDir + "/s1/done_ART_002.png", "kept");
  writeFile(dataDir + "/s1/half_ART_003.bin", two);
  writeFile(dataDir + "/s1/half_ART_003.csv", "");  // empty: written again
  writeFile(dataDir + "/s1/half_ART_003.png", "kept");
  writeFile(dataDir + "/s2/data.bin", two);
  writeFile(dataDir + "/s2/z_NOCFG_000.bin", two);
  writeFile(dataDir + "/s2/notes.txt", "not a sample file");

  EXPECT_EQ(
      run(),
      (std::vector<std::string>{
          "データ処理を開始します (bin -> CSV/PNG): 6 ファイル",
          "  ✓ y_ART_001.BIN",
          "  ✓ half_ART_003.bin",
          "  ✓ x_ART_000.bin",
          "  ⚠️ data.bin: 変換をスキップ (invalid filename format, cannot determine "
          "bitstream ID)",
          "  ⚠️ z_NOCFG_000.bin: 変換をスキップ (bitstream config not found: "
          "'NOCFG' in " +
              dataDir + "/bitstreams)",
          "✓ データ処理完了: 成功 3, スキップ 1, 失敗 2",
      }));
  // 0x2000 (8192) maps to 1.0 V and the low 16 bits 0xFFFF map to -0.000122; both match the signed
  // value divided by 8192.
  const std::string csv = "Time(us),Voltage(V)\n0.000000,-0.000122\n0.008000,1.000000\n";
  EXPECT_EQ(readAll(dataDir + "/s1/x_ART_000.csv"), csv);
  EXPECT_EQ(readAll(dataDir + "/s1/deep/y_ART_001.csv"), csv);
  EXPECT_TRUE(fs::file_size(dataDir + "/s1/deep/y_ART_001.png") > 0);
  EXPECT_EQ(readAll(dataDir + "/s1/half_ART_003.csv"), csv);
  EXPECT_EQ(readAll(dataDir + "/s1/half_ART_003.png"), "kept");
  EXPECT_EQ(readAll(dataDir + "/s1/done_ART_002.csv"), "kept");
  EXPECT_FALSE(fs::exists(dataDir + "/s2/data.csv"));

  // A second run finds everything done but the two files that cannot be decoded.
  auto again = run();
  // The three files converted in the first run now count as skipped along with done_ART_002,
  // giving 4.
  EXPECT_EQ(again.back(), "✓ データ処理完了: 成功 0, スキップ 4, 失敗 2");
}

// A directory at the PNG path makes the PNG write fail after the CSV was written, so the first run
// reports one failure.
TEST_F(CollectProcess, FailedPNGKeepsTheCSVAndIsRetriedAlone) {
  writeFile(dataDir + "/s/x_ART_000.bin", words32({1, 2, 3}));
  fs::create_directories(dataDir + "/s/x_ART_000.png");  // blocks the PNG
  auto first = run();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[1].starts_with("  ❌ x_ART_000.bin: PNG 書き出し失敗 (")) << first[1];
  EXPECT_EQ(first[2], "✓ データ処理完了: 成功 0, スキップ 0, 失敗 1");
  struct stat csvBefore {};
  ASSERT_EQ(::stat((dataDir + "/s/x_ART_000.csv").c_str(), &csvBefore), 0);

  fs::remove(dataDir + "/s/x_ART_000.png");
  auto second = run();
  EXPECT_EQ(second[1], "  ✓ x_ART_000.bin");
  struct stat csvAfter {};
  ASSERT_EQ(::stat((dataDir + "/s/x_ART_000.csv").c_str(), &csvAfter), 0);
  // The same inode shows the retry wrote only the PNG and left the existing CSV in place.
  EXPECT_EQ(csvAfter.st_ino, csvBefore.st_ino);  // not written again
  EXPECT_TRUE(fileHasContent(dataDir + "/s/x_ART_000.png"));
}

// When the CSV write fails the PNG is not attempted, and no dot-named temporary file is left
// behind.
TEST_F(CollectProcess, FailedCSVSkipsThePNG) {
  writeFile(dataDir + "/s/x_ART_000.bin", words32({1}));
  fs::create_directories(dataDir + "/s/x_ART_000.csv");
  auto lines = run();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("  ❌ x_ART_000.bin: CSV 書き出し失敗 (")) << lines[1];
  EXPECT_FALSE(fs::exists(dataDir + "/s/x_ART_000.png"));
  for (const auto& e : fs::directory_iterator(dataDir + "/s")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no temp file
  }
}

// Directories are created one level at a time with mkdirat and openat on handles, so each call
// sees only a 200-byte name while the full path reaches about 25 × 201 bytes. The run then reports
// a single error line and no summary.
TEST_F(CollectProcess, WalkErrorStopsTheRun) {
  // A directory path longer than the system allows cannot be opened, even by root.
  std::string name(200, 'd');
  int fd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  auto lines = run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "⚠️ データ処理: .bin ファイルの検索に失敗しました: open "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": file name too long")) << lines[0];
  // Paths this deep are removed through directory handles, not full paths.
  EXPECT_TRUE(removeAllNoFollow(dataDir + "/" + name).has_value());
}

// Results are in byte order, so uppercase "B.bin" comes before "a.BIN". Extension matching ignores
// case. A file named ".bin" counts, while the directory "dir.bin" and "x.bin.txt" do not.
TEST_F(CollectProcess, FindBinFilesOrderAndCompanions) {
  for (const char* f : {"b/Z.bin", "a.BIN", "b/a.bin", "B.bin", "x.bin.txt", "c/.bin", "noext"}) {
    writeFile(dataDir + "/" + f, "1234");
  }
  fs::create_directories(dataDir + "/dir.bin");
  auto found = findBinFiles(dataDir);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found,
            (std::vector<std::string>{dataDir + "/B.bin", dataDir + "/a.BIN", dataDir + "/b/Z.bin",
                                      dataDir + "/b/a.bin", dataDir + "/c/.bin"}));
  EXPECT_EQ(companionPath(dataDir + "/a.BIN", ".csv"), dataDir + "/a.csv");
  // The dot in "d.x" belongs to a directory, so the file has no extension and the suffix is simply
  // appended.
  EXPECT_EQ(companionPath("/d.x/f", ".png"), "/d.x/f.png");

  writeFile(dataDir + "/empty.csv", "");
  // Empty files, directories and missing paths all count as having no content.
  EXPECT_FALSE(fileHasContent(dataDir + "/empty.csv"));
  EXPECT_FALSE(fileHasContent(dataDir + "/dir.bin"));
  EXPECT_FALSE(fileHasContent(dataDir + "/missing.csv"));
  EXPECT_TRUE(fileHasContent(dataDir + "/noext"));

  // A root that does not exist gives an error rather than an empty list.
  auto missing = findBinFiles(dataDir + "/nope");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace qv::data
