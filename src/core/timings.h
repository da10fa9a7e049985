#pragma once

#include <chrono>

namespace qv {

// Every interval and deadline of the system, in one place. Integration tests may shorten them
// in-process; the defaults are the system's real values.
struct Timings {
  std::chrono::milliseconds shutdownGrace{10'000};
  // Whole-exchange limits of the update client: latest.json alone, and each request of an
  // update (the index and the archive, its body included).
  std::chrono::milliseconds updateCheckTimeout{10'000};
  std::chrono::milliseconds updateDownloadTimeout{60'000};
  // Observation unit on the RX board: state polls of the monitor, the whole start sequence,
  // a best-effort stop, and the stop requests of the session (stop endpoint, end, reattachment).
  std::chrono::milliseconds observationMonitorInterval{2'000};
  std::chrono::milliseconds observationStartDeadline{60'000};
  std::chrono::milliseconds observationBestEffortStopDeadline{30'000};
  std::chrono::milliseconds observationStopDeadline{120'000};
  // Key installation: the whole password login (TCP connect, handshake, authentication).
  std::chrono::milliseconds sshPasswordLogin{5'000};
  // Key installation: ConnectTimeout of the password-less test with the ssh program.
  std::chrono::seconds sshKeyTestConnectTimeout{5};
  // Background device monitor: one pass over the device list per interval.
  std::chrono::milliseconds deviceMonitorInterval{10'000};
  // Whole-command limits of the device status probe and of the reboot request. ssh itself only
  // bounds the connection attempt (3 s for the probe, nothing for reboot); a board that accepts
  // and then hangs would otherwise hold a check request, or the monitor, for ever. A healthy
  // board answers the probe in one to two seconds.
  std::chrono::milliseconds deviceProbeDeadline{10'000};
  std::chrono::milliseconds deviceRebootDeadline{15'000};
  // Whole exchange of one bitstream file fetch, body included.
  std::chrono::milliseconds bitstreamDownloadTimeout{60'000};
};

Timings& timings();

}  // namespace qv
