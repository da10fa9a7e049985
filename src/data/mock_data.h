#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_format.h"
#include "data/waveform_png.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::data {

inline constexpr int kMockSamples = 2048;
inline constexpr const char* kMockArtifact = "250-12-sum-1024";

// The synthetic recording: four decaying echo bursts of a 12 MHz carrier and a little noise,
// sampled at 250 MHz (times in microseconds, voltages in volts).
struct MockSignal {
  std::vector<double> times;
  std::vector<double> voltages;
};
MockSignal mockSignal();

// The little-endian 32-bit sample file of the signal (voltage x 8192, cut toward zero).
std::string mockSampleFile(const MockSignal& signal);
// "Time(us),Channel A(V)" and "%.5f,%.5f" lines.
std::string mockCSV(const MockSignal& signal);
// The plot at a fixed 120 pixels per volt, with a translucent row under the line.
RgbaImage mockPlot(const MockSignal& signal);

struct MockSession {
  std::string session;             // directory name below the data directory
  std::vector<std::string> files;  // .bin, .csv, .png
};

// Writes one synthetic session below dataDir, named after `now` (local time). The PNG is
// best effort: a failure to write it leaves the session without one.
Result<MockSession> createMockSession(const std::string& dataDir, SystemTime now);

// POST /api/data/mock
void createMockDataHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::data
