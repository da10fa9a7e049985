#include "remote/remote_command.h"

#include <fmt/format.h>

#include "core/text.h"
#include "remote/ssh_target.h"

namespace qv::remote {
namespace {

constexpr std::string_view kAcceptNew = "StrictHostKeyChecking=accept-new";

// Where ssh and scp connect. A host may carry a port ("rp:2222", "[fe80::1]:22"), which neither
// program reads from its operand: it goes into their port option, and the host is written bare.
struct Target {
  std::string user;
  std::string host;  // without brackets or port
  std::string port;  // empty: the program's default
};

Result<Target> target(std::string_view user, std::string_view host) {
  if (auto ok = validateSSHCredentials(user, host); !ok) return fail(ok.error());
  Target t{std::string(user), std::string(host), {}};
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    t.host = host.substr(1, close - 1);
    if (close + 1 < host.size()) t.port = host.substr(close + 2);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    t.host = host.substr(0, colon);
    t.port = host.substr(colon + 1);
  }
  return t;
}

// user@host for ssh, which takes an IPv6 address without brackets.
std::string sshDestination(const Target& t) { return t.user + "@" + t.host; }

// user@host:path for scp and rsync, which need brackets around an IPv6 address.
std::string scpOperand(const Target& t, std::string_view path) {
  if (t.host.find(':') != std::string::npos) return fmt::format("{}@[{}]:{}", t.user, t.host, path);
  return fmt::format("{}@{}:{}", t.user, t.host, path);
}

// program <options> [<portFlag> <port>] --
Command withOptions(std::string program, const Words& options, std::string_view portFlag,
                    const Target& t) {
  Command cmd = makeCommand(std::move(program));
  cmd.argv.insert(cmd.argv.end(), options.begin(), options.end());
  if (!t.port.empty()) {
    cmd.argv.emplace_back(portFlag);
    cmd.argv.push_back(t.port);
  }
  cmd.argv.emplace_back("--");
  return cmd;
}

}  // namespace

Words standardSSHOptions() { return {"-o", std::string(kAcceptNew)}; }

Words probeSSHOptions(int connectTimeoutSeconds) {
  return {"-o", "BatchMode=yes",
          "-o", std::string(kAcceptNew),
          "-o", fmt::format("ConnectTimeout={}", connectTimeoutSeconds)};
}

Words rebootSSHOptions() { return {"-o", "BatchMode=yes", "-o", std::string(kAcceptNew)}; }

Words recursiveDownloadOptions() { return {"-r", "-o", std::string(kAcceptNew)}; }

Result<Command> sshCommandContext(const ContextPtr& ctx, std::string_view user,
                                  std::string_view host, const Words& options,
                                  std::string_view remoteLine) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  Command cmd = withOptions("ssh", options, "-p", *t);
  cmd.argv.push_back(sshDestination(*t));
  cmd.argv.emplace_back(remoteLine);
  cmd.context = ctx;
  return cmd;
}

Result<Command> scpCommand(std::string_view user, std::string_view host, const Words& options,
                           std::string_view remoteDir, const Words& localFiles) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  Command cmd = withOptions("scp", options, "-P", *t);
  cmd.argv.insert(cmd.argv.end(), localFiles.begin(), localFiles.end());
  cmd.argv.push_back(scpOperand(*t, remoteDir));
  return cmd;
}

Result<Command> scpDownloadCommand(std::string_view user, std::string_view host,
                                   const Words& options, std::string_view remotePath,
                                   std::string_view localDest) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  Command cmd = withOptions("scp", options, "-P", *t);
  cmd.argv.push_back(scpOperand(*t, remotePath));
  cmd.argv.emplace_back(localDest);
  return cmd;
}

Result<Command> scpDownloadSourcesCommand(std::string_view user, std::string_view host,
                                          const Words& options, std::string_view localDest,
                                          const Words& remotePaths) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  Command cmd = withOptions("scp", options, "-P", *t);
  for (const auto& path : remotePaths) cmd.argv.push_back(scpOperand(*t, path));
  cmd.argv.emplace_back(localDest);
  return cmd;
}

Result<std::string> rsyncRemotePath(std::string_view user, std::string_view host,
                                    std::string_view remotePath) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  return scpOperand(*t, remotePath);
}

Result<std::string> rsyncRemoteShell(std::string_view user, std::string_view host) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  if (t->port.empty()) return std::string(kRsyncRemoteShell);
  return fmt::format("{} -p {}", kRsyncRemoteShell, t->port);
}

CombinedOutput runRemoteCommand(const ContextPtr& ctx, std::string_view user, std::string_view host,
                                std::string_view remoteLine) {
  auto cmd = sshCommandContext(ctx, user, host, standardSSHOptions(), remoteLine);
  if (!cmd) return CombinedOutput{{}, fail(cmd.error())};
  return combinedOutput(*cmd);
}

RemoteOutput sshCaptureOutput(std::string_view user, std::string_view host,
                              std::string_view remoteLine) {
  auto cmd = sshCommandContext(nullptr, user, host, standardSSHOptions(), remoteLine);
  if (!cmd) return RemoteOutput{{}, fail(cmd.error())};
  CapturedOutput run = captureOutput(*cmd);
  if (run.status) return RemoteOutput{std::move(run.out), {}};
  std::string detail(trimSpace(run.err));
  if (detail.empty()) detail = trimSpace(run.out);
  const Error& cause = run.status.error();
  Error err = Error::withCause(fmt::format("ssh {}: {}: {}", host, cause.message(), detail), cause);
  return RemoteOutput{std::move(run.out), fail(std::move(err))};
}

}  // namespace qv::remote
