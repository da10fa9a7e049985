#include "remote/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>

extern char** environ;

namespace qv::remote {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error startError(std::string message, Error cause) {
  return Error::withCause(std::move(message), std::move(cause), kStartFailed);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, otherwise the first executable file of that
// name on PATH (an empty PATH entry means the current directory).
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (!program.empty() && isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(startError(fmt::format("exec: \"{}\": executable file not found in $PATH", program),
                         Error("executable file not found in $PATH", kNotFound)));
}

// Kills the child's process group when the bound context ends. The child is reaped only under
// mu_, so a kill never reaches a process that reused the pid.
class KillSwitch {
 public:
  KillSwitch() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~KillSwitch() { closeFd(wakeFd_); }
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  void setPid(pid_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }

  void kill() {
    std::lock_guard lock(mu_);
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      killed_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  // Waits for the child to end and reaps it; its wait status, or the errno of a failed wait.
  std::expected<int, int> reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = 0;
    pid_t got = -1;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (got < 0) return std::unexpected(errno);
    return status;
  }

  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }
  int wakeFd() const { return wakeFd_; }

 private:
  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int wakeFd_ = -1;
};

std::string signalName(int sig) {
  const char* text = ::sigdescr_np(sig);
  if (text == nullptr) return fmt::format("signal {}", sig);
  std::string name = text;
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

Status statusFromWait(int status, bool killedByContext, const ContextPtr& ctx) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string message;
  if (WIFEXITED(status)) {
    message = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    message = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) message += " (core dumped)";
  } else {
    message = fmt::format("wait status {}", status);
  }
  if (killedByContext && ctx) {
    if (auto why = ctx->err()) return fail(Error::withCause(std::move(message), *why, kExitStatus));
  }
  return fail(std::move(message), kExitStatus);
}

// Writes to a pipe whose reader is gone without raising SIGPIPE in this process.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int savedErrno = errno;
  if (n < 0 && errno == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = savedErrno;
  return n;
}

enum class Sink { kDiscard, kPipe, kSameAsStdout };

using DataHandler = std::function<void(OutputStream, std::string_view)>;

struct SpawnPlan {
  Sink out = Sink::kDiscard;
  Sink err = Sink::kDiscard;
};

// Starts the command, moves data between this process and the child's pipes until they are all
// closed (or the context ends), then reaps the child.
Status execute(const Command& cmd, SpawnPlan plan, const DataHandler& onData) {
  if (cmd.argv.empty()) return fail("exec: no command", kStartFailed);
  if (cmd.context && cmd.context->done()) return fail(*cmd.context->err());

  auto path = lookPath(cmd.program());
  if (!path) return fail(path.error());
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return fail(startError(fmt::format("chdir {}: {}", cmd.dir, std::strerror(errno)),
                             errnoError("chdir", errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(startError(fmt::format("chdir {}: not a directory", cmd.dir),
                             errnoError("chdir", ENOTDIR)));
    }
  }

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  auto makePipe = [](int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; };
  if ((cmd.stdinData && !makePipe(inPipe)) || (plan.out == Sink::kPipe && !makePipe(outPipe)) ||
      (plan.err == Sink::kPipe && !makePipe(errPipe))) {
    int e = errno;
    closeAll();
    return fail(startError(fmt::format("pipe: {}", std::strerror(e)), errnoError("pipe", e)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cmd.stdinData) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else if (!cmd.inheritStdin) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (plan.out == Sink::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (plan.err == Sink::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  } else if (plan.err == Sink::kSameAsStdout) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors of other parts of this process that lack close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  // Its own session: a process group that can be killed as a whole, and no controlling terminal,
  // so a client program fails instead of waiting for someone to answer a prompt on our console.
  // Signal mask and dispositions start from the defaults whatever this process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  auto killSwitch = std::make_shared<KillSwitch>();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(),
                         cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return fail(startError(fmt::format("fork/exec {}: {}", *path, std::strerror(rc)),
                           errnoError("fork/exec", rc)));
  }
  killSwitch->setPid(pid);
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);

  Context::CallbackId callback = 0;
  if (cmd.context) callback = cmd.context->onDone([killSwitch] { killSwitch->kill(); });

  std::string_view pending = cmd.stdinData ? std::string_view(*cmd.stdinData) : "";
  if (cmd.stdinData && pending.empty()) closeFd(inPipe[1]);
  for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  std::vector<char> buf(kReadChunk);
  enum class ReadResult { kData, kAgain, kEnd };
  // Reads what is there; at the end of the pipe (or on an error) the pipe is closed.
  auto readSome = [&](int& fd, OutputStream from) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      onData(from, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      return ReadResult::kData;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadResult::kAgain;
    closeFd(fd);
    return ReadResult::kEnd;
  };

  bool woken = false;
  while (!woken && (inPipe[1] >= 0 || outPipe[0] >= 0 || errPipe[0] >= 0)) {
    pollfd fds[4];
    nfds_t count = 0;
    auto add = [&](int fd, short events) {
      fds[count].fd = fd;
      fds[count].events = events;
      fds[count].revents = 0;
      ++count;
    };
    add(killSwitch->wakeFd(), POLLIN);
    if (inPipe[1] >= 0) add(inPipe[1], POLLOUT);
    if (outPipe[0] >= 0) add(outPipe[0], POLLIN);
    if (errPipe[0] >= 0) add(errPipe[0], POLLIN);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == killSwitch->wakeFd()) {
        woken = true;
      } else if (fd == inPipe[1]) {
        ssize_t n = writeNoSigpipe(fd, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) closeFd(inPipe[1]);
      } else if (fd == outPipe[0]) {
        readSome(outPipe[0], OutputStream::kStdout);
      } else if (fd == errPipe[0]) {
        readSome(errPipe[0], OutputStream::kStderr);
      }
    }
  }
  // The context ended: the group is killed; keep what the pipes still hold, then let go.
  if (woken) {
    while (outPipe[0] >= 0 && readSome(outPipe[0], OutputStream::kStdout) == ReadResult::kData) {
    }
    while (errPipe[0] >= 0 && readSome(errPipe[0], OutputStream::kStderr) == ReadResult::kData) {
    }
  }
  closeAll();

  auto status = killSwitch->reap();
  if (cmd.context && callback != 0) cmd.context->removeCallback(callback);
  if (!status) {
    return fail(errnoError("wait", status.error()));
  }
  return statusFromWait(*status, killSwitch->killed(), cmd.context);
}

// Splits a byte stream into lines for a LineHandler.
class LineSplitter {
 public:
  LineSplitter(const LineHandler& onLine, OutputStream from) : onLine_(onLine), from_(from) {}

  void feed(std::string_view data) {
    buf_.append(data);
    std::size_t start = 0;
    while (true) {
      auto nl = buf_.find('\n', start);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        emit(line);
        start = nl + 1;
        continue;
      }
      std::size_t rest = buf_.size() - start;
      // Hold back one byte more than the limit when it is a CR that a LF may still follow.
      if (rest > kMaxLineBytes && !(rest == kMaxLineBytes + 1 && buf_.back() == '\r')) {
        onLine_(std::string_view(buf_.data() + start, kMaxLineBytes), from_);
        start += kMaxLineBytes;
        continue;
      }
      break;
    }
    buf_.erase(0, start);
  }

  void finish() {
    if (!buf_.empty()) emit(buf_);
    buf_.clear();
  }

 private:
  void emit(std::string_view line) {
    do {
      auto piece = line.substr(0, kMaxLineBytes);
      onLine_(piece, from_);
      line.remove_prefix(piece.size());
    } while (!line.empty());
  }

  const LineHandler& onLine_;
  OutputStream from_;
  std::string buf_;
};

}  // namespace

Command makeCommand(std::string program, std::vector<std::string> args) {
  Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(std::move(program));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  return cmd;
}

std::vector<std::string> environWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto name = kv.substr(0, kv.find('='));
    if (!overrides.contains(std::string(name))) env.emplace_back(kv);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::optional<int> exitCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &kExitStatus) continue;
    std::string_view text = e->message();
    constexpr std::string_view prefix = "exit status ";
    if (!text.starts_with(prefix)) return -1;
    text.remove_prefix(prefix.size());
    int code = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (ec != std::errc() || end != text.data() + text.size()) return -1;
    return code;
  }
  return std::nullopt;
}

Status run(const Command& cmd) {
  return execute(cmd, SpawnPlan{}, [](OutputStream, std::string_view) {});
}

CapturedOutput captureOutput(const Command& cmd) {
  CapturedOutput result;
  result.status = execute(cmd, SpawnPlan{Sink::kPipe, Sink::kPipe},
                          [&](OutputStream from, std::string_view data) {
                            (from == OutputStream::kStdout ? result.out : result.err).append(data);
                          });
  return result;
}

CombinedOutput combinedOutput(const Command& cmd) {
  CombinedOutput result;
  result.status = execute(cmd, SpawnPlan{Sink::kPipe, Sink::kSameAsStdout},
                          [&](OutputStream, std::string_view data) { result.output.append(data); });
  return result;
}

Status streamLines(const Command& cmd, const LineHandler& onLine) {
  LineSplitter out(onLine, OutputStream::kStdout);
  LineSplitter err(onLine, OutputStream::kStderr);
  Status status = execute(cmd, SpawnPlan{Sink::kPipe, Sink::kPipe},
                          [&](OutputStream from, std::string_view data) {
                            (from == OutputStream::kStdout ? out : err).feed(data);
                          });
  out.finish();
  err.finish();
  return status;
}

}  // namespace qv::remote
