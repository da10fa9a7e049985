// SHA-256 of a large bitstream file, and the directory listing of many artifacts with a cold
// and a warm digest cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bitstream/digest_cache.h"
#include "bitstream/store_api.h"
#include "http/response.h"

namespace {
namespace fs = std::filesystem;

// Fills the file by repeating one 1 MiB block. Each byte is bits of the byte's index times a
// constant plus the seed, so files written with different seeds differ in content.
void writeFilled(const fs::path& path, std::size_t size, unsigned seed) {
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  }
  std::ofstream out(path, std::ios::binary);
  // Only whole blocks are written, so the size is rounded up to a multiple of 1 MiB. The 256 MiB
  // and 8 MiB files used here come out exact.
  for (std::size_t done = 0; done < size; done += block.size())
    out.write(block.data(), block.size());
}

// Removes what this run made when the program ends.
struct MadeHere {
  fs::path path;
  // Uses the error_code overload, so a failed removal at program exit is ignored instead of
  // throwing from a destructor.
  ~MadeHere() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The file named by QV_BENCH_SHA_FILE (so a script can hash the same file with sha256sum), or a
// 256 MiB file made for this run.
const std::string& shaFile() {
  // Computed once per process. A file named by the environment is only read. It is never removed,
  // because the MadeHere guard is only constructed on the other branch.
  static std::string path = [] {
    if (const char* p = std::getenv("QV_BENCH_SHA_FILE"); p && *p) return std::string(p);
    // The process id in the name keeps runs that overlap from sharing a file.
    static MadeHere made{fs::temp_directory_path() /
                         ("qv-bench-sha-" + std::to_string(::getpid()))};
    writeFilled(made.path, std::size_t{256} << 20, 1);
    return made.path.string();
  }();
  return path;
}

void BM_Sha256FileOf(benchmark::State& state) {
  const std::string& path = shaFile();
  // The size is read once; SetBytesProcessed multiplies it by the iteration count to report
  // throughput.
  auto size = static_cast<std::int64_t>(fs::file_size(path));
  for (auto _ : state) {
    auto digest = qv::bitstream::sha256FileOf(path);
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Sha256FileOf)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kArtifacts = 50;

// A working directory with redpitaya/bitstreams holding 50 artifacts of 8 MiB with a ".json".
const fs::path& listingDir() {
  // Builds the tree once per process. It then makes it the working directory, so relative paths
  // such as those given to invalidateSHA256Cache resolve inside it.
  static fs::path root = [] {
    static MadeHere made{fs::temp_directory_path() /
                         ("qv-bench-list-" + std::to_string(::getpid()))};
    fs::path r = made.path;
    fs::create_directories(r / "redpitaya/bitstreams");
    for (int i = 0; i < kArtifacts; ++i) {
      std::string a = "125-14-sum-" + std::to_string(i + 1);
      // Each artifact gets its own seed, so no two of the 50 files have the same content.
      writeFilled(r / "redpitaya/bitstreams" / (a + ".bit.bin"), std::size_t{8} << 20, i);
      std::ofstream(r / "redpitaya/bitstreams" / (a + ".json"))
          << R"({"device_type":"125-14","fpga_type":"sum","cycle_count":)" << i + 1 << "}";
    }
    fs::current_path(r);
    return r;
  }();
  return root;
}

void listOnce(benchmark::State& state) {
  auto req = qv::http::makeRequest("GET", "/api/bitstreams");
  qv::http::ResponseRecorder w;
  qv::bitstream::listBitstreamsHandler(req, w);
  if (w.code != 200) state.SkipWithError("listing failed");
  benchmark::DoNotOptimize(w.body);
}

// Drops the cached digest of each artifact by the same relative name that listingDir wrote,
// numbered 1 to 50.
void forgetDigests() {
  for (int i = 0; i < kArtifacts; ++i) {
    qv::bitstream::invalidateSHA256Cache("redpitaya/bitstreams/125-14-sum-" +
                                         std::to_string(i + 1) + ".bit.bin");
  }
}

void BM_ListingFirstCall(benchmark::State& state) {
  listingDir();
  for (auto _ : state) {
    // The cache is cleared with timing paused, so each timed listing recomputes all 50 digests
    // from cold.
    state.PauseTiming();
    forgetDigests();
    state.ResumeTiming();
    listOnce(state);
  }
}
BENCHMARK(BM_ListingFirstCall)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListingCached(benchmark::State& state) {
  listingDir();
  // Clears the cache, then fills it with one untimed listing. The timed loop then measures only
  // listings whose digests are all cached, whatever earlier benchmarks left behind.
  forgetDigests();
  listOnce(state);
  for (auto _ : state) listOnce(state);
}
BENCHMARK(BM_ListingCached)->Unit(benchmark::kMillisecond);

}  // namespace
