/*
 * Runs the built binary's --set-password mode as a child process, either with a pipe on standard
 * input or on a pseudo-terminal, and checks its exit status, what it printed and the config file
 * it left behind. cliEnvironment builds the child's environment, execCLI replaces the forked child
 * with the program, and waitStatus or the terminal loop turns the child's end into an Outcome. The
 * PasswordCLITest fixture gives each test a fresh XDG config home and removes it afterwards. One
 * success test also starts the server on the written file and logs in with the new password.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_client.h"
#include "server_process.h"

// The child gets an explicit environment from execve rather than inheriting one, so the parent's
// entries are copied from here.
extern char** environ;

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes; a missing file gives an empty string because the failed stream
// yields no characters.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// status stays -1 only when the terminal run's child has not exited by the deadline.
struct Outcome {
  int status = -1;
  std::string err;  // standard error (with a terminal: everything the terminal showed)
};

// The environment of a --set-password run: its own configuration home, nothing inherited that
// changes the result.
std::vector<std::string> cliEnvironment(const std::string& configHome,
                                        const std::map<std::string, std::string>& extra) {
  // A map both removes duplicate names and sorts them. Later assignments overwrite earlier ones,
  // so entries in extra win over inherited values and over XDG_CONFIG_HOME. Inherited entries
  // without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removed so the caller's shell cannot change the bind address, password or port the program
  // sees; a test that needs one, such as BIND_ADDRESS, passes it back through extra.
  for (const char* name : {"BIND_ADDRESS", "AUTH_PASSWORD", "WEBUI_PORT", "PORT"}) env.erase(name);
  env["XDG_CONFIG_HOME"] = configHome;
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Runs only in a forked child. args and env are taken by value so data() yields writable char
// buffers that live until execve. On a failed chdir or exec it leaves with _exit(127), which skips
// the atexit handlers copied from the test process.
[[noreturn]] void execCLI(const std::string& workDir, std::vector<std::string> args,
                          std::vector<std::string> env) {
  // argv[0] is the binary's own path, and both arrays end in nullptr as execve requires.
  std::vector<char*> argv{const_cast<char*>(QV_BINARY)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::chdir(workDir.c_str()) != 0) ::_exit(127);
  ::execve(QV_BINARY, argv.data(), envp.data());
  ::_exit(127);
}

// Blocks until the child ends. A death by signal becomes 128 plus the signal number, for example
// SIGKILL (9) gives 137, so callers compare a single int.
int waitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program with the input written into a pipe on its standard input.
Outcome runWithPipe(const std::string& configHome, const std::string& input,
                    std::vector<std::string> args = {"--set-password"},
                    const std::map<std::string, std::string>& env = {}) {
  // A per-run directory is both the child's working directory and the home of its stderr log; it
  // is removed before returning.
  std::string work = makeTempDir("qv-cli-work");
  std::string errPath = work + "/stderr.log";
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  auto envStrings = cliEnvironment(configHome, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    // Standard error goes to a file, not a pipe, so the parent never has to drain it while writing
    // the input; standard output is discarded.
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, 2);
    ::dup2(::open("/dev/null", O_WRONLY), 1);
    execCLI(work, args, envStrings);
  }
  ::close(in[0]);
  // Empty input writes nothing, so closing the write end gives the child an immediate EOF, which
  // the EOF failure case relies on.
  if (!input.empty()) {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), (ssize_t)input.size());
  }
  ::close(in[1]);
  Outcome out;
  out.status = waitStatus(pid);
  out.err = readText(errPath);
  removeTree(work);
  return out;
}

// The program on a pseudo-terminal, as an operator typing at a console would run it. The
// password is typed once the terminal's echo is off (or, with echoExpected, right after the
// prompt); returns what the terminal showed.
Outcome runOnTerminal(const std::string& configHome, const std::string& typed,
                      const std::map<std::string, std::string>& env, bool echoExpected,
                      bool* echoRestored) {
  // The parent keeps the master side; O_NOCTTY keeps the test process from taking the terminal as
  // its own controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  std::string slaveName = ::ptsname(master);
  std::string work = makeTempDir("qv-cli-tty");
  auto envStrings = cliEnvironment(configHome, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slaveName.c_str(), O_RDWR);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    execCLI(work, {"--set-password"}, envStrings);
  }
  std::string shown;
  // Waits up to ms for output and appends one chunk. It returns true only when bytes were read, so
  // the final drain loop stops after the first quiet 50 ms.
  auto readSome = [&](int ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, n);
      return n > 0;
    }
    return false;
  };
  // One 30-second deadline is shared by every waiting phase below.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (shown.find("New Web UI password") == std::string::npos && Clock::now() < deadline) {
    readSome(100);
  }
  termios t{};
  bool echoOff = false;
  // After the prompt, the master's terminal modes are checked every 10 ms until ECHO is cleared;
  // typing earlier could be echoed before the program turns echo off. With echoExpected the loop
  // is skipped and the text is typed right after the prompt.
  while (!echoExpected && !echoOff && Clock::now() < deadline) {
    echoOff = ::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO);
    if (!echoOff) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(echoExpected || echoOff) << "the echo was never switched off: " << shown;
  // The newline completes the line, which the terminal's line mode needs before the program's read
  // returns.
  std::string line = typed + "\n";
  EXPECT_EQ(::write(master, line.data(), line.size()), (ssize_t)line.size());
  Outcome out;
  // Output keeps being drained while waiting, so the child cannot block on a full terminal buffer;
  // WNOHANG lets the loop read between checks.
  while (Clock::now() < deadline) {
    readSome(100);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
  }
  // A last drain picks up what the child wrote just before exiting.
  while (readSome(50)) {
  }
  *echoRestored = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
  ::close(master);
  out.err = shown;
  removeTree(work);
  return out;
}

class PasswordCLITest : public ::testing::Test {
 protected:
  void SetUp() override { configHome = makeTempDir("qv-cli-config"); }
  void TearDown() override { removeTree(configHome); }
  // The same path the program derives from XDG_CONFIG_HOME.
  std::string configPath() const { return configHome + "/quelvane-webui/config.json"; }
  void writeConfig(const std::string& text) {
    fs::create_directories(configHome + "/quelvane-webui");
    // The temporary stream is flushed and closed at the end of the statement, before the program
    // runs.
    std::ofstream(configPath()) << text;
  }
  std::string configHome;
};

TEST_F(PasswordCLITest, FromAPipeIntoANewConfigThenTheServerAcceptsIt) {
  // The input ends in CRLF; logging in later with the password without the carriage return shows
  // both characters are stripped.
  Outcome out = runWithPipe(configHome, "cli-password-123\r\n");
  ASSERT_EQ(out.status, 0) << out.err;
  // The result follows the prompt on the same line because piped input is not echoed.
  EXPECT_EQ(out.err, "New Web UI password (12+ chars): Web UI password updated (" + configPath() +
                         ").\nRestart the service to apply the new password.\n");
  auto stored = nlohmann::json::parse(readText(configPath()));
  // A new file holds exactly two keys, passwordHash and bind.
  EXPECT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored["bind"], "127.0.0.1");
  // The prefix marks a bcrypt hash of version 2b with cost 10.
  EXPECT_TRUE(stored["passwordHash"].get<std::string>().starts_with("$2b$10$"));
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The server reads the same config home, so a successful login proves the CLI wrote the file the
  // server uses.
  ServerProcess::Options o;
  o.env["XDG_CONFIG_HOME"] = configHome;
  ServerProcess server(o);
  EXPECT_NE(server.stdoutText().find("(authentication enabled)"), std::string::npos);
  HttpRequest login;
  login.method = "POST";
  login.url = server.baseURL() + "/api/login";
  login.headers = {"Content-Type: application/json"};
  login.body = R"({"password":"cli-password-123","remember":false})";
  EXPECT_EQ(httpDo(login).status, 200);
}

TEST_F(PasswordCLITest, KeepsTheRestOfTheFileAndRecordsTheBind) {
  writeConfig(R"({"authPassword":"old-plain-text","bind":"127.0.0.1","sessionDays":7,
      "port":"4000","bitstreamURL":"https://bits.example.org","docsURL":"https://d.example.org/",
      "observationPresets":[{"name":"p1","config":{"a":1}}],"unknownKey":true})");
  Outcome out =
      runWithPipe(configHome, "cli-password-123", {"--set-password", "--bind", "0.0.0.0"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.err.ends_with("Note: bind address is 0.0.0.0 (remote access enabled).\n"))
      << out.err;
  auto stored = nlohmann::ordered_json::parse(readText(configPath()));
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  // ordered_json keeps the file's key order: passwordHash takes the plain-text authPassword's
  // place at the front, unknownKey is dropped and the rest keep their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"passwordHash", "bind", "sessionDays", "port",
                                            "bitstreamURL", "docsURL", "observationPresets"}));
  EXPECT_EQ(stored["bind"], "0.0.0.0");
  EXPECT_EQ(stored["sessionDays"], 7);
  EXPECT_EQ(stored["observationPresets"][0]["config"]["a"], 1);
  EXPECT_EQ(readText(configPath()).find("old-plain-text"), std::string::npos);

  // Without the option an existing bind stays; with none stored BIND_ADDRESS fills it in.
  ASSERT_EQ(runWithPipe(configHome, "cli-password-456\n").status, 0);
  EXPECT_EQ(nlohmann::json::parse(readText(configPath()))["bind"], "0.0.0.0");
  fs::remove(configPath());
  ASSERT_EQ(runWithPipe(configHome, "cli-password-456\n", {"--set-password"},
                        {{"BIND_ADDRESS", "192.168.7.7"}})
                .status,
            0);
  EXPECT_EQ(nlohmann::json::parse(readText(configPath()))["bind"], "192.168.7.7");
}

TEST_F(PasswordCLITest, FailuresLeaveTheFileAlone) {
  // The cases are an EOF with no input, a 10-character password under the 12 minimum, 73 bytes
  // that is one past bcrypt's 72-byte input limit, and a truncated existing config the program
  // refuses to overwrite; that last expected line stops at ": " because the parse error text
  // follows.
  struct Case {
    std::string existing;  // empty: no file
    std::string input;
    std::string line;
  } cases[] = {
      {"", "", "failed to set password: EOF\n"},
      {"", "short-pass\n", "failed to set password: パスワードは12文字以上にしてください\n"},
      {"", std::string(73, 'x') + "\n",
       "failed to set password: パスワードが長すぎます（72バイト以下）\n"},
      {"{\"port\": \"4000\"", "cli-password-123\n",
       "failed to set password: refusing to overwrite unreadable config " + configPath() + ": "},
  };
  for (const auto& c : cases) {
    // Each case starts without the directory, so an earlier case's file cannot leak in.
    fs::remove_all(configHome + "/quelvane-webui");
    if (!c.existing.empty()) writeConfig(c.existing);
    Outcome out = runWithPipe(configHome, c.input);
    EXPECT_EQ(out.status, 1) << c.line;
    EXPECT_NE(out.err.find(c.line), std::string::npos) << out.err;
    if (c.existing.empty()) {
      EXPECT_FALSE(fs::exists(configPath())) << c.line;
    } else {
      EXPECT_EQ(readText(configPath()), c.existing);
    }
    if (!c.input.empty()) {
      // The first 10 characters of the input must not appear in the error output; the EOF case has
      // no input and is skipped.
      EXPECT_EQ(out.err.find(c.input.substr(0, 10)), std::string::npos);
    }
  }
}

TEST_F(PasswordCLITest, OnATerminalTheEchoIsOffWhileTyping) {
  bool restored = false;
  Outcome out = runOnTerminal(configHome, "typed-secret-123", {}, false, &restored);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("Web UI password updated"), std::string::npos) << out.err;
  // The typed text is absent from what the terminal showed, which proves echo was off while
  // typing.
  EXPECT_EQ(out.err.find("typed-secret-123"), std::string::npos) << out.err;
  EXPECT_TRUE(restored) << "the echo is switched on again";
  EXPECT_TRUE(
      nlohmann::json::parse(readText(configPath()))["passwordHash"].get<std::string>().starts_with(
          "$2b$10$"));

  // Without stty the password is still read, with echo on.
  std::string emptyBin = makeTempDir("qv-no-stty");
  // A PATH holding an empty directory leaves no stty to run; the program still reads the line,
  // with echo on, so the typed text appears in the output.
  Outcome echoed =
      runOnTerminal(configHome, "typed-secret-456", {{"PATH", emptyBin}}, true, &restored);
  EXPECT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_NE(echoed.err.find("typed-secret-456"), std::string::npos) << echoed.err;
  removeTree(emptyBin);
}

}  // namespace
}  // namespace qv::testing
