#include "remote/known_hosts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "core/fs_util.h"
#include "core/text.h"
#include "remote/host_port.h"
#include "remote/libssh_util.h"
#include "remote/ssh_key.h"

namespace qv::remote {
namespace {

struct EntryDeleter {
  void operator()(ssh_knownhosts_entry* e) const { ssh_knownhosts_entry_free(e); }
};
using EntryPtr = std::unique_ptr<ssh_knownhosts_entry, EntryDeleter>;

// The key of a known_hosts line (without its marker) when the line names the host; with an
// empty host, the key of any well-formed line. Lines that are not for the host or that libssh
// cannot read give nothing, as OpenSSH skips them.
EntryPtr parseLine(const std::string& name, const std::string& line) {
  ssh_knownhosts_entry* entry = nullptr;
  int rc = ssh_known_hosts_parse_line(name.empty() ? nullptr : name.c_str(), line.c_str(), &entry);
  if (rc != SSH_OK || entry == nullptr || entry->publickey == nullptr) {
    if (entry != nullptr) ssh_knownhosts_entry_free(entry);
    return nullptr;
  }
  return EntryPtr(entry);
}

struct Lookup {
  bool known = false;                   // a line for the host carries the offered key
  bool revoked = false;                 // an @revoked line carries the offered key
  std::optional<std::size_t> mismatch;  // first line for the host with another key
};

Lookup lookup(const std::string& content, const std::string& name, ssh_key offered) {
  Lookup result;
  std::size_t lineNo = 0;
  for (auto raw : splitString(content, '\n')) {
    ++lineNo;
    std::string line(trimSpace(raw));
    if (line.empty() || line.front() == '#') continue;
    bool revokedLine = false;
    if (line.front() == '@') {
      std::size_t space = line.find_first_of(" \t");
      if (space == std::string::npos) continue;
      // Certificate authorities are not used here; unknown markers are skipped like OpenSSH.
      if (line.compare(0, space, "@revoked") != 0) continue;
      revokedLine = true;
      line = std::string(trimSpace(std::string_view(line).substr(space)));
    }
    // A revoked key is refused whichever host its line names.
    auto entry = parseLine(revokedLine ? std::string() : name, line);
    if (!entry) continue;
    bool same = samePublicKey(entry->publickey, offered);
    if (revokedLine) {
      result.revoked = result.revoked || same;
    } else if (same) {
      result.known = true;
    } else if (!result.mismatch) {
      result.mismatch = lineNo;
    }
  }
  return result;
}

Status appendLine(const std::string& path, const std::string& existing, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(Error::wrap(fmt::format("could not append host key to {}", path),
                            errnoError("open", errno)));
  }
  // A last line without its line feed would otherwise swallow the new entry.
  std::string bytes = (!existing.empty() && existing.back() != '\n') ? "\n" : "";
  bytes += line + "\n";
  std::string_view rest = bytes;
  Status status = {};
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = fail(errnoError("write", errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && status) status = fail(errnoError("close", errno));
  if (!status) {
    return fail(Error::wrap(fmt::format("could not write host key to {}", path), status.error()));
  }
  return {};
}

struct CheckState {
  std::string path;
  std::mutex mutex;
};

Status checkHostKey(CheckState& state, std::string_view dialAddress, ssh_key offered) {
  std::lock_guard lock(state.mutex);
  std::string content;
  if (auto read = readFile(state.path); read) {
    content = std::move(*read);
  } else if (!read.error().is(kNotFound)) {
    // A file removed since the check was made counts as empty: the append creates it again.
    return fail(
        Error::wrap(fmt::format("could not load known_hosts ({})", state.path), read.error()));
  }

  std::string name = knownHostsName(dialAddress);
  Lookup found = lookup(content, name, offered);
  if (found.revoked) {
    return fail(Error(fmt::format("host key verification failed for {}: knownhosts: key is "
                                  "revoked",
                                  dialAddress),
                      kHostKeyRevoked));
  }
  if (found.known) return {};
  if (found.mismatch) {
    Error cause(fmt::format("knownhosts: key mismatch (the host is recorded with another key "
                            "in {} line {})",
                            state.path, *found.mismatch),
                kHostKeyMismatch);
    return fail(Error::wrap(fmt::format("host key verification failed for {}", dialAddress),
                            std::move(cause)));
  }

  auto keyLine = authorizedKeyLine(offered);
  if (!keyLine) {
    return fail(
        Error::wrap(fmt::format("could not write host key to {}", state.path), keyLine.error()));
  }
  return appendLine(state.path, content, fmt::format("{} {}", name, *keyLine));
}

}  // namespace

Result<std::string> knownHostsPath() {
  auto dir = localSSHDirectory();
  if (!dir) return fail(dir.error());
  std::string path = *dir + "/known_hosts";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(Error::wrap(fmt::format("could not create {}", path), errnoError("open", errno)));
  if (::close(fd) != 0) {
    return fail(Error::wrap(fmt::format("could not close {}", path), errnoError("close", errno)));
  }
  return path;
}

std::string knownHostsName(std::string_view dialAddress) {
  std::string host(dialAddress);
  std::string port = "22";
  if (auto split = splitHostPort(dialAddress); split) {
    host = split->host;
    port = split->port;
  }
  host = asciiLower(host);
  if (port == "22") return host;
  return fmt::format("[{}]:{}", host, port);
}

Result<HostKeyCheck> newHostKeyCallback() {
  auto path = knownHostsPath();
  if (!path) return fail(path.error());
  auto state = std::make_shared<CheckState>();
  state->path = *path;
  return HostKeyCheck(
      [state](std::string_view dialAddress, std::string_view /*remoteAddress*/, ssh_key offered) {
        return checkHostKey(*state, dialAddress, offered);
      });
}

}  // namespace qv::remote
