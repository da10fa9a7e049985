#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "remote/process.h"

// Every ssh, scp and rsync invocation of the program is put together here, from a validated
// user@host target and the caller's option words, with "--" before the first operand. A port
// written with the host ("rp:2222", "[fe80::1]:22") becomes ssh's -p or scp's -P option, and
// the host is written bare (in brackets when scp or rsync need them).
namespace qv::remote {

using Words = std::vector<std::string>;

// -o StrictHostKeyChecking=accept-new: ordinary remote commands, the log tail, scp.
Words standardSSHOptions();
// BatchMode=yes, accept-new and ConnectTimeout=<seconds>: connection tests and device probes
// (5 s for deploy and key installation, 3 s for the device check and monitor).
Words probeSSHOptions(int connectTimeoutSeconds);
// BatchMode=yes and accept-new: the reboot request.
Words rebootSSHOptions();
// -r and accept-new: scp download of a whole remote directory.
Words recursiveDownloadOptions();
// The standard ssh options as one remote-shell word for rsync's -e.
inline constexpr std::string_view kRsyncRemoteShell = "ssh -o StrictHostKeyChecking=accept-new";

// ssh <options> [-p port] -- user@host <remoteLine>, killed when ctx ends. The remote line is the
// one argument that the remote login shell runs; every variable value in it must be shellQuote'd.
Result<Command> sshCommandContext(const ContextPtr& ctx, std::string_view user,
                                  std::string_view host, const Words& options,
                                  std::string_view remoteLine);
// scp <options> [-P port] -- <local files...> user@host:<remoteDir>
Result<Command> scpCommand(std::string_view user, std::string_view host, const Words& options,
                           std::string_view remoteDir, const Words& localFiles);
// scp <options> [-P port] -- user@host:<remotePath> <localDest>
Result<Command> scpDownloadCommand(std::string_view user, std::string_view host,
                                   const Words& options, std::string_view remotePath,
                                   std::string_view localDest);
// scp <options> [-P port] -- user@host:<path1> user@host:<path2> ... <localDest>
Result<Command> scpDownloadSourcesCommand(std::string_view user, std::string_view host,
                                          const Words& options, std::string_view localDest,
                                          const Words& remotePaths);
// user@host:<remotePath> for an rsync argument vector.
Result<std::string> rsyncRemotePath(std::string_view user, std::string_view host,
                                    std::string_view remotePath);
// The remote shell for rsync's -e: kRsyncRemoteShell, with "-p <port>" when the host has one.
Result<std::string> rsyncRemoteShell(std::string_view user, std::string_view host);

// Runs the remote line over ssh with the standard options and returns standard output and
// standard error interleaved, also beside the run error, which is passed on unwrapped. A
// validation failure gives an empty text and the validation error.
CombinedOutput runRemoteCommand(const ContextPtr& ctx, std::string_view user, std::string_view host,
                                std::string_view remoteLine);

struct RemoteOutput {
  std::string output;  // standard output, unchanged, also beside an error
  Status status;
};
// Runs the remote line over ssh with the standard options and no deadline. On failure the error
// reads "ssh <host>: <run error>: <trimmed stderr, or else trimmed stdout>", the run error
// reachable as its cause.
RemoteOutput sshCaptureOutput(std::string_view user, std::string_view host,
                              std::string_view remoteLine);

}  // namespace qv::remote
