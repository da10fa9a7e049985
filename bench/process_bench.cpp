// Cost of starting programs through the process runner, against posix_spawn in a bare loop,
// and of a round trip over ssh when QV_BENCH_HOST names a reachable board (bench/run-remote.sh).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "core/context.h"
#include "remote/process.h"
#include "remote/remote_command.h"

extern char** environ;

namespace {

using namespace qv;
using namespace qv::remote;

// The floor: posix_spawn of /bin/true and waitpid, nothing else.
void BM_PosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();

void BM_RunnerRunTrue(benchmark::State& state) {
  Command cmd = makeCommand("/bin/true");
  for (auto _ : state) {
    if (!run(cmd)) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunnerRunTrue)->UseRealTime();

// Looked up on PATH, bound to a context, output collected: what a remote call pays locally.
void BM_RunnerCombinedOutputBound(benchmark::State& state) {
  Command cmd = makeCommand("echo", {"hello"});
  cmd.context = Context::withCancel(Context::background());
  for (auto _ : state) {
    auto out = combinedOutput(cmd);
    benchmark::DoNotOptimize(out.output);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunnerCombinedOutputBound)->UseRealTime();

// Lines per second through streamLines.
void BM_RunnerStreamLines(benchmark::State& state) {
  Command cmd = makeCommand("seq", {"1000000"});
  std::size_t lines = 0;
  for (auto _ : state) {
    auto status = streamLines(cmd, [&](std::string_view, OutputStream) { ++lines; });
    if (!status) state.SkipWithError("seq failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_RunnerStreamLines)->UseRealTime()->Unit(benchmark::kMillisecond);

// ssh root@host true, a fresh connection each time: the floor of every remote operation.
void BM_SSHRoundTrip(benchmark::State& state) {
  const char* host = std::getenv("QV_BENCH_HOST");
  if (host == nullptr || *host == '\0') {
    state.SkipWithError("QV_BENCH_HOST is not set (see bench/run-remote.sh)");
    return;
  }
  for (auto _ : state) {
    auto out = runRemoteCommand(Context::background(), "root", host, "true");
    if (!out.status) {
      state.SkipWithError(out.output.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SSHRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
