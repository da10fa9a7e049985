/*
 * Drives the external boardsim script for integration tests. Each call runs it as a child process
 * with BOARDSIM_STATE and BOARDSIM_SUBNET from env(), so the boards of one object live in its own
 * temporary state directory and subnet. run returns the exit code, while up, exec, cut and restore
 * throw when boardsim fails. The destructor takes every board down and then deletes the state
 * directory.
 */
#include "scoped_board_sim.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "remote/process.h"
#include "server_process.h"

namespace qv::testing {
namespace {

std::string boardsimPath() { return std::string(QV_SOURCE_DIR) + "/tests/support/boardsim"; }

}  // namespace

ScopedBoardSim::ScopedBoardSim(std::string subnet)
    : state_(makeTempDir("qv-boardsim")), subnet_(std::move(subnet)) {}

ScopedBoardSim::~ScopedBoardSim() {
  std::string out;
  // A failure is only printed, because throwing from a destructor would end the program; the state
  // directory is removed either way.
  if (run({"down", "--all"}, &out) != 0) {
    ::fprintf(stderr, "boardsim down --all failed: %s\n", out.c_str());
  }
  removeTree(state_);
}

bool ScopedBoardSim::available(std::string* why) {
  if (::geteuid() != 0) {
    *why = "simulated boards need root (network and mount namespaces)";
    return false;
  }
  return true;
}

std::map<std::string, std::string> ScopedBoardSim::env() const {
  return {{"BOARDSIM_STATE", state_}, {"BOARDSIM_SUBNET", subnet_}};
}

std::vector<std::string> ScopedBoardSim::clientLauncher() const {
  return {boardsimPath(), "client", "--"};
}

int ScopedBoardSim::run(const std::vector<std::string>& args, std::string* output) {
  remote::Command cmd = remote::makeCommand(boardsimPath(), args);
  cmd.env = remote::environWith(env());
  remote::CombinedOutput res = remote::combinedOutput(cmd);
  if (output) *output = res.output;
  // Success maps to 0; otherwise the process's exit code, or -1 when exitCode yields none.
  if (res.status) return 0;
  auto code = remote::exitCode(res.status.error());
  return code ? *code : -1;
}

ScopedBoardSim::Board ScopedBoardSim::up(const std::string& name,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> words{"up", name};
  words.insert(words.end(), args.begin(), args.end());
  remote::Command cmd = remote::makeCommand(boardsimPath(), words);
  cmd.env = remote::environWith(env());
  remote::CapturedOutput res = remote::captureOutput(cmd);
  if (!res.status) {
    throw std::runtime_error("boardsim up " + name + " failed: " + res.status.error().message() +
                             "\n" + res.err);
  }
  std::map<std::string, std::string> values;
  std::istringstream in(res.out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // The values are shell-quoted only when they need it; ours never do.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    values[line.substr(0, eq)] = value;
  }
  return Board{name,
               values["BOARD_HOST"],
               values["BOARD_USER"],
               values["BOARD_MAC"],
               values["BOARD_HOSTNAME"],
               values["BOARD_HOME"]};
}

std::string ScopedBoardSim::exec(const std::string& name, const std::string& shellLine) {
  std::string out;
  // The shell line is passed to sh -c as a single argument, so it may contain pipes and
  // redirections.
  int status = run({"exec", name, "--", "sh", "-c", shellLine}, &out);
  if (status != 0) {
    throw std::runtime_error("boardsim exec " + name + " failed (" + std::to_string(status) +
                             "): " + out);
  }
  return out;
}

void ScopedBoardSim::cut(const std::string& name) {
  std::string out;
  if (run({"cut", name}, &out) != 0) throw std::runtime_error("boardsim cut failed: " + out);
}

void ScopedBoardSim::restore(const std::string& name) {
  std::string out;
  if (run({"restore", name}, &out) != 0)
    throw std::runtime_error("boardsim restore failed: " + out);
}

}  // namespace qv::testing
