/*
 * Dials an SSH server with libssh and checks its host key through the caller's check before any
 * password leaves. It then logs in by password and runs single commands over session channels,
 * collecting their combined output. One deadline taken from login.timeout bounds connecting and
 * authenticating. Before each blocking call, libssh's timeout is set to the time that remains.
 * After login the full allowance is set again for channel work. Sessions borrow the client's
 * ssh_session, so they must be destroyed before it. combinedOutput waits in short polls so that it
 * notices its context ending.
 */
#include "remote/password_ssh_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include "remote/host_port.h"
#include "remote/libssh_util.h"

namespace qv::remote {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running remote command looks at its context.
constexpr int kPollMillis = 100;

std::string durationText(std::chrono::milliseconds d) {
  // For example, 5000 ms gives "5s" and 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string sessionError(ssh_session session) {
  const char* text = ssh_get_error(session);
  // A null or empty libssh message falls back to fixed text, so error strings never end in a
  // blank.
  return text != nullptr && *text != '\0' ? text : "unknown error";
}

// Lets the next blocking libssh call wait at most until the deadline; false when it has passed.
bool limitTo(ssh_session session, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // Less than one millisecond left counts as passed, so libssh is never handed a near-zero wait.
  if (left.count() < 1000) return false;
  // The whole remaining wait goes into the microsecond option, with the seconds part set to zero.
  long seconds = 0;
  long micros = static_cast<long>(left.count());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
  return true;
}

std::string peerAddress(ssh_session session) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // If the peer address cannot be read, the host-key check gets an empty remoteAddress.
  if (::getpeername(ssh_get_fd(session), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    // The text is host:port; IPv6 addresses are bracketed below so that splitHostPort can read
    // them back.
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return {};
}

struct SessionDeleter {
  void operator()(ssh_session s) const {
    // Only a connected session is disconnected; every session is freed.
    if (ssh_is_connected(s) != 0) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

Status authenticate(ssh_session session, const PasswordLogin& login, std::string_view address,
                    Clock::time_point deadline) {
  // The message gives the configured limit, not the time actually spent.
  auto timedOut = [&] {
    return fail(fmt::format("ssh: password login to {} timed out after {}", address,
                            durationText(login.timeout)));
  };
  if (!limitTo(session, deadline)) return timedOut();
  // "none" authentication is tried first. A server that accepts it logs in without the password;
  // otherwise it makes the method list below available.
  int rc = ssh_userauth_none(session, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  // With the limited timeout, AGAIN means the wait ran out.
  if (rc == SSH_AUTH_AGAIN) return timedOut();
  if (rc == SSH_AUTH_ERROR) return fail("ssh: authentication failed: " + sessionError(session));
  if ((ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_PASSWORD) == 0) {
    return fail("ssh: unable to authenticate: the server does not accept password authentication");
  }
  if (!limitTo(session, deadline)) return timedOut();
  // libssh copies the password into the outgoing packet; nothing here keeps it.
  std::string password(login.password);
  // The view need not be NUL-terminated, so a copy supplies c_str. The copy is wiped right after
  // the call, whatever its result.
  rc = ssh_userauth_password(session, nullptr, password.c_str());
  ::explicit_bzero(password.data(), password.size());
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return {};
    case SSH_AUTH_DENIED:
      return fail(fmt::format(
          "ssh: unable to authenticate: the password was not accepted for user {}", login.user));
    case SSH_AUTH_PARTIAL:
      return fail("ssh: unable to authenticate: the server asks for further authentication");
    case SSH_AUTH_AGAIN:
      return timedOut();
    default:
      return fail("ssh: authentication failed: " + sessionError(session));
  }
}

}  // namespace

Result<std::unique_ptr<PasswordSSHClient>> PasswordSSHClient::dial(std::string_view address,
                                                                   const PasswordLogin& login) {
  // One deadline is fixed here and shared by every step up to authentication.
  const auto deadline = Clock::now() + login.timeout;
  auto split = splitHostPort(address);
  if (!split) return fail(Error::wrap("dial tcp", split.error()));
  int port = 0;
  const std::string& portText = split->port;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number from 1 to 65535, so "", "0" and "22x" are all refused.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
    return fail(fmt::format("dial tcp {}: invalid port {:?}", address, portText));
  }

  SessionPtr session(ssh_new());
  if (!session) return fail("ssh: could not create a session");
  ssh_session s = session.get();
  bool no = false;
  // The operator's ~/.ssh/config is for the ssh program; this client dials what it was given.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, split->host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, login.user.c_str());
  // An empty knownHostsFile leaves libssh's own default in place.
  if (!login.knownHostsFile.empty()) {
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, login.knownHostsFile.c_str());
  }

  if (!limitTo(s, deadline)) {
    return fail(fmt::format("ssh: password login to {} timed out after {}", address,
                            durationText(login.timeout)));
  }
  if (ssh_connect(s) != SSH_OK) {
    // A failed connect after the deadline is reported as a timeout, with libssh's message
    // attached.
    if (Clock::now() >= deadline) {
      return fail(fmt::format("ssh: password login to {} timed out after {} ({})", address,
                              durationText(login.timeout), sessionError(s)));
    }
    return fail(fmt::format("ssh: connect to {}: {}", address, sessionError(s)));
  }

  ssh_key offered = nullptr;
  if (ssh_get_server_publickey(s, &offered) != SSH_OK) {
    return fail(fmt::format("ssh: handshake failed: no host key: {}", sessionError(s)));
  }
  // Taking ownership here frees the key on every return that follows.
  KeyPtr hostKey(offered);
  // The password goes out only to a host whose key passed the check.
  if (!login.hostKeyCheck) return fail("ssh: handshake failed: no host key check");
  if (auto ok = login.hostKeyCheck(address, peerAddress(s), hostKey.get()); !ok) {
    return fail(Error::wrap("ssh: handshake failed", ok.error()));
  }

  if (auto ok = authenticate(s, login, address, deadline); !ok) return fail(ok.error());

  // Opening the session and starting the command get the same allowance as the login.
  auto allowance = std::chrono::duration_cast<std::chrono::microseconds>(login.timeout);
  long seconds = 0;
  long micros = static_cast<long>(allowance.count());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
  // Ownership passes to the client, whose destructor applies SessionDeleter.
  return std::unique_ptr<PasswordSSHClient>(new PasswordSSHClient(session.release()));
}

PasswordSSHClient::~PasswordSSHClient() { SessionDeleter{}(session_); }

Result<std::unique_ptr<PasswordSSHSession>> PasswordSSHClient::newSession() {
  ssh_channel channel = ssh_channel_new(session_);
  if (channel == nullptr) return fail("ssh: could not create a channel: " + sessionError(session_));
  if (ssh_channel_open_session(channel) != SSH_OK) {
    // The message is read before the channel is freed.
    std::string why = sessionError(session_);
    ssh_channel_free(channel);
    return fail("ssh: could not open a session channel: " + why);
  }
  return std::unique_ptr<PasswordSSHSession>(new PasswordSSHSession(session_, channel));
}

PasswordSSHSession::~PasswordSSHSession() {
  // Only an open channel is closed; every channel is freed.
  if (ssh_channel_is_open(channel_) != 0) ssh_channel_close(channel_);
  ssh_channel_free(channel_);
}

CombinedOutput PasswordSSHSession::combinedOutput(std::string_view command, const ContextPtr& ctx) {
  CombinedOutput result;
  std::string line(command);
  // The copy gives libssh a NUL-terminated command.
  if (ssh_channel_request_exec(channel_, line.c_str()) != SSH_OK) {
    result.status = fail("ssh: could not start the command: " + sessionError(session_));
    return result;
  }
  // The command gets an empty standard input.
  ssh_channel_send_eof(channel_);

  char buf[16 * 1024];
  // Reads what is buffered on both streams; libssh also takes in newly arrived packets here.
  auto readAvailable = [&](bool& gotData) -> bool {
    // Standard output is drained before standard error on each pass, so both land in one buffer
    // ordered by pass rather than by arrival.
    for (int isStderr : {0, 1}) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, isStderr);
        if (n == SSH_ERROR) {
          result.status = fail("ssh: reading the command's output: " + sessionError(session_));
          return false;
        }
        // Zero, or any other negative code, ends this stream's turn.
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
        gotData = true;
      }
    }
    return true;
  };
  for (;;) {
    // The context is checked on every pass, so an ended context abandons the command within about
    // kPollMillis of waiting, with the output read so far kept.
    if (ctx && ctx->done()) {
      Error why = ctx->err().value_or(Error("context canceled", kCanceled));
      result.status = fail(Error::wrap("ssh: remote command abandoned", std::move(why)));
      return result;
    }
    bool gotData = false;
    if (!readAvailable(gotData)) return result;
    // After data arrives, the loop reads again at once without polling.
    if (gotData) continue;
    if (ssh_channel_is_eof(channel_) != 0) {
      // Nothing follows the end of the data; one more pass takes what the last reads let in.
      if (!readAvailable(gotData)) return result;
      break;
    }
    // This waits up to kPollMillis for more data; a plain timeout just starts the next pass.
    if (ssh_channel_poll_timeout(channel_, kPollMillis, 0) == SSH_ERROR) {
      result.status = fail("ssh: reading the command's output: " + sessionError(session_));
      return result;
    }
  }

  int status = ssh_channel_get_exit_status(channel_);
  // Exit status 0 leaves the status empty. A positive status fails with kExitStatus, and the
  // collected output is still returned.
  if (status > 0) {
    result.status = fail(fmt::format("remote command exited with status {}", status), kExitStatus);
  } else if (status < 0) {
    result.status = fail("remote command exited without exit status or exit signal", kExitStatus);
  }
  return result;
}

}  // namespace qv::remote
