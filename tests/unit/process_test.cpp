/*
 * Tests the child-process runner using sh scripts and small programs. It covers the run modes
 * (run, combinedOutput, captureOutput, streamLines) and how exit codes, signals and start failures
 * become errors with kinds. It also covers environment, directory and stdin handling, large
 * traffic on both pipes at once, the child's starting signal state and descriptors, and line
 * splitting at kMaxLineBytes. When a Context ends, the whole process group must be killed;
 * noChildrenLeft and processDead check that nothing is left running or unreaped.
 */
#include "remote/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"

namespace qv::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Command sh(std::string script) { return makeCommand("sh", {"-c", std::move(script)}); }

// True when this process has no child left, running or zombie.
bool noChildrenLeft() {
  // waitpid returns -1 with ECHILD only when there is no child at all. A running child gives 0,
  // and a zombie gives its pid, which also reaps it.
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A process that is gone or only a zombie waiting for its (new) parent.
bool processDead(pid_t pid) {
  // Polls for up to 200 × 10 ms, about two seconds, because the process may not have exited yet
  // when the check starts.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses can itself contain ')'. An empty read means /proc has no entry and the process
    // is gone.
    auto close = text.rfind(')');
    if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, ResultsOfTheRunModes) {
  // combinedOutput keeps stdout and stderr in one buffer, in the order the child wrote them.
  auto combined = combinedOutput(sh("echo out; echo err >&2; echo out2; exit 3"));
  EXPECT_EQ(combined.output, "out\nerr\nout2\n");
  ASSERT_FALSE(combined.status);
  EXPECT_EQ(combined.status.error().message(), "exit status 3");
  EXPECT_TRUE(combined.status.error().is(kExitStatus));
  EXPECT_EQ(exitCode(combined.status.error()), 3);

  auto captured = captureOutput(sh("echo out; echo err >&2"));
  EXPECT_TRUE(captured.status);
  EXPECT_EQ(captured.out, "out\n");
  EXPECT_EQ(captured.err, "err\n");

  EXPECT_TRUE(run(makeCommand("true")));
  auto failed = run(makeCommand("false"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1");

  // The shell kills itself, so the status reports the signal, and exitCode gives -1 instead of an
  // exit code.
  auto signalled = run(sh("kill -TERM $$"));
  ASSERT_FALSE(signalled);
  EXPECT_EQ(signalled.error().message(), "signal: terminated");
  EXPECT_EQ(exitCode(signalled.error()), -1);
  // exitCode goes by the error's kind, not its message: a plain Error with the same text yields no
  // code.
  EXPECT_EQ(exitCode(Error("exit status 3")), std::nullopt);
  EXPECT_TRUE(noChildrenLeft());
}

TEST(Process, StartFailuresAreErrorsAndStartNothing) {
  // The program is not on PATH, so the error carries both kStartFailed and kNotFound, and no
  // output is collected.
  auto missing = combinedOutput(makeCommand("qv-no-such-program-here", {"x"}));
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(),
            "exec: \"qv-no-such-program-here\": executable file not found in $PATH");
  EXPECT_TRUE(missing.status.error().is(kStartFailed));
  EXPECT_TRUE(missing.status.error().is(kNotFound));
  EXPECT_FALSE(exitCode(missing.status.error()));
  EXPECT_EQ(missing.output, "");

  // /etc/hostname exists but is not executable, so the failure comes from the exec attempt itself.
  auto notExecutable = run(makeCommand("/etc/hostname"));
  ASSERT_FALSE(notExecutable);
  EXPECT_TRUE(notExecutable.error().is(kStartFailed));
  EXPECT_THAT(notExecutable.error().message(), StartsWith("fork/exec /etc/hostname: "));

  Command badDir = makeCommand("true");
  badDir.dir = "/qv-no-such-dir";
  auto chdirFailed = run(badDir);
  ASSERT_FALSE(chdirFailed);
  EXPECT_EQ(chdirFailed.error().message(), "chdir /qv-no-such-dir: No such file or directory");
  EXPECT_TRUE(chdirFailed.error().is(kStartFailed));

  // A Command with no argv cannot start and is reported as a start failure.
  auto empty = run(Command{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(kStartFailed));
  EXPECT_TRUE(noChildrenLeft());
}

TEST(Process, EnvironmentWorkingDirectoryAndStandardInput) {
  Command cmd = sh("printf '%s|%s|' \"$QV_A\" \"$HOME\"; pwd; cat");
  // env replaces the whole environment. HOME is absent, so it prints as empty, and PATH is
  // supplied so the shell can still find cat.
  cmd.env = std::vector<std::string>{"QV_A=one two", "PATH=/usr/bin:/bin"};
  cmd.dir = "/tmp";
  cmd.stdinData = "from stdin";
  auto result = captureOutput(cmd);
  EXPECT_TRUE(result.status) << result.status.error().message();
  EXPECT_EQ(result.out, "one two||/tmp\nfrom stdin");

  ::setenv("QV_PROCESS_TEST", "inherited", 1);
  Command inherit = sh("printf '%s %s' \"$QV_PROCESS_TEST\" \"$QV_B\"");
  // environWith overlays the given pairs on the current environment, so QV_PROCESS_TEST is
  // overridden rather than dropped. After reset the child inherits this process's environment,
  // where QV_B is unset.
  inherit.env = environWith({{"QV_B", "set"}, {"QV_PROCESS_TEST", "replaced"}});
  EXPECT_EQ(captureOutput(inherit).out, "replaced set");
  inherit.env.reset();
  EXPECT_EQ(captureOutput(inherit).out, "inherited ");

  // Without stdinData the child reads an empty standard input instead of ours.
  EXPECT_EQ(captureOutput(makeCommand("cat")).out, "");
}

TEST(Process, LargeInputAndOutputFlowAtTheSameTime) {
  // More than 3 MiB is far beyond a pipe buffer. If the runner wrote all the input before reading
  // output, cat would block on a full stdout and both sides would stall. The i / 4096 term makes
  // each 4 KiB block differ, so shifted or repeated blocks are caught.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  Command cat = makeCommand("cat");
  cat.stdinData = big;
  auto result = captureOutput(cat);
  EXPECT_TRUE(result.status);
  EXPECT_TRUE(result.out == big) << "got " << result.out.size() << " bytes";

  // A child that never reads its input neither blocks the run nor raises SIGPIPE here.
  Command ignoring = makeCommand("true");
  // true exits without reading, so writing its input hits a broken pipe. That must neither fail
  // the run nor signal this process.
  ignoring.stdinData = big;
  EXPECT_TRUE(run(ignoring));
}

TEST(Process, ChildStartsWithDefaultSignalsAndWithoutOurDescriptors) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // If the child did not reset signal state, it would inherit the blocked SIGTERM and ignored
  // SIGPIPE set here, and the shell would survive its own kill and reach "exit 0".
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto blocked = run(sh("kill -TERM $$; exit 0"));
  auto pipeSignal = run(sh("kill -PIPE $$; exit 0"));
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "signal: terminated");
  ASSERT_FALSE(pipeSignal);
  EXPECT_EQ(pipeSignal.error().message(), "signal: broken pipe");

  // Descriptors 0 to 2 are already taken, so a fresh open gets 3 or higher. The child's shell
  // finds that number under /proc/self/fd only if the descriptor was inherited.
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto result = captureOutput(
      sh("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo clean"));
  ::close(fd);
  EXPECT_EQ(result.out, "clean\n");
}

struct Line {
  std::string text;
  OutputStream from;
  bool operator==(const Line&) const = default;
};
// Lets gtest print a Line in failure messages as its stream tag followed by the quoted text.
void PrintTo(const Line& l, std::ostream* os) {
  *os << (l.from == OutputStream::kStdout ? "out:" : "err:") << ::testing::PrintToString(l.text);
}

// Collects every callback invocation in order, together with the final status that streamLines
// returns after the lines.
std::pair<std::vector<Line>, Status> streamAll(const Command& cmd) {
  std::vector<Line> lines;
  Status status = streamLines(cmd, [&](std::string_view line, OutputStream from) {
    lines.push_back(Line{std::string(line), from});
  });
  return {std::move(lines), std::move(status)};
}

TEST(Process, StreamedLines) {
  // Lines are cut into pieces of kMaxLineBytes. Exactly that many bytes plus a newline is one
  // line, and one more byte gives a second line, but a newline right after a full piece adds no
  // empty line. CRLF loses its CR, a lone CR stays, and an unterminated last line is still
  // delivered.
  const std::string k64(kMaxLineBytes, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"nothing", "", {}},
      {"crlf and unterminated last line", "a\r\nb", {"a", "b"}},
      {"empty lines", "\n\nc\n", {"", "", "c"}},
      {"lone carriage returns stay", "a\rb\nx\r", {"a\rb", "x\r"}},
      {"utf-8 unchanged", "リモート\n", {"リモート"}},
      {"exactly the limit", k64 + "\n", {k64}},
      {"limit with crlf", k64 + "\r\n" + "z", {k64, "z"}},
      {"one byte over", k64 + "y\n", {k64, "y"}},
      {"long unterminated", k64 + k64 + "tail", {k64, k64, "tail"}},
      {"two limits then newline", k64 + k64 + "\nq", {k64, k64, "q"}},
  };
  for (const auto& c : cases) {
    Command cat = makeCommand("cat");
    cat.stdinData = c.input;
    auto [lines, status] = streamAll(cat);
    EXPECT_TRUE(status) << c.name;
    std::vector<std::string> texts;
    for (auto& l : lines) {
      EXPECT_EQ(l.from, OutputStream::kStdout) << c.name;
      texts.push_back(l.text);
    }
    EXPECT_EQ(texts, c.lines) << c.name;
  }
}

TEST(Process, StreamedLinesFromBothPipesThenTheExitStatus) {
  auto [lines, status] =
      streamAll(sh("echo one; echo two >&2; sleep 0.05; echo three; printf four >&2; exit 2"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "exit status 2");
  EXPECT_THAT(
      lines,
      ElementsAre(Line{"one", OutputStream::kStdout}, Line{"two", OutputStream::kStderr},
                  Line{"three", OutputStream::kStdout}, Line{"four", OutputStream::kStderr}));
}

TEST(Process, AVeryLongLineIsDrainedWithBoundedPieces) {
  // 8 MiB without a line feed: the pipe keeps being drained and the process can finish.
  auto [lines, status] = streamAll(sh("head -c 8388608 /dev/zero | tr '\\0' x; echo; echo end"));
  EXPECT_TRUE(status);
  // The 8388608 bytes arrive as full pieces, and the newline right after the last piece adds no
  // empty line, so only "end" follows them.
  ASSERT_EQ(lines.size(), 8388608 / kMaxLineBytes + 1);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text.size(), kMaxLineBytes);
  }
  EXPECT_EQ(lines.back().text, "end");
}

TEST(Process, ContextEndKillsTheWholeGroupAndReapsIt) {
  struct Case {
    std::string name;
    std::function<ContextPtr()> makeContext;
    std::function<void(const ContextPtr&)> end;
    const ErrorKind* reason;
  };
  // The deadline ends the run on its own after 300 ms. The cancel case sleeps 300 ms on a second
  // thread and then cancels, which gives the children time to start.
  std::vector<Case> cases = {
      {"deadline", [] { return Context::withTimeout(Context::background(), 300ms); },
       [](const ContextPtr&) {}, &kDeadlineExceeded},
      {"cancel", [] { return Context::withCancel(Context::background()); },
       [](const ContextPtr& ctx) {
         std::this_thread::sleep_for(300ms);
         ctx->cancel();
       },
       &kCanceled},
  };
  for (const auto& c : cases) {
    // The background sleep holds the output pipe open after its shell is gone; the group kill
    // ends it too, so the run cannot hang on the pipe.
    Command cmd = sh("sleep 60 & echo $!; exec sleep 60");
    cmd.context = c.makeContext();
    std::thread ender([&] { c.end(cmd.context); });
    auto result = combinedOutput(cmd);
    // The thread is joined before asserting because it refers to cmd and c, which must outlive it.
    ender.join();
    ASSERT_FALSE(result.status) << c.name;
    EXPECT_EQ(result.status.error().message(), "signal: killed") << c.name;
    // Both the ending reason and kExitStatus are attached to the same error.
    EXPECT_TRUE(result.status.error().is(*c.reason)) << c.name;
    EXPECT_TRUE(result.status.error().is(kExitStatus)) << c.name;
    int grandchild = 0;
    std::string text(trimSpace(result.output));
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), grandchild).ec, std::errc())
        << c.name << ": " << result.output;
    // Once its shell is gone, the grandchild gets a new parent and may linger as that parent's
    // zombie, which processDead accepts as dead.
    EXPECT_TRUE(processDead(grandchild)) << c.name;
    EXPECT_TRUE(noChildrenLeft()) << c.name;
  }
}

TEST(Process, EndedContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  // The pid in the name keeps parallel runs apart. touch would create the file, so its absence
  // proves the program never ran.
  std::string marker = ::testing::TempDir() + "/qv-started-" + std::to_string(::getpid());
  Command cmd = makeCommand("touch", {marker});
  cmd.context = ctx;
  auto status = run(cmd);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, CancelStopsALineStream) {
  auto ctx = Context::withCancel(Context::background());
  Command cmd = sh("i=0; while :; do echo line $i; i=$((i+1)); sleep 0.01; done");
  cmd.context = ctx;
  int seen = 0;
  auto status = streamLines(cmd, [&](std::string_view line, OutputStream) {
    EXPECT_THAT(std::string(line), StartsWith("line "));
    // Cancels from inside the callback. Lines already read may still arrive before the kill takes
    // effect, so seen can end above 5.
    if (++seen == 5) ctx->cancel();
  });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("killed"));
  EXPECT_GE(seen, 5);
  EXPECT_TRUE(noChildrenLeft());
}

}  // namespace
}  // namespace qv::remote
