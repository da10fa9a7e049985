// Local data pipeline: decoding to the JSON reply, CSV export, PNG rendering and the
// collect-time conversion of many files. Files are made in QV_BENCH_DIR (default: a fresh
// directory under /tmp) so that bench/data_bench.sh can run a reference on the same files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/collect_process.h"
#include "data/parse_handler.h"
#include "data/sample_decode.h"
#include "data/waveform_csv.h"
#include "data/waveform_png.h"
#include "http/event_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// 64 MiB of 4-byte words is 16 Mi samples, the same count as the larger argument of BM_PNGRender.
constexpr std::size_t kBigFileBytes = 64u << 20;
constexpr int kCollectFiles = 500;
// Each collected file holds 16384 words (64 KiB), which is one full burst of sampleWords.
constexpr std::size_t kCollectSamples = 16384;

// Counts what a handler writes, as a client that reads fast would.
class CountingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  // Keeps only the first status, as a writer does once headers are sent.
  void writeHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  // Discards the data and only counts it, so the timing covers the handler and not storage.
  bool write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  bool flush() override { return true; }
  int status() const override { return status_; }
  std::size_t bytes = 0;

 private:
  http::Headers headers_;
  int status_ = 0;
};

// 32-bit words of a decaying 12 MHz burst with noise, as the RX board records them.
std::string sampleWords(std::size_t count, std::uint32_t seed) {
  // Uses a linear congruential generator for noise. t restarts every 16384 samples, so each block
  // of that length holds one decaying burst.
  std::string out(count * 4, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    double t = static_cast<double>(i % 16384) * 0.004;
    // (x >> 20) lies in 0..4095, so the noise term spans about ±0.01 around the signal.
    double v = 0.8 * std::sin(t * 75.398) * std::exp(-t / 20) + ((x >> 20) / 4096.0 - 0.5) * 0.02;
    // Scales by 8192, truncates to a signed integer and keeps the low 16 bits, leaving the upper
    // half of the word zero. For example, 0.5 gives 4096 (0x1000) and -0.5 gives 0xF000. The word
    // is copied in native byte order.
    auto word = static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 8192)) & 0xFFFF;
    std::memcpy(&out[i * 4], &word, 4);
  }
  return out;
}

struct Fixture {
  std::string dir;
  std::string bigFile;
  std::string collectDir;

  // A directory from QV_BENCH_DIR is reused across runs; otherwise mkdtemp makes a fresh one.
  // QUELVANE_DATA_DIR is set before any benchmark runs code that reads it.
  Fixture() {
    const char* fromEnv = std::getenv("QV_BENCH_DIR");
    if (fromEnv != nullptr && *fromEnv != '\0') {
      dir = fromEnv;
    } else {
      char pattern[] = "/tmp/qv-bench-XXXXXX";
      dir = ::mkdtemp(pattern);
    }
    ::setenv("QUELVANE_DATA_DIR", (dir + "/data").c_str(), 1);
    fs::create_directories(dir + "/data/bitstreams");
    // The file names below carry 250-12-sum-1024, the name of this JSON.
    std::ofstream(dir + "/data/bitstreams/250-12-sum-1024.json")
        << R"({"sampling_freq_hz":250000000,"data_width_bytes":4,"data_bits":16,)"
           R"("adc_bits":14,"voltage_scale_v":1.0})";
    bigFile = dir + "/data/big/20240101120000000_250-12-sum-1024_000.bin";
    // The big file is rewritten only when it is missing or not exactly 64 MiB.
    if (!fs::exists(bigFile) || fs::file_size(bigFile) != kBigFileBytes) {
      fs::create_directories(dir + "/data/big");
      std::ofstream(bigFile, std::ios::binary) << sampleWords(kBigFileBytes / 4, 1);
    }
    collectDir = dir + "/collect";
    // Puts 100 files in each of s0..s4; for example, i = 123 gives "/s1/..._023.bin".
    for (int i = 0; i < kCollectFiles; ++i) {
      char name[96];
      std::snprintf(name, sizeof name, "/s%d/20240101120000000_250-12-sum-1024_%03d.bin", i / 100,
                    i % 100);
      std::string path = collectDir + name;
      // An existing file is kept as is; its contents are not checked.
      if (fs::exists(path)) continue;
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << sampleWords(kCollectSamples, i + 7);
    }
  }
};

Fixture& fixture() {
  // A function-local static, so the files are made on first use and only once, however many
  // benchmarks ask.
  static Fixture f;
  return f;
}

void BM_DecodeToJSONReply(benchmark::State& state) {
  const std::string path = fixture().bigFile;
  std::size_t jsonBytes = 0;
  for (auto _ : state) {
    auto wave = data::parseBinFile(path);
    if (!wave || !data::waveformIsFinite(*wave)) state.SkipWithError("decode failed");
    CountingWriter w;
    data::writeParseDataJSON(w, "x.bin", *wave);
    // Keeps the count from the last pass; every pass writes the same reply.
    jsonBytes = w.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFileBytes));
  state.counters["json_MB"] = static_cast<double>(jsonBytes) / 1e6;
}
BENCHMARK(BM_DecodeToJSONReply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CSVExport(benchmark::State& state) {
  const std::string path = fixture().bigFile;
  const std::string out = fixture().dir + "/big.csv";
  for (auto _ : state) {
    auto wave = data::parseBinFile(path);
    if (!wave) state.SkipWithError("decode failed");
    if (!data::writeWaveformCSV(out, wave->times, wave->voltages)) state.SkipWithError("csv");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFileBytes));
  state.counters["csv_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
BENCHMARK(BM_CSVExport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PNGRender(benchmark::State& state) {
  const auto samples = static_cast<std::size_t>(state.range(0));
  const std::string out = fixture().dir + "/plot.png";
  // Decoding happens once, outside the loop, so only rendering is timed. It runs for 16384 samples
  // and for 16 Mi samples.
  auto wave = data::decodeBinSamples(*data::bitstreamConfigForFileName("x_250-12-sum-1024_0.bin"),
                                     sampleWords(samples, 3));
  for (auto _ : state) {
    if (!data::renderWaveformPNG(out, wave->voltages)) state.SkipWithError("png");
  }
}
BENCHMARK(BM_PNGRender)->Arg(16384)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessCollectedData(benchmark::State& state) {
  const std::string dir = fixture().collectDir;
  for (auto _ : state) {
    state.PauseTiming();
    // With timing paused, removes the .csv and .png files left by the previous pass, so each timed
    // pass starts without them.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      auto ext = e.path().extension();
      if (ext == ".csv" || ext == ".png") fs::remove(e.path());
    }
    state.ResumeTiming();
    CountingWriter w;
    // Progress events go into a CountingWriter, so they are counted and dropped.
    http::EventWriter events(w);
    data::processCollectedData(events, dir);
  }
  state.counters["files"] = kCollectFiles;
}
BENCHMARK(BM_ProcessCollectedData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
