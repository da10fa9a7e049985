/*
 * Drives the boardsim helper script as a child process for tests. enterClientNamespace runs once
 * while the process has one thread. It brings down boards left by an earlier run, keeps a
 * descriptor to the starting mount namespace, moves the process into a private mount namespace and
 * bind-mounts the simulator's client ssh directory over /root/.ssh. After that, command wraps each
 * boardsim call in nsenter back into the saved namespace, so the simulator sees the original
 * mounts while the test's own ssh sees the client files. The file-scope unavailable string records
 * why setup failed, and it is empty when the simulator is usable.
 */
#include "board_sim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qv::testing {
namespace {

// Stays -1 until enterClientNamespace opens it. command checks for >= 0 to decide whether to go
// through nsenter, so the initial downAll runs boardsim directly.
int originalMountNs = -1;
// Non-empty from the start, so available() is false until enterClientNamespace has fully
// succeeded.
std::string unavailable = "the board simulator was not set up";

std::string stateDir() {
  const char* dir = std::getenv("BOARDSIM_STATE");
  // An empty BOARDSIM_STATE is treated the same as an unset one.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/boardsim";
}

std::string boardsimPath() { return std::string(QV_SOURCE_DIR) + "/tests/support/boardsim"; }

// A value as boardsim prints it: plain, or in single quotes with '\'' for a quote.
std::string unquoteShellWord(std::string_view v) {
  std::string out;
  bool quoted = false;
  // Example: 'it'\''s' becomes it's. The first quote turns quoting on and "it" is kept; the next
  // quote turns it off; the backslash outside quotes takes the following quote literally; then 's'
  // is read quoted.
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == '\\' && !quoted && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status runQuiet(const std::vector<std::string>& args) {
  // Output is the combined stdout and stderr, so the wrapped error carries whatever boardsim
  // printed.
  auto result = remote::combinedOutput(BoardSim::command(args));
  if (!result.status) {
    return fail(Error::wrap(fmt::format("boardsim {}: {}", args.front(), result.output),
                            result.status.error()));
  }
  return {};
}

}  // namespace

remote::Command BoardSim::command(const std::vector<std::string>& args) {
  remote::Command cmd;
  if (originalMountNs >= 0) {
    // /proc/<pid>/fd/<n> names the descriptor opened before unshare, so nsenter puts boardsim back
    // into the process's starting mount namespace.
    cmd.argv = {"nsenter", fmt::format("--mount=/proc/{}/fd/{}", ::getpid(), originalMountNs), "--",
                boardsimPath()};
  } else {
    cmd.argv = {boardsimPath()};
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // The state directory is passed explicitly so that the child uses the same directory this
  // process resolved.
  cmd.env = remote::environWith({{"BOARDSIM_STATE", stateDir()}});
  return cmd;
}

bool BoardSim::enterClientNamespace(std::string* why) {
  auto refuse = [&](std::string reason) {
    unavailable = std::move(reason);
    if (why != nullptr) *why = unavailable;
    return false;
  };
  // unshare(CLONE_NEWNS) and mount both need root; without it the simulator is reported
  // unavailable.
  if (::geteuid() != 0) return refuse("the board simulator needs root");
  // Leftovers of an earlier run go first; this also creates the client key.
  if (auto ok = downAll(); !ok) return refuse(ok.error().message());
  // Opened before unshare so that the descriptor still refers to the original namespace
  // afterwards.
  originalMountNs = ::open("/proc/self/ns/mnt", O_RDONLY);
  if (originalMountNs < 0)
    return refuse(fmt::format("open mount namespace: {}", std::strerror(errno)));
  if (::unshare(CLONE_NEWNS) != 0) return refuse(fmt::format("unshare: {}", std::strerror(errno)));
  // Marking every mount private and recursive keeps the bind mount below from propagating back
  // into the original namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return refuse(fmt::format("make / private: {}", std::strerror(errno)));
  }
  ::mkdir("/root/.ssh", 0700);
  std::string clientDir = stateDir() + "/client/ssh";
  // Bind-mounts the simulator's client ssh directory over /root/.ssh, so ssh started from this
  // process uses the simulator's key and known_hosts.
  if (::mount(clientDir.c_str(), "/root/.ssh", nullptr, MS_BIND, nullptr) != 0) {
    return refuse(fmt::format("bind {}: {}", clientDir, std::strerror(errno)));
  }
  ::setenv("HOME", "/root", 1);
  // Clearing the reason is what makes available() true.
  unavailable.clear();
  return true;
}

bool BoardSim::available() { return unavailable.empty(); }
const std::string& BoardSim::unavailableReason() { return unavailable; }

Result<Board> BoardSim::up(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"up", name};
  all.insert(all.end(), args.begin(), args.end());
  auto result = remote::captureOutput(command(all));
  if (!result.status) {
    return fail(
        Error::wrap(fmt::format("boardsim up {}: {}", name, result.err), result.status.error()));
  }
  Board board;
  board.name = name;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only KEY=value lines are kept, split at the first '='. A repeated key keeps its last value.
    board.fields[line.substr(0, eq)] = unquoteShellWord(std::string_view(line).substr(eq + 1));
  }
  board.host = board.fields["BOARD_HOST"];
  board.home = board.fields["BOARD_HOME"];
  // BOARD_HOST is required, while BOARD_HOME may be empty. Reading through operator[] leaves both
  // keys in fields even when boardsim did not print them.
  if (board.host.empty()) return fail("boardsim up printed no BOARD_HOST: " + result.out);
  return board;
}

Status BoardSim::down(const std::string& name) { return runQuiet({"down", name}); }
Status BoardSim::downAll() { return runQuiet({"down", "--all"}); }
Status BoardSim::cut(const std::string& name) { return runQuiet({"cut", name}); }
Status BoardSim::restore(const std::string& name) { return runQuiet({"restore", name}); }

remote::CapturedOutput BoardSim::exec(const std::string& name, const std::string& script) {
  // The script goes to sh -c through boardsim exec, not over ssh, so it runs even when the board's
  // network is cut.
  return remote::captureOutput(command({"exec", name, "--", "sh", "-c", script}));
}

remote::CapturedOutput BoardSim::checkClean() {
  return remote::captureOutput(command({"check-clean"}));
}

}  // namespace qv::testing
