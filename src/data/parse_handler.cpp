/*
 * Serves a decoded sample file as JSON without building the whole text in memory. The handler
 * resolves the requested path, decodes the file, checks that every sample is finite and only then
 * sends status 200. writeParseDataJSON then streams the body through ChunkedOut, a 256 KiB buffer
 * that is flushed to the response writer whenever it fills. Numbers go straight into that buffer
 * through a cursor shared with writeArray, so writeArray must call reserveNumber before each
 * value. Once a write to the client fails, every later call returns false and sends nothing more.
 */
#include "data/parse_handler.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "data/float_text.h"
#include "data/path_safety.h"
#include "http/reply.h"

namespace qv::data {
namespace {

constexpr std::size_t kChunkSize = 256 * 1024;

// Fills a fixed buffer and hands it to the response whenever it is nearly full.
class ChunkedOut {
 public:
  explicit ChunkedOut(http::ResponseWriter& w)
      : w_(w), buffer_(std::make_unique_for_overwrite<char[]>(kChunkSize)), p_(buffer_.get()) {}

  bool ok() const { return ok_; }
  // Room for at least one number and its separator.
  bool reserveNumber() {
    // kMaxNumberChars plus 4 covers one number and the comma before it. When less room is left,
    // the buffer is flushed first, so writeShortestFloat can never run past the end.
    if (p_ + kMaxNumberChars + 4 > buffer_.get() + kChunkSize) return send();
    return ok_;
  }
  char*& cursor() { return p_; }
  bool append(std::string_view text) {
    while (!text.empty()) {
      std::size_t room = static_cast<std::size_t>(buffer_.get() + kChunkSize - p_);
      if (room == 0 && !send()) return false;
      // After a successful flush, room still reads 0, but the whole buffer is then free, so
      // kChunkSize is the space to copy into.
      std::size_t n = std::min(room == 0 ? kChunkSize : room, text.size());
      std::memcpy(p_, text.data(), n);
      p_ += n;
      text.remove_prefix(n);
    }
    return ok_;
  }
  bool send() {
    // A failed write is not retried. ok_ stays false, and later sends only rewind the cursor.
    if (ok_ && p_ != buffer_.get()) {
      ok_ = w_.write(std::string_view(buffer_.get(), static_cast<std::size_t>(p_ - buffer_.get())));
    }
    p_ = buffer_.get();
    return ok_;
  }

 private:
  http::ResponseWriter& w_;
  std::unique_ptr<char[]> buffer_;
  char* p_;
  bool ok_ = true;
};

bool writeArray(ChunkedOut& out, std::span<const float> values) {
  if (!out.append("[")) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!out.reserveNumber()) return false;
    char*& p = out.cursor();
    // The comma is written after reserveNumber, whose margin already counts it.
    if (i > 0) *p++ = ',';
    p = writeShortestFloat(p, values[i]);
  }
  return out.append("]");
}

bool allFinite(std::span<const float> values) {
  // An exponent of all ones marks NaN and infinities; integer tests vectorise well.
  std::uint32_t bad = 0;
  for (float v : values) {
    // Each value ORs in a 0 or 1 flag instead of returning early, so the loop has no branch. For
    // example, an infinity with bits 0x7F800000 sets bad to 1.
    bad |=
        static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(v) & 0x7F800000u) == 0x7F800000u);
  }
  return bad == 0;
}

}  // namespace

bool waveformIsFinite(const Waveform& wave) {
  return allFinite(wave.times) && allFinite(wave.voltages);
}

bool writeParseDataJSON(http::ResponseWriter& w, std::string_view title, const Waveform& wave) {
  ChunkedOut out(w);
  std::string head = "{\"title\":";
  // The replace error handler turns invalid UTF-8 in the title into replacement characters instead
  // of throwing.
  head += nlohmann::json(std::string(title))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  head += ",\"data\":[";
  if (!out.append(head) || !writeArray(out, wave.times) || !out.append(",") ||
      !writeArray(out, wave.voltages) || !out.append("]}\n")) {
    return false;
  }
  return out.send();
}

void parseDataHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    http::methodNotAllowed(w);
    return;
  }
  auto path = requestedDataFile(req);
  if (!path) {
    http::writeError(w, 400, path.error().message());
    return;
  }
  if (!path->ends_with(".bin")) {
    http::writeError(w, 400, "Only .bin files are allowed");
    return;
  }
  auto wave = parseBinFile(*path);
  if (!wave) {
    const Error& error = wave.error();
    if (error.is(kNotFound)) {
      http::writeError(w, 404, "File not found");
    } else if (error.is(kBitstreamConfigNotFound)) {
      http::writeError(w, 404, error.message());
    } else if (error.is(kInvalidSampleFileName)) {
      http::writeError(w, 400, error.message());
    } else {
      http::writeError(w, 500, "Error parsing data: " + error.message());
    }
    return;
  }
  // This check runs before the header goes out, because once status 200 is written an error status
  // can no longer be sent.
  if (!waveformIsFinite(*wave)) {
    http::writeError(w, 500, "Failed to encode JSON");
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // The title is the raw "file" query parameter. A false result means the client left midway, and
  // nothing more can be sent.
  writeParseDataJSON(w, req.query("file"), *wave);
}

}  // namespace qv::data
