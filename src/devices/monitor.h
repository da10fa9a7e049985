#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/context.h"

// The background device monitor: probes every listed board and writes the results back into
// devices.json, where the front end reads them.
namespace qv::devices {

// Starts the monitor on its own thread for the life of the process.
void startDeviceMonitor();

// One cycle at once, then one per timings().deviceMonitorInterval until ctx ends. A slow cycle
// delays the next one; ticks missed meanwhile collapse into one.
void runDeviceMonitor(const ContextPtr& ctx);

// When the cycle after the one of tick lastTick starts, for a ticker started at anchor: at the
// next tick, or at once (now) when ticks fell due during that cycle; those collapse into one, so
// the returned tick is the last one due by now.
struct NextCycle {
  long long tick;
  std::chrono::steady_clock::time_point at;
};
NextCycle nextMonitorCycle(std::chrono::steady_clock::time_point anchor,
                           std::chrono::steady_clock::duration interval, long long lastTick,
                           std::chrono::steady_clock::time_point now);

// One pass over the device list. Probes are bound to ctx (null: none beyond their own limit).
void monitorCycle(const ContextPtr& ctx = nullptr);

// Copies the six result keys into every entry of fresh from the first entry of probed with the
// same "host" and "user" texts (a key the probed entry lacks becomes null); entries without such
// a twin keep what they have.
void mergeProbeResults(nlohmann::json& fresh, const nlohmann::json& probed);

}  // namespace qv::devices
