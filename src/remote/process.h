#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

// Child processes started from an argument vector (never through a local shell), with their
// output waited for, collected or read line by line.
namespace qv::remote {

// The program ran and ended unsuccessfully: "exit status N", or "signal: killed" and the like.
inline constexpr ErrorKind kExitStatus{"exit status"};
// The program could not be started (not found, not executable, bad working directory, ...).
inline constexpr ErrorKind kStartFailed{"start failed"};

// Longest line handed to a line handler; longer lines arrive in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// A prepared child process; nothing runs until one of the run functions below is called, and the
// same Command may be run again.
struct Command {
  // argv[0] is the program; without a '/' it is looked up on this process's PATH.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; unset means this process's own.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty means this process's own.
  std::string dir;
  // When set, the child (and every process in its process group) is killed with SIGKILL as soon
  // as the context ends; the run then returns "signal: killed" with the context's error as cause.
  ContextPtr context;
  // Bytes written to the child's standard input, which is then closed. Unset: /dev/null (or this
  // process's own standard input when inheritStdin is set).
  std::optional<std::string> stdinData;
  bool inheritStdin = false;

  const std::string& program() const { return argv.front(); }
};

// A Command for the program and its arguments.
Command makeCommand(std::string program, std::vector<std::string> args = {});

// This process's environment with the given variables set (or replaced), for Command::env.
std::vector<std::string> environWith(const std::map<std::string, std::string>& overrides);

// The exit code carried by an error of kind kExitStatus anywhere in the chain: N for
// "exit status N", -1 for a process ended by a signal; nothing for other errors.
std::optional<int> exitCode(const Error& err);

// Runs the command and waits; its output is discarded.
Status run(const Command& cmd);

struct CapturedOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  Status status;
};
// Runs the command and keeps standard output and standard error apart. The text is kept also
// beside an error.
CapturedOutput captureOutput(const Command& cmd);

struct CombinedOutput {
  std::string output;  // standard output and standard error interleaved as written
  Status status;
};
// Runs the command with standard output and standard error on one pipe.
CombinedOutput combinedOutput(const Command& cmd);

enum class OutputStream { kStdout, kStderr };
// Called once per line, on the thread that runs streamLines, never concurrently.
using LineHandler = std::function<void(std::string_view line, OutputStream from)>;

// Runs the command and hands over each line of standard output and standard error as soon as it
// is complete: a line ends at a line feed, a carriage return right before it is dropped, and a
// last line without a line feed counts too. A line longer than kMaxLineBytes is handed over in
// pieces of that size, so nothing is lost and memory stays bounded. Both pipes are read at the
// same time; returns after the last line, with the process's result.
Status streamLines(const Command& cmd, const LineHandler& onLine);

}  // namespace qv::remote
