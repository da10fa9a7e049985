#include "remote/remote_command.h"

#include <fmt/format.h>

#include "core/text.h"
#include "remote/ssh_target.h"

namespace qv::remote {
namespace {

constexpr std::string_view kAcceptNew = "StrictHostKeyChecking=accept-new";

Result<std::string> target(std::string_view user, std::string_view host) {
  if (auto ok = validateSSHCredentials(user, host); !ok) return fail(ok.error());
  return fmt::format("{}@{}", user, host);
}

Command withOptions(std::string program, const Words& options) {
  Command cmd = makeCommand(std::move(program));
  cmd.argv.insert(cmd.argv.end(), options.begin(), options.end());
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
  Command cmd = withOptions("ssh", options);
  cmd.argv.push_back(std::move(*t));
  cmd.argv.emplace_back(remoteLine);
  cmd.context = ctx;
  return cmd;
}

Result<Command> scpCommand(std::string_view user, std::string_view host, const Words& options,
                           std::string_view remoteDir, const Words& localFiles) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  Command cmd = withOptions("scp", options);
  cmd.argv.insert(cmd.argv.end(), localFiles.begin(), localFiles.end());
  cmd.argv.push_back(fmt::format("{}:{}", *t, remoteDir));
  return cmd;
}

Result<Command> scpDownloadCommand(std::string_view user, std::string_view host,
                                   const Words& options, std::string_view remotePath,
                                   std::string_view localDest) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  Command cmd = withOptions("scp", options);
  cmd.argv.push_back(fmt::format("{}:{}", *t, remotePath));
  cmd.argv.emplace_back(localDest);
  return cmd;
}

Result<Command> scpDownloadSourcesCommand(std::string_view user, std::string_view host,
                                          const Words& options, std::string_view localDest,
                                          const Words& remotePaths) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  Command cmd = withOptions("scp", options);
  for (const auto& path : remotePaths) cmd.argv.push_back(fmt::format("{}:{}", *t, path));
  cmd.argv.emplace_back(localDest);
  return cmd;
}

Result<std::string> rsyncRemotePath(std::string_view user, std::string_view host,
                                    std::string_view remotePath) {
  auto t = target(user, host);
  if (!t) return fail(t.error());
  return fmt::format("{}:{}", *t, remotePath);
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
