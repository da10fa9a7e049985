/*
 * Runs the web UI process from start to exit. It reads the options and records a bind given by
 * flag, clears leftovers of an interrupted update, and adjusts the working directory and PATH.
 * With --set-password it sets the password and exits before any configuration is loaded. Otherwise
 * it loads configuration, starts the device monitor and refuses a non-loopback bind while no
 * password is set. SIGINT and SIGTERM are blocked before the serving and signal threads start, so
 * the threads inherit the mask. The main thread then waits on a condition variable for whichever
 * comes first: the server ending or a signal.
 */
#include "app/entry.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "app/options.h"
#include "app/route_table.h"
#include "auth/loopback.h"
#include "auth/password_cli.h"
#include "auth/password_store.h"
#include "core/app_config.h"
#include "core/dotenv.h"
#include "core/go_format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timings.h"
#include "devices/monitor.h"
#include "http/server.h"
#include "updater/cleanup.h"

namespace qv::app {
namespace {

// Each connection holds a descriptor; the default soft limit of 1024 is far too low.
void raiseFileLimit() {
  rlimit lim{};
  // Raises only the soft limit, and only up to the hard limit; a failure leaves the limit as it
  // was.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

void setupEnvironment() {
  std::string exeDir = executableDir();
  if (exeDir.empty()) return;
  // Changes directory only when webui/static sits beside the executable. The chdir result is
  // deliberately discarded.
  if (isDirectory(exeDir + "/webui/static")) (void)!::chdir(exeDir.c_str());
  std::string venv = exeDir + "/venv/bin";
  if (isDirectory(venv)) {
    std::string path = envValue("PATH");
    ::setenv("PATH", (venv + ":" + path).c_str(), 1);
    logLine("[INIT] Using isolated venv at " + venv);
  }
}

int runMain(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "quelvane-webui";
  // The arguments without argv[0]; with argc 0 the default program name is used and the list is
  // empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  OptionsResult parsed = parseOptions(program, args);
  if (parsed.exit) {
    // Help (status 0) goes to standard output; a mistake (status 2) goes to standard error.
    std::fputs(parsed.output.c_str(), parsed.status == 0 ? stdout : stderr);
    return parsed.status;
  }
  const Options& options = parsed.options;
  // Stored before loadAppConfig runs, together with bindFromFlag, which records that the value
  // came from the command line.
  if (!options.bind.empty()) {
    updateAppSettings([&](AppSettings& s) {
      s.bindAddress = options.bind;
      s.bindFromFlag = true;
    });
  }

  // Leftovers of an interrupted self-update; nothing to do about a failure here.
  (void)updater::CleanupOldFiles("");

  setupEnvironment();

  // Handled after setupEnvironment but before installPasswordSeams and loadAppConfig. It always
  // exits, with 0 on success or through logFatal on failure.
  if (options.setPassword) {
    if (auto done = auth::setPasswordCLI(options.bind); !done) {
      logFatal("failed to set password: " + done.error().message());
    }
    return 0;
  }

  auth::installPasswordSeams();
  loadAppConfig();

  devices::startDeviceMonitor();

  updateAppSettings([](AppSettings& s) {
    // Applied after the configuration is loaded, so loopback is used only when neither the flag
    // nor the configuration gave an address.
    if (s.bindAddress.empty()) s.bindAddress = "127.0.0.1";
  });
  AppSettings settings = appSettings();
  const std::string& bind = settings.bindAddress;
  if (!auth::isLoopbackBind(bind) && !auth::authConfigured()) {
    logFatal(fmt::format(
        "refusing to listen on {} without a password: run `{} --set-password` first, or use the "
        "default loopback bind (--bind 127.0.0.1)",
        quote(bind), program));
  }

  raiseFileLimit();
  // Signals are taken by one waiting thread, never by the workers.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must happen before either thread is created, so every thread inherits the blocked set and only
  // sigwait receives these signals. SIGPIPE is ignored so that a write to a closed connection
  // fails instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  http::Server server(buildHandler());
  const std::string& port = settings.webUIPort;
  // An address containing ':' is taken as IPv6 and bracketed; for example, ::1 with port 8080
  // gives [::1]:8080.
  std::string listenAddress =
      bind.find(':') != std::string::npos ? "[" + bind + "]:" + port : bind + ":" + port;

  if (auth::authConfigured()) {
    std::printf("Server is running on http://%s (authentication enabled)\n", listenAddress.c_str());
  } else {
    std::printf("Server is running on http://%s\n", listenAddress.c_str());
    // The setup address always uses loopback, whatever the bind address is.
    std::printf("Initial setup required: http://127.0.0.1:%s/setup\n", port.c_str());
  }
  std::fflush(stdout);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> serverResult;
  bool signaled = false;

  std::thread serving([&] {
    Status result = server.listen(bind, port);
    // A listen failure skips serve, so serverResult also carries errors from startup.
    if (result) result = server.serve();
    std::lock_guard lock(mu);
    serverResult = result;
    cv.notify_all();
  });
  std::thread signalWaiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    std::lock_guard lock(mu);
    signaled = true;
    cv.notify_all();
  });
  // Detached because it may stay blocked in sigwait forever when the server ends on its own.
  signalWaiter.detach();

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return serverResult.has_value() || signaled; });
  if (serverResult) {
    Status result = *serverResult;
    lock.unlock();
    serving.join();
    // kServerClosed is the result after a normal close and is not treated as an error.
    if (!result && !result.error().is(http::kServerClosed)) {
      logFatal("server error: " + result.error().message());
    }
    return 0;
  }
  lock.unlock();

  logLine("shutting down Web UI (observation systemd units are left running)");
  // Waits up to the shutdown grace; if that fails, close ends the server at once. Either way,
  // serve returns so the join below can finish.
  if (auto down = server.shutdown(timings().shutdownGrace); !down) {
    logLine("graceful shutdown failed: " + down.error().message());
    server.close();
  }
  serving.join();
  return 0;
}

}  // namespace qv::app
