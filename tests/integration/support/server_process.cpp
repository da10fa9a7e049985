/*
 * Starts the program under test as a child process in its own temporary tree. The constructor
 * creates config/, data/ and a work directory, and picks a port. It copies and filters the
 * inherited environment, applies the test's overrides, then forks and execs with stdout and stderr
 * sent to log files. Unless disabled, it polls until the port accepts connections. stop and
 * waitExit reap the child and cache its status in exitStatus_; the destructor kills a child still
 * running, then removes the tree.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qv::testing {
namespace fs = std::filesystem;

// Binding port 0 on loopback lets the kernel pick an unused port; the socket is closed and only
// the number is returned.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string makeTempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, e.g.
  // /tmp/qv-server-XXXXXX becomes /tmp/qv-server-k3Fq9z.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a missing path or a failed removal into a silent no-op instead
  // of an exception, as the destructors need.
  fs::remove_all(path, ec);
}

namespace {
bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ServerProcess::ServerProcess(Options options) {
  root_ = makeTempDir("qv-server");
  fs::create_directories(root_ + "/config");
  fs::create_directories(root_ + "/data");
  std::string workDir = options.workDir.empty() ? root_ + "/work" : options.workDir;
  fs::create_directories(workDir);
  port_ = freePort();

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // These are dropped so the outer environment cannot change the server's address, port, password
  // or remote URLs; Options::env can set them again.
  for (const char* name : {"BIND_ADDRESS", "WEBUI_PORT", "PORT", "AUTH_PASSWORD", "UPDATE_URL",
                           "BITSTREAM_BASE_URL", "DOCS_URL"}) {
    env.erase(name);
  }
  env["XDG_CONFIG_HOME"] = root_ + "/config";
  env["QUELVANE_DATA_DIR"] = root_ + "/data";
  env["WEBUI_PORT"] = std::to_string(port_);
  for (auto& [k, v] : options.env) env[k] = v;
  // A WEBUI_PORT from options.env wins: {"WEBUI_PORT", "8123"} makes port_ 8123, so baseURL and
  // the listen wait follow it.
  if (env["WEBUI_PORT"] != std::to_string(port_)) port_ = std::atoi(env["WEBUI_PORT"].c_str());

  // envStrings and argStrings own the storage that the char* arrays point into, so they must live
  // until execve in the child.
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings = options.launcher;
  argStrings.push_back(options.binary.empty() ? std::string(QV_BINARY) : options.binary);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string out = root_ + "/stdout.log", err = root_ + "/stderr.log";
  pid_ = ::fork();
  // In the child only: fds 1 and 2 go to the log files and stdin to /dev/null; a failed chdir or
  // exec exits with 127.
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    // With a launcher, execvpe searches PATH for its first word; without one, the binary path is
    // used as given.
    if (options.launcher.empty()) {
      ::execve(argv[0], argv.data(), envp.data());
    } else {
      ::execvpe(argv[0], argv.data(), envp.data());
    }
    ::_exit(127);
  }
  if (!options.waitForListen) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Checks every 20 ms. Returns once the port accepts a connection. If the child has already
  // exited, records its status and throws with its stderr. After 30 s without a connection, it
  // also throws.
  while (std::chrono::steady_clock::now() < deadline) {
    if (canConnect(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A normal exit gives its code; death by signal N gives 128 + N, so SIGKILL gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      throw std::runtime_error("server exited early: " + stderrText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not listen: " + stderrText());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGKILL, 10);
  removeTree(root_);
}

int ServerProcess::waitExit(int waitSeconds) {
  // Already reaped or never started: the cached status, -1 by default.
  if (pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

int ServerProcess::stop(int signal, int waitSeconds) {
  if (pid_ <= 0) return exitStatus_;
  ::kill(pid_, signal);
  return waitExit(waitSeconds);
}

std::string ServerProcess::stdoutText() const { return slurp(root_ + "/stdout.log"); }
std::string ServerProcess::stderrText() const { return slurp(root_ + "/stderr.log"); }

// Returns non-empty lines containing none of the fragments, in order: with allowed {"listening"},
// "warning: x" is kept and "listening on :8080" dropped; an empty allowed list keeps every
// non-empty line.
std::vector<std::string> unexpectedLogLines(const std::string& log,
                                            const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    bool ok = false;
    for (const auto& fragment : allowed) ok = ok || line.find(fragment) != std::string::npos;
    if (!ok) out.push_back(line);
  }
  return out;
}

}  // namespace qv::testing
