#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qv::testing {

// The real program started for a test: its own temporary configuration and data directories,
// a free port, standard output and standard error kept for inspection.
class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
    std::string workDir;                     // default: a fresh temporary directory
    bool waitForListen = true;
    std::string binary;  // default: the program under test (QV_BINARY)
    // Words run in front of the binary (a program that execs its arguments, keeping the PID),
    // e.g. the board simulator's client wrapper; the first is looked up on PATH.
    std::vector<std::string> launcher;
  };

  explicit ServerProcess(Options options);
  ServerProcess() : ServerProcess(Options{}) {}
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& root() const { return root_; }  // temp dir holding config/, data/, work/
  std::string configDir() const { return root_ + "/config/quelvane-webui"; }
  std::string dataDir() const { return root_ + "/data"; }

  // Sends a signal and waits for the exit status (-1 when it had to be killed).
  int stop(int signal = 2, int waitSeconds = 20);
  // Waits for the process to end by itself; its exit status.
  int waitExit(int waitSeconds = 20);
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// Lines of the process log that no test expected: everything but lines containing one of the
// allowed fragments.
std::vector<std::string> unexpectedLogLines(const std::string& log,
                                            const std::vector<std::string>& allowed);

int freePort();
std::string makeTempDir(const std::string& prefix);
void removeTree(const std::string& path);

}  // namespace qv::testing
