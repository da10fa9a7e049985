/*
 * Runs the remote layer's ssh, scp and rsync helpers against one simulated board and checks the
 * outputs, errors and files that come back. SetUpTestSuite brings the board up once and keeps it
 * in static state. It stores either a heap-owned Board or the setup error message, and each test's
 * SetUp checks both before it runs. Each test also gets a fresh local scratch directory, which
 * TearDown removes. Files a test creates on the board are removed with onBoard, which goes through
 * the simulator rather than ssh.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "core/context.h"
#include "core/text.h"
#include "remote/process.h"
#include "remote/remote_command.h"
#include "remote/ssh_target.h"

namespace qv::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Board;
using testing::BoardSim;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A guard against hangs only; no test asserts how long anything takes.
constexpr auto kGuard = 120s;

// Builds a new 120-second context from background on each call, so no two commands share a
// deadline.
ContextPtr guarded() { return Context::withTimeout(Context::background(), kGuard); }

// Reads the whole file in binary mode. If the file cannot be opened, the stream yields nothing and
// the result is an empty string.
std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates the file, and writes the bytes untranslated, including any NULs.
void writeLocal(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The same seed always yields the same bytes, because each char is the low 8 bits of one mt19937
// output. The content may contain NULs and any byte value, which exercises binary-safe transfer.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One board for the whole suite; every test leaves it as it found it.
class RemoteLayerOnBoard : public ::testing::Test {
 protected:
  // Without the simulator no board is created, and SetUp then skips or fails each test. A failed
  // start is kept as a message so that each test's SetUp can report it.
  static void SetUpTestSuite() {
    if (!BoardSim::available()) return;
    auto up = BoardSim::up("rl");
    if (!up) {
      setupError_ = new std::string(up.error().message());
      return;
    }
    // The heap Board is owned by the static pointer and freed in TearDownTestSuite.
    board_ = new Board(std::move(*up));
  }

  // Shutdown and the leftover check run only if a board was actually brought up. Deleting the null
  // pointers is harmless.
  static void TearDownTestSuite() {
    if (board_ != nullptr) {
      EXPECT_TRUE(BoardSim::down(board_->name));
      auto left = BoardSim::checkClean();
      EXPECT_TRUE(left.status) << "left behind: " << left.out << left.err;
    }
    delete board_;
    board_ = nullptr;
    delete setupError_;
    setupError_ = nullptr;
  }

  // As root, a missing simulator is a failure; for other users the test is skipped.
  void SetUp() override {
    if (!BoardSim::available()) {
      if (::geteuid() != 0) GTEST_SKIP() << BoardSim::unavailableReason();
      FAIL() << BoardSim::unavailableReason();
    }
    if (setupError_ != nullptr) FAIL() << *setupError_;
    ASSERT_NE(board_, nullptr);
    // The name depends only on the pid, so tests in one process reuse the path. Removing it first
    // clears anything an earlier run left behind.
    local_ = fs::path(::testing::TempDir()) / fmt::format("qv-remote-{}", ::getpid());
    fs::remove_all(local_);
    fs::create_directories(local_);
  }

  void TearDown() override {
    // Uses the error_code overload so that a failed removal does not throw out of TearDown.
    std::error_code ec;
    if (!local_.empty()) fs::remove_all(local_, ec);
  }

  const std::string& host() const { return board_->host; }
  // Runs the script on the board through the simulator. A failing status records a non-fatal
  // failure but still returns stdout, so callers can compare the output.
  std::string onBoard(const std::string& script) {
    auto r = BoardSim::exec(board_->name, script);
    EXPECT_TRUE(r.status) << script << ": " << r.err;
    return r.out;
  }

  // Null until SetUpTestSuite succeeds.
  static Board* board_;
  static std::string* setupError_;
  fs::path local_;
};

Board* RemoteLayerOnBoard::board_ = nullptr;
std::string* RemoteLayerOnBoard::setupError_ = nullptr;

TEST_F(RemoteLayerOnBoard, QuotedValuesArriveIntactWhereAnUnquotedLineBreaks) {
  const std::vector<std::string> values = {
      "it's",
      "$(touch /root/pwned)",
      "`touch /root/pwned`",
      "a; touch /root/pwned",
      "a\nb",
      "*",
      "\"double\" \\ back",
      "-n",
      "",
      "x' ; touch /root/pwned ; '",
      "リモート %s %d",
  };
  // The C++ escape leaves a literal backslash-zero, so the remote printf ends each argument with a
  // NUL. For example, "it's" yields "it's\0", and the empty value yields a lone "\0" only if
  // quoting kept it as an argument.
  std::string line = "printf '%s\\0'";
  std::string expected;
  for (const auto& v : values) {
    line += " " + shellQuote(v);
    expected += v + '\0';
  }
  auto quoted = runRemoteCommand(guarded(), "root", host(), line);
  ASSERT_TRUE(quoted.status) << quoted.output;
  // Uses == rather than EXPECT_EQ so the failure message prints the NUL-laden output through
  // PrintToString.
  EXPECT_TRUE(quoted.output == expected) << ::testing::PrintToString(quoted.output);
  // None of the injection attempts may have created the marker file.
  EXPECT_EQ(onBoard("test -e /root/pwned && echo yes || echo no"), "no\n");

  // Written plainly into the line, such a value runs as a command on the board.
  auto broken = runRemoteCommand(guarded(), "root", host(), "printf '%s\\0' a; touch /root/pwned");
  // The unquoted ';' splits the line: printf prints only "a\0", and touch runs silently as a
  // second command.
  EXPECT_EQ(broken.output, std::string("a\0", 2));
  // Confirms the injected command ran, then removes the marker so the board is left clean.
  EXPECT_EQ(onBoard("test -e /root/pwned && echo yes || echo no; rm -f /root/pwned"), "yes\n");
}

TEST_F(RemoteLayerOnBoard, RunRemoteCommandReturnsOutputBesideTheError) {
  auto result = runRemoteCommand(guarded(), "root", host(),
                                 "echo MARKER=found\necho 'to stderr' >&2\nexit 1");
  // stdout and stderr arrive in one buffer in the order written. A non-zero exit becomes an error
  // whose message is "exit status 1", and exitCode recovers the 1.
  EXPECT_EQ(result.output, "MARKER=found\nto stderr\n");
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message(), "exit status 1");
  EXPECT_EQ(exitCode(result.status.error()), 1);

  auto ok = runRemoteCommand(guarded(), "root", host(), "cd /root && pwd && printf x >&2");
  EXPECT_TRUE(ok.status);
  // stderr has no trailing newline, so the output ends in a bare "x" after "/root\n".
  EXPECT_EQ(ok.output, "/root\nx");

  // Here-documents and several lines reach the remote shell as written.
  auto script = runRemoteCommand(guarded(), "root", host(),
                                 "cat <<'EOF'\n$HOME stays\nEOF\nif true; then echo yes; fi");
  EXPECT_EQ(script.output, "$HOME stays\nyes\n");
}

TEST_F(RemoteLayerOnBoard, SSHCaptureOutputKeepsStandardOutputAndExplainsFailures) {
  // The stderr text "err" is dropped here, and only stdout lands in output.
  auto ok = sshCaptureOutput("root", host(), "echo out; echo err >&2");
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "out\n");

  struct Case {
    std::string line, output, error;
    int code;
  };
  // On failure the message is "ssh <host>: exit status N: " plus trimmed stderr. When stderr is
  // empty, the trimmed stdout is used instead, as the first case's "  only stdout  " shows.
  std::vector<Case> cases = {
      {"echo '  only stdout  '; exit 3", "  only stdout  \n",
       "ssh " + host() + ": exit status 3: only stdout", 3},
      {"echo partial; echo ' why it failed ' >&2; exit 2", "partial\n",
       "ssh " + host() + ": exit status 2: why it failed", 2},
  };
  for (const auto& c : cases) {
    auto r = sshCaptureOutput("root", host(), c.line);
    EXPECT_EQ(r.output, c.output) << c.line;
    ASSERT_FALSE(r.status) << c.line;
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(exitCode(r.status.error()), c.code);
  }

  // An unknown user is refused by the board: ssh's own message is the detail.
  auto refused = sshCaptureOutput("nobody-here", host(), "true");
  ASSERT_FALSE(refused.status);
  EXPECT_THAT(refused.status.error().message(),
              StartsWith("ssh " + host() + ": exit status 255: "));
  // 255 is the status ssh itself uses when it fails rather than the remote command.
  EXPECT_EQ(exitCode(refused.status.error()), 255);
}

TEST_F(RemoteLayerOnBoard, ScpMovesFilesBothWays) {
  // The space and apostrophe force quoting on both the remote shell and the scp paths.
  const std::string remoteDir = "/root/scp test/it's here";
  ASSERT_TRUE(
      runRemoteCommand(guarded(), "root", host(), "mkdir -p " + shellQuote(remoteDir)).status);

  fs::path a = local_ / "a.bin", b = local_ / "-b with blank.bin";
  writeLocal(a, randomBytes(300000, 1));
  writeLocal(b, randomBytes(1234, 2));
  // A local file whose name begins with '-' is an operand, never an option, behind "--".
  auto up = scpCommand("root", host(), standardSSHOptions(), remoteDir, {a.string(), b.string()});
  ASSERT_TRUE(up);
  auto sent = combinedOutput(*up);
  ASSERT_TRUE(sent.status) << sent.output;
  std::string sums =
      onBoard("cd " + shellQuote(remoteDir) + " && sha256sum -- a.bin '-b with blank.bin'");
  Command localSums = makeCommand("sha256sum", {"--", "a.bin", "-b with blank.bin"});
  // Sets the working directory so the local sums print the bare names, just as the board's do.
  localSums.dir = local_.string();
  EXPECT_EQ(sums, captureOutput(localSums).out);

  fs::path back = local_ / "back";
  fs::create_directories(back);
  auto one = scpDownloadCommand("root", host(), standardSSHOptions(), remoteDir + "/a.bin",
                                (back / "one.bin").string());
  ASSERT_TRUE(one);
  auto got = combinedOutput(*one);
  ASSERT_TRUE(got.status) << got.output;
  EXPECT_TRUE(readLocal(back / "one.bin") == readLocal(a));

  // Several remote sources go into one local directory and keep their basenames.
  auto both = scpDownloadSourcesCommand("root", host(), standardSSHOptions(), back.string(),
                                        {remoteDir + "/a.bin", remoteDir + "/-b with blank.bin"});
  ASSERT_TRUE(both);
  got = combinedOutput(*both);
  ASSERT_TRUE(got.status) << got.output;
  EXPECT_TRUE(readLocal(back / "a.bin") == readLocal(a));
  EXPECT_TRUE(readLocal(back / "-b with blank.bin") == readLocal(b));

  fs::path tree = local_ / "tree";
  // tree does not exist yet, so the recursive copy creates it as the copy of "/root/scp test".
  // a.bin therefore lands under tree/"it's here".
  auto recursive = scpDownloadCommand("root", host(), recursiveDownloadOptions(), "/root/scp test",
                                      tree.string());
  ASSERT_TRUE(recursive);
  got = combinedOutput(*recursive);
  ASSERT_TRUE(got.status) << got.output;
  EXPECT_TRUE(readLocal(tree / "it's here" / "a.bin") == readLocal(a));

  auto missing = scpDownloadCommand("root", host(), standardSSHOptions(), "/root/no-such-file",
                                    (back / "x").string());
  // Building the command succeeds; the missing file shows up only when scp runs, as a failed
  // status with scp's own message.
  ASSERT_TRUE(missing);
  got = combinedOutput(*missing);
  ASSERT_FALSE(got.status);
  EXPECT_THAT(got.output, HasSubstr("No such file"));
  onBoard("rm -rf '/root/scp test'");
}

TEST_F(RemoteLayerOnBoard, RsyncMovesDirectoriesBothWays) {
  fs::path src = local_ / "src";
  fs::create_directories(src / "sub dir");
  // Five 70000-byte files with seeds 0 to 4, plus a nested name with a space and an apostrophe.
  for (int i = 0; i < 5; ++i) writeLocal(src / fmt::format("f{}.bin", i), randomBytes(70000, i));
  writeLocal(src / "sub dir" / "it's.txt", "quoted name\n");

  const std::string remote = "/root/rsync_target/";
  auto dest = rsyncRemotePath("root", host(), remote);
  ASSERT_TRUE(dest);
  Command up = makeCommand(
      "rsync", {"-a", "-e", std::string(kRsyncRemoteShell), "--", src.string() + "/", *dest});
  auto sent = combinedOutput(up);
  ASSERT_TRUE(sent.status) << sent.output;
  EXPECT_EQ(onBoard("cat \"/root/rsync_target/sub dir/it's.txt\""), "quoted name\n");

  fs::path back = local_ / "back";
  Command down =
      makeCommand("rsync", {"-a", "--remove-source-files", "-e", std::string(kRsyncRemoteShell),
                            "--", *dest, back.string() + "/"});
  auto got = combinedOutput(down);
  ASSERT_TRUE(got.status) << got.output;
  for (int i = 0; i < 5; ++i) {
    auto name = fmt::format("f{}.bin", i);
    EXPECT_TRUE(readLocal(back / name) == readLocal(src / name)) << name;
  }
  EXPECT_EQ(readLocal(back / "sub dir" / "it's.txt"), "quoted name\n");
  EXPECT_EQ(onBoard("find /root/rsync_target -type f | wc -l"), "0\n");
  onBoard("rm -rf /root/rsync_target");
}

// A board saved as "host:port" is reached on that port by ssh, scp and rsync alike.
TEST_F(RemoteLayerOnBoard, HostWithAPortWorksForEveryProgram) {
  // Names the port explicitly, so each helper has to split the port off the host.
  const std::string withPort = host() + ":22";
  auto ran = runRemoteCommand(guarded(), "root", withPort, "echo reached");
  ASSERT_TRUE(ran.status) << ran.output;
  EXPECT_EQ(ran.output, "reached\n");

  fs::path file = local_ / "p.bin";
  writeLocal(file, randomBytes(4096, 7));
  auto up = scpCommand("root", withPort, standardSSHOptions(), "/root", {file.string()});
  ASSERT_TRUE(up);
  auto sent = combinedOutput(*up);
  ASSERT_TRUE(sent.status) << sent.output;
  auto down = scpDownloadCommand("root", withPort, standardSSHOptions(), "/root/p.bin",
                                 (local_ / "p.back").string());
  ASSERT_TRUE(down);
  auto got = combinedOutput(*down);
  ASSERT_TRUE(got.status) << got.output;
  EXPECT_TRUE(readLocal(local_ / "p.back") == readLocal(file));

  // For a host with a port, the -e shell comes from rsyncRemoteShell built for that host, rather
  // than from the fixed kRsyncRemoteShell.
  auto shell = rsyncRemoteShell("root", withPort);
  auto from = rsyncRemotePath("root", withPort, "/root/p.bin");
  ASSERT_TRUE(shell && from);
  auto synced = combinedOutput(
      makeCommand("rsync", {"-a", "-e", *shell, "--", *from, (local_ / "p.rsync").string()}));
  ASSERT_TRUE(synced.status) << synced.output;
  EXPECT_TRUE(readLocal(local_ / "p.rsync") == readLocal(file));
  onBoard("rm -f /root/p.bin");
}

// The unit's whole life through the layer: the start script, the log followed over ssh, the
// sample files, a clean stop.
TEST_F(RemoteLayerOnBoard, StartedUnitWritesItsLogAndFilesAndStopsCleanly) {
  const std::string session = "rl_unit-1";
  const std::string unit = "quelvane-observe@" + session + ".service";
  const std::string dir = "/root/rp-fpga-project/data/" + session;
  // With set -eu, the script stops at the first failing step. The quoted heredoc delimiter writes
  // the env lines unexpanded. "|| true" keeps reset-failed from aborting the script when the unit
  // has nothing to reset.
  std::string start = "set -eu\nmkdir -p " + shellQuote(dir) + "\ncat > " +
                      shellQuote(dir + "/observe.env") +
                      " <<'QV_ENV_EOF'\nOBSERVE_SESSION=" + session +
                      "\nOBSERVE_DEVICE_TYPE=125-14\nOBSERVE_MODE=raw\nOBSERVE_COUNT=0\n"
                      "OBSERVE_TRIGGER=ext\nQV_ENV_EOF\n"
                      "systemctl reset-failed " +
                      shellQuote(unit) +
                      " 2>/dev/null || true\n"
                      "systemctl start " +
                      shellQuote(unit) + "\n";
  auto started = runRemoteCommand(guarded(), "root", host(), start);
  ASSERT_TRUE(started.status) << started.output;

  // Follow the log from its first line until two files are done, then let go of the tail:
  // ending the context kills the ssh client.
  auto tailCtx = Context::withTimeout(Context::background(), kGuard);
  // The tail runs under its own context, not guarded(), so that the callback can cancel it. tail
  // -n +1 -F starts at the first line and keeps retrying until the log exists.
  auto tail = sshCommandContext(tailCtx, "root", host(), standardSSHOptions(),
                                "tail -n +1 -F " + shellQuote(dir + "/observe.log"));
  ASSERT_TRUE(tail);
  std::vector<std::string> lines, done;
  Status tailed = streamLines(*tail, [&](std::string_view line, OutputStream) {
    lines.emplace_back(line);
    // 11 is the length of "FILE_DONE: ", so only the file path is kept.
    if (line.starts_with("FILE_DONE: ")) done.emplace_back(line.substr(11));
    if (done.size() >= 2) tailCtx->cancel();
  });
  // Cancelling kills the ssh client, so streamLines has to end with an error marked kCanceled.
  ASSERT_FALSE(tailed);
  EXPECT_TRUE(tailed.error().is(kCanceled)) << tailed.error().message();
  ASSERT_GE(done.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, ::testing::Contains("Starting continuous measurement."));
  // The file name must carry the device type and mode written into the env file, and sit in the
  // session directory.
  EXPECT_THAT(done[0], ::testing::MatchesRegex(dir + "/[0-9]{17}_125-14-raw-[0-9]+_000\\.bin"));

  auto active =
      runRemoteCommand(guarded(), "root", host(), "systemctl is-active " + shellQuote(unit));
  EXPECT_EQ(active.output, "active\n");
  // With &&, each later step runs only if the earlier one succeeded. pgrep fails when nothing
  // matches, so "none" is printed only when no observe process is left.
  auto stopped = runRemoteCommand(
      guarded(), "root", host(),
      "systemctl stop " + shellQuote(unit) + " && systemctl show -p ActiveState -p Result " +
          shellQuote(unit) + " && ls " + shellQuote(dir) + " && (pgrep -x observe || echo none)");
  ASSERT_TRUE(stopped.status) << stopped.output;
  EXPECT_THAT(stopped.output, HasSubstr("ActiveState=inactive\nResult=success\n"));
  EXPECT_THAT(stopped.output, HasSubstr(fs::path(done[0]).filename().string()));
  EXPECT_THAT(stopped.output, HasSubstr("observe.log"));
  EXPECT_THAT(stopped.output, ::testing::EndsWith("none\n"));
  onBoard("rm -rf " + shellQuote(dir));
}

TEST_F(RemoteLayerOnBoard, CutLinkMakesBoundedCommandsFailInsteadOfHanging) {
  // Whatever happens below, the link comes back before the next test.
  struct LinkGuard {
    std::string name;
    bool cut = false;
    // The restore happens only if the cut succeeded, and it also runs when an ASSERT returns early
    // from inside the block.
    ~LinkGuard() {
      if (cut) {
        EXPECT_TRUE(BoardSim::restore(name));
      }
    }
  };

  // A command already running when the link goes stalls; its context's deadline ends it.
  auto ctx = Context::withTimeout(Context::background(), 8s);
  auto running = sshCommandContext(ctx, "root", host(), standardSSHOptions(),
                                   "echo connected; sleep 30; echo finished");
  ASSERT_TRUE(running);
  std::vector<std::string> seen;
  Status result;
  {
    LinkGuard link{board_->name};
    result = streamLines(*running, [&](std::string_view line, OutputStream) {
      seen.emplace_back(line);
      // Cutting only after "connected" arrives makes sure the command is already running when the
      // link drops.
      if (line == "connected") link.cut = bool(BoardSim::cut(board_->name));
    });
    ASSERT_TRUE(link.cut) << ::testing::PrintToString(seen);

    // A new connection while the link is down: the probe options' connect timeout ends it.
    auto probe = sshCommandContext(guarded(), "root", host(), probeSSHOptions(3), "true");
    ASSERT_TRUE(probe);
    auto probed = combinedOutput(*probe);
    ASSERT_FALSE(probed.status);
    EXPECT_EQ(exitCode(probed.status.error()), 255);
    // "Connection timed out", or "No route to host" once the neighbour entry has expired.
    EXPECT_THAT(probed.output, StartsWith("ssh: connect to host " + host()));
  }
  ASSERT_FALSE(result);
  // The killed client is reported as "signal: killed", and the error is also tagged
  // kDeadlineExceeded.
  EXPECT_EQ(result.error().message(), "signal: killed");
  EXPECT_TRUE(result.error().is(kDeadlineExceeded));
  // "finished" never arrives, because the link dropped before the sleep ended.
  EXPECT_EQ(seen, std::vector<std::string>{"connected"});

  // The link is back: the same board answers again.
  auto again = runRemoteCommand(guarded(), "root", host(), "echo back");
  EXPECT_TRUE(again.status) << again.output;
  EXPECT_EQ(again.output, "back\n");
}

}  // namespace
}  // namespace qv::remote
