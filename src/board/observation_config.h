#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qv {

// What the operator asked for in one observation session, as the browser sent it and as session
// start normalises it.
struct ObservationConfig {
  std::string SessionName;
  std::string Type;  // "rx_tx" drives the TX board too; anything else is receive only
  std::string TXHost;
  std::string TXUser;
  std::string TXWave;
  std::optional<std::map<std::string, std::string>> TXFlags;  // absent: null in JSON
  std::string RXHost;
  std::string RXUser;
  std::string RXModel;
  std::string RXMode;
  std::int64_t RXIntegration = 0;
  std::string RXTrigger;
  std::string RXLevel;
  std::string RXDebounce;
  std::string EndCondition;  // "count", "time", or anything else for no limit
  std::int64_t Count = 0;
  std::int64_t DurationSec = 0;
  std::int64_t CollectIntervalSec = 0;
  bool ParallelTransfer = false;
  bool CollectOnEnd = false;
  std::int64_t RemoteFreeSpaceWarnBytes = 0;
  std::int64_t RemoteFreeSpaceCriticalBytes = 0;

  bool operator==(const ObservationConfig&) const = default;
};

}  // namespace qv
