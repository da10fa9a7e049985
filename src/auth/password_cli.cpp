/*
 * Implements the command-line path that sets the Web UI password. It reads one line from the
 * terminal with echo switched off, checks it against the length rules and hashes it. It then
 * merges the hash into config.json and rewrites the whole file. Console output goes straight to
 * the standard error descriptor.
 */
#include "auth/password_cli.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/loopback.h"
#include "auth/password_store.h"
#include "core/app_config.h"
#include "core/atomic_file.h"
#include "core/dotenv.h"
#include "core/fs_util.h"
#include "core/paths.h"
#include "remote/process.h"

namespace qv::auth {
namespace {

// Loops because write may take only part of the text. An interrupted call is retried, while any
// other failure or a zero-byte write drops the rest.
void printErr(std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Runs `stty <arg>` on our standard input (the terminal); true when it succeeded.
bool runStty(const char* arg) {
  remote::Command cmd = remote::makeCommand("stty", {arg});
  cmd.inheritStdin = true;
  return remote::run(cmd).has_value();
}

bool stdinIsTerminal() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

Result<std::string> readPasswordFromTerminal(std::string_view prompt) {
  printErr(prompt);
  // Echo counts as off only when stdin is a character device and stty succeeded, so restore never
  // runs stty on piped input.
  bool echoOff = stdinIsTerminal() && runStty("-echo");
  auto restore = [&] {
    if (!echoOff) return;
    runStty("echo");
    // The newline the user typed was not echoed, so one is printed to keep later output off the
    // prompt line.
    printErr("\n");
  };

  // One byte at a time, so nothing after the line is taken from the input.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      // A read error or end of input after some bytes still returns the partial line, so piped
      // input without a final newline is accepted.
      if (!line.empty()) break;
      restore();
      return fail(errnoError("read password", err));
    }
    if (n == 0) {
      if (!line.empty()) break;
      restore();
      return fail("EOF");
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  restore();
  return line;
}

Status setPasswordCLI(const std::string& bind) {
  loadDotEnvFiles();
  auto password =
      readPasswordFromTerminal(fmt::format("New Web UI password ({}+ chars): ", kMinPasswordChars));
  if (!password) return fail(password.error());
  // The password is validated and hashed before config.json is read, so a refused password leaves
  // the file untouched.
  if (auto valid = validatePassword(*password); !valid) return valid;
  auto hash = hashPassword(*password);
  if (!hash) return fail(hash.error());

  const std::string path = getConfigFilePath("config.json");
  AppConfig config;
  auto text = readFile(path);
  // A missing file starts from default settings; any other read error aborts before anything is
  // written.
  if (!text && !text.error().is(kNotFound)) return fail(text.error());
  if (text) {
    auto parsed = parseAppConfig(*text);
    if (!parsed) {
      // A file that exists but cannot be parsed is never replaced, since rewriting it would lose
      // whatever it holds.
      return fail(Error::withCause(fmt::format("refusing to overwrite unreadable config {}: {}",
                                               path, parsed.error().message()),
                                   parsed.error()));
    }
    config = std::move(*parsed);
  }

  config.PasswordHash = *hash;
  // Clears the legacy plain password so that only the new hash remains.
  config.LegacyAuthPassword.clear();
  // Bind address precedence: the argument, then the value already stored, then BIND_ADDRESS, then
  // 127.0.0.1.
  if (!bind.empty()) {
    config.BindAddress = bind;
  } else if (config.BindAddress.empty()) {
    std::string fromEnv = envValue("BIND_ADDRESS");
    config.BindAddress = fromEnv.empty() ? "127.0.0.1" : fromEnv;
  }

  // Mode 0600 limits the file holding the hash to its owner.
  if (auto written = writeFileAtomic(path, serializeAppConfig(config), 0600); !written) {
    return written;
  }
  printErr(fmt::format("Web UI password updated ({}).\n", path));
  printErr("Restart the service to apply the new password.\n");
  if (!isLoopbackBind(config.BindAddress)) {
    printErr(
        fmt::format("Note: bind address is {} (remote access enabled).\n", config.BindAddress));
  }
  return {};
}

}  // namespace qv::auth
