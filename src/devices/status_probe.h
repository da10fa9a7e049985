#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/remote_command.h"

// The one shell script that tells, per board, whether observe runs, whether the TX signal
// generator emits and which observe is installed; and the reading of its answer.
namespace qv::devices {

// Sent as the single remote argument of ssh; answers with marker lines.
extern const std::string_view kDeviceStatusProbe;

// ssh options of the device check and monitor: batch mode, accept-new, 3 s connection limit.
remote::Words probeOptions();

struct ProbeResult {
  std::string status = "unknown";    // "active", "standby" or "unknown"
  std::string txStatus = "unknown";  // "active", "idle" or "unknown"
  std::string version = "unknown";   // normalised observe version
};

ProbeResult parseDeviceStatusProbe(std::string_view output);

// An unsigned 32-bit number whose base follows its prefix: 0x hexadecimal, 0o or a leading 0
// octal, 0b binary, otherwise decimal. Nothing for anything else (signs, blanks, overflow).
std::optional<std::uint32_t> parseRegisterWord(std::string_view text);

// Generator control word: channel 1 emits when bit 4 is set and bit 7 clear, channel 2 likewise
// with bits 20 and 23.
bool generatorEmitting(std::uint32_t ctrl);

struct ProbeRun {
  std::string output;  // standard output and standard error interleaved
  Status status;       // the run error, or the validation error (with an empty output)
  bool validationFailed = false;
};
// Runs the probe on user@host, bounded as a whole by timings().deviceProbeDeadline on top of
// parent (which may be null).
ProbeRun runDeviceProbe(const ContextPtr& parent, std::string_view user, std::string_view host);

}  // namespace qv::devices
