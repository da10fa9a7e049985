#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time_format.h"

// Launch parameters of the device program on the RX board, the names and paths of an
// observation there, and the environment file and start script that carry them.
namespace qv {

inline constexpr std::string_view kRemoteProjectDir = "/root/rp-fpga-project";
inline constexpr std::string_view kRunObserveScript =
    "/root/rp-fpga-project/scripts/run-observe.sh";
inline constexpr std::string_view kObserveUnitTemplate =
    "/etc/systemd/system/quelvane-observe@.service";
inline constexpr std::string_view kRemoteDataRoot = "/root/rp-fpga-project/data";
inline constexpr std::string_view kObserveUnitPrefix = "quelvane-observe@";
inline constexpr std::string_view kObserveUnitSuffix = ".service";

// 1 to 120 ASCII letters, digits, '-' or '_'. The name becomes a systemd instance name and a
// directory name on the board and locally, so nothing else may pass.
bool isSafeSessionName(std::string_view name);

std::string observeUnitName(std::string_view session);
std::string remoteSessionDir(std::string_view session);
std::string remoteEnvPath(std::string_view session);
std::string remoteLogPath(std::string_view session);

// "quelvane-observe@<safe session name>.service".
bool isSafeObserveUnitName(std::string_view unit);

// "auto-YYYYMMDD-HHMMSS" in local time.
std::string autoObserveSessionName();
std::string autoObserveSessionName(SystemTime now);

// All fields are text; empty means "not given". Field order is the order of the environment file.
struct observeSpec {
  std::string Session;
  std::string DeviceType;
  std::string Mode;
  std::string Integration;
  std::string Count;
  std::string Duration;
  std::string Trigger;
  std::string Level;
  std::string Debounce;
  std::string TriggerTimeout;
  std::string IntegrationTimeout;
  std::string MaxConsecutiveFailures;
  std::string MinFreeBytes;
  std::string OnLowSpace;

  bool operator==(const observeSpec&) const = default;
};

Status validateObserveSpec(const observeSpec& spec);

// Fourteen "OBSERVE_KEY=value" lines in field order, each ending with a line feed.
Result<std::string> buildObserveEnv(const observeSpec& spec);

// The shell script that checks the board, writes observe.env into the session directory and
// starts the observation unit. Run as one remote shell line.
Result<std::string> buildObserveStartScript(const observeSpec& spec);

}  // namespace qv
