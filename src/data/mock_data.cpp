/*
 * Creates a demonstration session: a synthetic waveform stored as a sample file, a CSV and a PNG
 * plot in a new timestamp-named directory under the data directory. mockSignal computes
 * kMockSamples points of carrier bursts under Gaussian envelopes plus a small background term.
 * mockSampleFile, mockCSV and mockPlot render that same signal three ways. createMockSession names
 * the directory and files from the given time and writes them in order. createMockDataHandler
 * exposes it as a POST endpoint returning the session and file names.
 */
#include "data/mock_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/fs_util.h"
#include "core/paths.h"
#include "data/pending_file.h"
#include "http/reply.h"

namespace qv::data {
namespace {

// One burst of the carrier, active from start to end in µs, whose envelope peaks at amplitude at
// centre and falls off over width.
struct Burst {
  double start, end, amplitude, centre, width;
};

constexpr Burst kBursts[] = {
    {0.2, 0.7, 0.85, 0.45, 0.15},
    {1.8, 2.5, 0.6, 2.15, 0.15},
    {3.8, 4.4, 0.22, 4.1, 0.12},
    {5.8, 6.6, 0.45, 6.2, 0.18},
};
constexpr double kCarrier = 75.39822368615503;  // 2π × 12 MHz, t in µs
constexpr Rgba kTranslucentWaveform{88, 166, 255, 120};

// Maps volts to a row at 120 rows per volt, upward from kPlotCentreRow, truncated toward zero and
// clamped into the image. For example, 0.5 V lands 60 rows above the centre row.
int mockRow(double voltage) {
  double scaled = std::trunc(voltage * 120.0);
  return static_cast<int>(std::clamp(static_cast<double>(kPlotCentreRow) - scaled, 0.0,
                                     static_cast<double>(kPlotHeight - 1)));
}

int mockColumn(int i) {
  // Spreads indices evenly over the width; the division is done in double, so i / kMockSamples is
  // a fraction, not zero.
  return static_cast<int>(static_cast<double>(i) / kMockSamples * kPlotWidth);
}

std::tm localTime(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

}  // namespace

MockSignal mockSignal() {
  MockSignal s;
  s.times.resize(kMockSamples);
  s.voltages.resize(kMockSamples);
  for (int i = 0; i < kMockSamples; ++i) {
    // Samples are 0.004 µs apart, and each burst contributes only inside its own window.
    double t = i * 0.004;
    double v = 0;
    for (const Burst& b : kBursts) {
      if (t >= b.start && t <= b.end) {
        double d = (t - b.centre) / b.width;
        // The envelope exp(-d²) is 1 at the centre and about 0.37 one width away; the sine starts
        // at phase zero at the burst's start.
        v += b.amplitude * std::sin((t - b.start) * kCarrier) * std::exp(-(d * d));
      }
    }
    v += std::cos(789.01 * t) * 0.015 * std::sin(345.67 * t);
    s.times[static_cast<std::size_t>(i)] = t;
    s.voltages[static_cast<std::size_t>(i)] = v;
  }
  return s;
}

std::string mockSampleFile(const MockSignal& signal) {
  std::string out;
  out.reserve(signal.voltages.size() * 4);
  for (double v : signal.voltages) {
    // The volts are scaled by 8192 and truncated toward zero to a signed 32-bit value, so 0.5 V
    // gives 4096. Each value is then written as four bytes, least significant first.
    auto word = static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 8192));
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((word >> (8 * k)) & 0xFF));
  }
  return out;
}

std::string mockCSV(const MockSignal& signal) {
  // A header row, then one "time,voltage" line per sample with five decimals; the second data line
  // begins "0.00400,".
  std::string out = "Time(us),Channel A(V)\n";
  char line[128];
  for (std::size_t i = 0; i < signal.times.size(); ++i) {
    int n = std::snprintf(line, sizeof line, "%.5f,%.5f\n", signal.times[i], signal.voltages[i]);
    out.append(line, static_cast<std::size_t>(n));
  }
  return out;
}

RgbaImage mockPlot(const MockSignal& signal) {
  RgbaImage image = waveformCanvas();
  const auto& v = signal.voltages;
  for (int i = 0; i + 1 < static_cast<int>(v.size()); ++i) {
    int x0 = mockColumn(i);
    int dx = mockColumn(i + 1) - x0;
    int y0 = mockRow(v[static_cast<std::size_t>(i)]);
    int dy = mockRow(v[static_cast<std::size_t>(i) + 1]) - y0;
    // Steps n times between consecutive samples, n being the larger of the column and row
    // distances, so the line has no gaps. When both distances are zero, only the single pixel is
    // set.
    int n = std::max(std::abs(dy), dx);
    if (n == 0) {
      image.set(x0, y0, kWaveformColour);
      continue;
    }
    for (int j = 0; j <= n; ++j) {
      int x = x0 + j * dx / n;
      int y = y0 + j * dy / n;
      if (x < kPlotWidth && y < kPlotHeight) {
        image.set(x, y, kWaveformColour);
        // A translucent pixel below each line pixel thickens the trace; it is dropped on the last
        // row.
        if (y + 1 < kPlotHeight) image.set(x, y + 1, kTranslucentWaveform);
      }
    }
  }
  return image;
}

Result<MockSession> createMockSession(const std::string& dataDir, SystemTime now) {
  std::tm local = localTime(now);
  char stamp[32];
  // The directory is named from local time, e.g. "20240307-091500", which parseSessionDateTime
  // later reads back as the session's date and time.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  MockSession result;
  result.session = stamp;
  std::string dir = dataDir + "/" + result.session;
  if (auto made = makeDirectories(dir, 0755); !made) {
    return fail(Error::wrap("Failed to create session dir", made.error()));
  }

  // The stamp buffer is reused for a compact form. With milliseconds appended, the base looks like
  // "20240307091500123_" followed by kMockArtifact and "_000".
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::string base =
      fmt::format("{}{:03d}_{}_000", stamp, static_cast<int>(millis.count()), kMockArtifact);
  result.files = {base + ".bin", base + ".csv", base + ".png"};

  MockSignal signal = mockSignal();
  // A bin or CSV failure returns a wrapped error, and files written before it stay on disk.
  if (auto written = writeFileReplacing(dir + "/" + result.files[0], mockSampleFile(signal), 0644);
      !written) {
    return fail(Error::wrap("Failed to write bin", written.error()));
  }
  if (auto written = writeFileReplacing(dir + "/" + result.files[1], mockCSV(signal), 0644);
      !written) {
    return fail(Error::wrap("Failed to write csv", written.error()));
  }
  if (auto png = encodePNG(mockPlot(signal))) {
    (void)writeFileReplacing(dir + "/" + result.files[2], *png, 0666);
  }
  return result;
}

void createMockDataHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    http::methodNotAllowed(w);
    return;
  }
  auto created = createMockSession(getDataDir(), std::chrono::system_clock::now());
  if (!created) {
    http::writeError(w, 500, created.error().message());
    return;
  }
  nlohmann::json reply;
  // The reply lists the three file names in bin, CSV, PNG order, along with the session directory
  // name.
  reply["files"] = created->files;
  reply["session"] = created->session;
  reply["success"] = true;
  http::writeJSON(w, 200, reply);
}

}  // namespace qv::data
