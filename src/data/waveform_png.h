#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::data {

struct Rgba {
  std::uint8_t r, g, b, a;
};

inline constexpr int kPlotWidth = 800;
inline constexpr int kPlotHeight = 280;
inline constexpr int kPlotCentreRow = 140;
inline constexpr Rgba kBackgroundColour{13, 17, 23, 255};
inline constexpr Rgba kCentreLineColour{48, 54, 61, 255};
inline constexpr Rgba kGridColour{33, 38, 45, 255};
inline constexpr Rgba kWaveformColour{88, 166, 255, 255};

// An RGBA picture, rows from the top, 4 bytes per pixel.
struct RgbaImage {
  RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4) {}
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  void set(int x, int y, Rgba c) {
    std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  Rgba at(int x, int y) const {
    const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }

  int width;
  int height;
  std::vector<std::uint8_t> pixels;
};

// The empty plot: background, centre line, then the grid dots (every 4th pixel of rows 40,
// 90, 140, 190 and 240).
RgbaImage waveformCanvas();

// A line of single pixels from (x0, y0) to (x1, y1); pixels outside the image are skipped.
void drawLine(RgbaImage& image, int x0, int y0, int x1, int y1, Rgba colour);

// The waveform scaled so that its largest magnitude (at least 0.1 V) spans 120 pixels, each
// sample joined to the next; the result equals drawLine over every pair of samples.
void drawWaveform(RgbaImage& image, std::span<const float> voltages);

// PNG bytes of the image (8-bit RGBA, default compression).
Result<std::string> encodePNG(const RgbaImage& image);

// Renders the voltages into a PNG at path; "no samples" without a file when there are none.
// On failure nothing remains at the path.
Status renderWaveformPNG(const std::string& path, std::span<const float> voltages);

}  // namespace qv::data
