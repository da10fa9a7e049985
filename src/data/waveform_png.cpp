#include "data/waveform_png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "data/pending_file.h"

namespace qv::data {
namespace {

int plotRow(float voltage, double factor) {
  double scaled = std::trunc(static_cast<double>(voltage) * factor);
  // Out-of-range and undefined values land on the top row, as a saturating conversion would.
  if (!(std::fabs(scaled) < 9.2e18)) return 0;
  auto row = static_cast<long long>(kPlotCentreRow) - static_cast<long long>(scaled);
  return static_cast<int>(std::clamp<long long>(row, 0, kPlotHeight - 1));
}

void fillColumn(RgbaImage& image, int x, int top, int bottom, Rgba colour) {
  for (int y = top; y <= bottom; ++y) image.set(x, y, colour);
}

// Encoder state reachable from libpng's callbacks. libpng reports errors by longjmp, so the
// function that calls into it holds no object with a destructor.
struct PngSink {
  std::string* out;
  char error[200];
  std::jmp_buf jump;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  std::longjmp(sink->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool encodeInto(PngSink& sink, const RgbaImage& image, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  if (png == nullptr) {
    std::snprintf(sink.error, sizeof sink.error, "cannot create PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (setjmp(sink.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (info == nullptr) png_error(png, "cannot create PNG header");
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A plot is mostly rows of one colour: unfiltered rows compress best here, and trying every
  // filter on every row would take most of the encoding time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

RgbaImage waveformCanvas() {
  RgbaImage image(kPlotWidth, kPlotHeight);
  for (int y = 0; y < kPlotHeight; ++y) {
    for (int x = 0; x < kPlotWidth; ++x) image.set(x, y, kBackgroundColour);
  }
  for (int x = 0; x < kPlotWidth; ++x) image.set(x, kPlotCentreRow, kCentreLineColour);
  for (int y : {40, 90, 140, 190, 240}) {
    for (int x = 0; x < kPlotWidth; x += 4) image.set(x, y, kGridColour);
  }
  return image;
}

void drawLine(RgbaImage& image, int x0, int y0, int x1, int y1, Rgba colour) {
  int dx = x1 - x0;
  int dy = y1 - y0;
  int steps = std::max(std::abs(dx), std::abs(dy));
  if (steps == 0) {
    if (image.contains(x0, y0)) image.set(x0, y0, colour);
    return;
  }
  for (int j = 0; j <= steps; ++j) {
    int x = x0 + j * dx / steps;
    int y = y0 + j * dy / steps;
    if (image.contains(x, y)) image.set(x, y, colour);
  }
}

void drawWaveform(RgbaImage& image, std::span<const float> voltages) {
  const std::size_t n = voltages.size();
  if (n < 2) return;
  double peak = 0.1;
  for (float v : voltages) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  const double factor = 120.0 / peak;
  const double last = static_cast<double>(n - 1);
  auto column = [&](std::size_t i) {
    return static_cast<int>(static_cast<double>(i) / last * (kPlotWidth - 1));
  };

  // Consecutive samples in one column are vertical segments whose union is the column's span
  // from the lowest to the highest of them; only segments between columns need drawLine.
  // Every pixel gets one colour, so drawing order does not matter.
  int prevX = column(0);
  int prevY = plotRow(voltages[0], factor);
  int top = prevY, bottom = prevY;
  for (std::size_t i = 1; i < n; ++i) {
    int x = column(i);
    int y = plotRow(voltages[i], factor);
    if (x == prevX) {
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    } else {
      fillColumn(image, prevX, top, bottom, kWaveformColour);
      drawLine(image, prevX, prevY, x, y, kWaveformColour);
      top = bottom = y;
    }
    prevX = x;
    prevY = y;
  }
  fillColumn(image, prevX, top, bottom, kWaveformColour);
}

Result<std::string> encodePNG(const RgbaImage& image) {
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
  }
  std::string out;
  PngSink sink{&out, "encoding failed", {}};
  if (!encodeInto(sink, image, rows.data())) return fail(std::string("png: ") + sink.error);
  return out;
}

Status renderWaveformPNG(const std::string& path, std::span<const float> voltages) {
  if (voltages.empty()) return fail("no samples");
  RgbaImage image = waveformCanvas();
  drawWaveform(image, voltages);
  auto png = encodePNG(image);
  if (!png) return fail(png.error());
  return writeFileReplacing(path, *png, 0666);
}

}  // namespace qv::data
