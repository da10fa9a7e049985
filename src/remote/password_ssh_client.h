#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/known_hosts.h"
#include "remote/process.h"

// An in-process SSH client that logs in once with a password (libssh). Only the key
// installation uses it; everything else goes through the ssh program with the operator's key.
namespace qv::remote {

struct PasswordLogin {
  std::string user;
  // Sent to the server only after the host key passed the check; never kept or logged.
  std::string_view password;
  HostKeyCheck hostKeyCheck;
  // known_hosts whose entries decide which host key type to ask the server for, so that a host
  // recorded with one key type is not offered another. Empty: libssh's default.
  std::string knownHostsFile;
  // Limit for the whole login: TCP connect, key exchange, host-key check, authentication.
  std::chrono::milliseconds timeout{5000};
};

class PasswordSSHSession;

class PasswordSSHClient {
 public:
  // Connects to "host:port" (or "[v6]:port"), checks the host key and authenticates.
  static Result<std::unique_ptr<PasswordSSHClient>> dial(std::string_view address,
                                                         const PasswordLogin& login);
  ~PasswordSSHClient();
  PasswordSSHClient(const PasswordSSHClient&) = delete;
  PasswordSSHClient& operator=(const PasswordSSHClient&) = delete;

  // Opens one session channel; it must be destroyed before its client.
  Result<std::unique_ptr<PasswordSSHSession>> newSession();

 private:
  explicit PasswordSSHClient(ssh_session session) : session_(session) {}
  ssh_session session_;
};

class PasswordSSHSession {
 public:
  ~PasswordSSHSession();
  PasswordSSHSession(const PasswordSSHSession&) = delete;
  PasswordSSHSession& operator=(const PasswordSSHSession&) = delete;

  // Runs the command with the remote user's login shell and collects standard output and
  // standard error together, also beside an error (a non-zero exit status, or ctx ending).
  CombinedOutput combinedOutput(std::string_view command, const ContextPtr& ctx);

 private:
  friend class PasswordSSHClient;
  PasswordSSHSession(ssh_session session, ssh_channel channel)
      : session_(session), channel_(channel) {}
  ssh_session session_;
  ssh_channel channel_;
};

}  // namespace qv::remote
