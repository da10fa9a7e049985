#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace qv::data {

// Writes "Time(us),Voltage(V)" and one "%.6f,%.6f" line per sample. The file appears only
// when complete; on any failure nothing remains at the path (an older file stays as it was).
Status writeWaveformCSV(const std::string& path, std::span<const float> times,
                        std::span<const float> voltages);

}  // namespace qv::data
