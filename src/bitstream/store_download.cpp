/*
 * Handles POST download requests. An optional JSON body selects one profile and a source URL; the
 * handler picks either that resolved profile or every profile in the registry. It then opens an
 * event stream and fetches each profile's ".bit.bin" and ".json", reporting progress as log lines.
 * fetchProfile holds an ArtifactLock while it downloads, verifies and records the source, and the
 * handler counts successes and failures for the closing line. Problems found before the stream
 * opens are HTTP error replies; after that they appear only as log lines.
 */
#include <chrono>
#include <vector>

#include "bitstream/base_url.h"
#include "bitstream/download.h"
#include "bitstream/identity.h"
#include "bitstream/ingest.h"
#include "bitstream/json_fields.h"
#include "bitstream/manifest.h"
#include "bitstream/registry.h"
#include "bitstream/store_api.h"
#include "core/time_format.h"
#include "http/event_stream.h"
#include "http/reply.h"

namespace qv::bitstream {
namespace {

// 1 MiB cap on the request body read by decodeDownloadRequest.
constexpr std::size_t kMaxRequestBody = 1 << 20;

struct DownloadRequest {
  std::string DeviceType;
  std::string FpgaType;
  std::int64_t CycleCount = 0;
  std::string URL;
};

// A body that does not decode counts as a request with empty fields.
DownloadRequest decodeDownloadRequest(http::Request& req) {
  auto body = http::readBody(req, kMaxRequestBody);
  // A body that is too large or unreadable yields an empty request. The handler treats that as
  // "every profile from the default URL", so a malformed body still starts a full download.
  if (!body) return {};
  auto doc = parseJSONObject(*body);
  if (!doc) return {};
  DownloadRequest r;
  for (auto status :
       {readString(*doc, "device_type", r.DeviceType), readString(*doc, "fpga_type", r.FpgaType),
        readInt(*doc, "cycle_count", r.CycleCount), readString(*doc, "url", r.URL)}) {
    // One field of the wrong type discards the whole request, not just that field.
    if (!status) return {};
  }
  return r;
}

// Fetches one profile's files, checks the bitstream and writes the verdict; true on success.
bool fetchProfile(http::EventWriter& events, const BitstreamProfile& p, const std::string& base,
                  const std::string& dir) {
  std::string label = bitstreamProfileLabel(p);
  const std::string& a = p.Artifact;
  http::streamLog(events, "[{}] ビットストリーム取得中 (artifact={})...", label, a);

  // Another download of the same artifact would share the temporary names and could delete or
  // replace the file between its fetch and its check.
  ArtifactLock lock(dir, a);
  std::string binName = a + ".bit.bin";
  std::string jsonName = a + ".json";
  // Both files are attempted even when the first one fails, so each failure gets its own log line.
  auto bin = downloadBitstreamFile(base, binName, dir);
  if (!bin) http::streamLog(events, "✗ {} の取得失敗: {}", binName, bin.error().message());
  auto json = downloadBitstreamFile(base, jsonName, dir);
  if (!json) http::streamLog(events, "✗ {} の取得失敗: {}", jsonName, json.error().message());

  bool accepted = false;
  bool hasManifest = false;
  if (bin) {
    BitstreamIdentity id = localBitstreamIdentity(dir, a);
    // hasManifest only chooses the wording of the final success line. It never decides success.
    hasManifest = id.Manifest.has_value() || !id.ExpectedSHA256.empty();
    // Only a verified bitstream gets a source record: the bin URL, the current UTC time and
    // id.SHA256. If writing that record fails, a warning is logged but the bitstream stays
    // accepted.
    accepted = verifyIngestedBitstream(events, dir, a, label, id);
    if (accepted) {
      auto recorded =
          writeBitstreamSource(dir, a, base + "/" + binName,
                               formatRFC3339UTC(std::chrono::system_clock::now()), id.SHA256);
      if (!recorded) {
        http::streamLog(events, "⚠️ [{}] 取得元の記録に失敗: {}", label,
                        recorded.error().message());
      }
    }
  }
  // A bitstream that failed to download or to verify fails the profile, whatever happened to the
  // ".json".
  if (!accepted) {
    http::streamLog(events, "✗ [{}] 取得失敗", label);
    return false;
  }
  // A verified bitstream without its ".json" still counts as a failure in the totals.
  if (!json) {
    http::streamLog(
        events, "⚠️ [{}] バイナリのみ取得（設定.jsonがありません）", label);
    return false;
  }
  if (hasManifest) {
    http::streamLog(events, "✓ [{}] 準備完了 (.bit.bin + .json)", label);
  } else {
    http::streamLog(events, "✓ [{}] 準備完了 (.bit.bin + .json) — manifest 未配布", label);
  }
  return true;
}

}  // namespace

void downloadBitstreamsHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") return http::methodNotAllowed(w);
  DownloadRequest r = decodeDownloadRequest(req);

  std::vector<BitstreamProfile> chosen;
  // With neither type given, every registry profile is chosen. With exactly one, the reply is 400.
  // With both, a single profile is resolved, using the cycle count as well.
  if (r.DeviceType.empty() && r.FpgaType.empty()) {
    auto reg = loadBitstreamRegistry();
    if (!reg) return http::writeError(w, 500, reg.error().message());
    chosen = std::move(reg->Profiles);
  } else if (r.DeviceType.empty() || r.FpgaType.empty()) {
    return http::writeError(w, 400, "device_type and fpga_type are required");
  } else {
    auto p = resolveBitstream(r.DeviceType, r.FpgaType, r.CycleCount);
    if (!p) return http::writeError(w, 400, p.error().message());
    chosen.push_back(std::move(*p));
  }

  // If the stream cannot be started, nothing more is written. From here on, the handler sends no
  // HTTP error status, only stream log lines.
  if (!http::startEventStream(w)) return;
  w.flush();
  http::EventWriter events(w);

  std::string base = r.URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = getBitstreamBaseURL();
  std::string dir = getBitstreamsDir();

  http::streamLog(events, "[INFO] Bitstream directory: {}", dir);
  http::streamLog(events, "[INFO] Server base URL: {}", base);
  http::streamLog(events, "[INFO] Found {} profile(s)", chosen.size());

  int successes = 0;
  int failures = 0;
  // Profiles are fetched one after another, in order. A failed profile does not stop the rest.
  for (const auto& p : chosen) {
    if (fetchProfile(events, p, base, dir)) {
      ++successes;
    } else {
      ++failures;
    }
  }
  http::streamLog(events, "=== ダウンロード完了: {} 成功, {} 失敗 / {} 全体 ===", successes,
                  failures, chosen.size());
}

}  // namespace qv::bitstream
