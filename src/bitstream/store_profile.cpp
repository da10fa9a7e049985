/*
 * Provides two handlers that address one profile by device_type, fpga_type and an optional
 * cycle_count, which resolveBitstream turns into an artifact name. Delete removes the artifact's
 * ".bit.bin" and clears its entry in the SHA-256 cache. Config returns the artifact's ".json", or
 * one generated from the profile when the file cannot be read. It sends this either as a download
 * or wrapped together with the parsed object and the profile.
 */
#include <cerrno>
#include <cstdio>

#include "bitstream/decimal.h"
#include "bitstream/digest_cache.h"
#include "bitstream/json_fields.h"
#include "bitstream/registry.h"
#include "bitstream/store_api.h"
#include "core/fs_util.h"
#include "http/reply.h"

namespace qv::bitstream {
namespace {

// 1 MiB cap on the JSON body read by decodeProfileKey.
constexpr std::size_t kMaxRequestBody = 1 << 20;

struct ProfileKey {
  std::string DeviceType;
  std::string FpgaType;
  std::int64_t CycleCount = 0;
};

// Unlike the download decoder, a bad body gives nullopt, so delete answers 400 instead of acting
// on defaults.
std::optional<ProfileKey> decodeProfileKey(http::Request& req) {
  auto body = http::readBody(req, kMaxRequestBody);
  if (!body) return std::nullopt;
  auto doc = parseJSONObject(*body);
  if (!doc) return std::nullopt;
  ProfileKey k;
  for (auto status :
       {readString(*doc, "device_type", k.DeviceType), readString(*doc, "fpga_type", k.FpgaType),
        readInt(*doc, "cycle_count", k.CycleCount)}) {
    if (!status) return std::nullopt;
  }
  return k;
}

}  // namespace

void deleteBitstreamHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") return http::methodNotAllowed(w);
  auto key = decodeProfileKey(req);
  // cycle_count may be absent, which leaves it 0 for resolveBitstream.
  if (!key || key->DeviceType.empty() || key->FpgaType.empty()) {
    return http::writeError(w, 400, "Missing observation profile");
  }
  auto p = resolveBitstream(key->DeviceType, key->FpgaType, key->CycleCount);
  if (!p) return http::writeError(w, 400, p.error().message());
  std::string bin = getBitstreamsDir() + "/" + p->Artifact + ".bit.bin";
  // A file that is already gone counts as success, so deleting twice returns ok both times. Any
  // other errno gives 500, and the cache is left alone.
  if (std::remove(bin.c_str()) != 0 && errno != ENOENT) {
    return http::writeError(
        w, 500, "Error deleting bitstream: " + errnoError("remove " + bin, errno).message());
  }
  // Runs after a real or already-done removal and clears the cache entry keyed by this exact path.
  invalidateSHA256Cache(bin);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // Only the ".bit.bin" is removed; the artifact's ".json" stays.
  w.write(R"({"status":"ok"})");
}

void getBitstreamConfigHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") return http::methodNotAllowed(w);
  std::int64_t cycleCount = 0;
  // An absent or empty cycle_count means 0. Any other non-decimal text, e.g. "x", gives 400.
  if (std::string text = req.query("cycle_count"); !text.empty()) {
    auto n = parseDecimal(text);
    if (!n) return http::writeError(w, 400, "cycle_count must be an integer");
    cycleCount = *n;
  }
  std::string deviceType = req.query("device_type");
  std::string fpgaType = req.query("fpga_type");
  if (deviceType.empty() || fpgaType.empty()) {
    return http::writeError(w, 400, "Missing observation profile (device_type, fpga_type)");
  }
  auto p = resolveBitstream(deviceType, fpgaType, cycleCount);
  if (!p) return http::writeError(w, 400, p.error().message());

  std::string fileName = p->Artifact + ".json";
  std::string content;
  // If the file cannot be read, a config is generated from the profile. The reported file name is
  // "<artifact>.json" either way.
  if (auto text = readFile(getBitstreamsDir() + "/" + fileName)) {
    content = std::move(*text);
  } else {
    // Pretty-printed with a 2-space indent and non-ASCII kept as is. Invalid UTF-8 is replaced
    // instead of throwing, and a trailing newline is added.
    content = bitstreamProfileConfig(*p).dump(2, ' ', false,
                                              nlohmann::ordered_json::error_handler_t::replace) +
              "\n";
  }

  // Only the exact value "true" downloads. The content is then sent unchecked, so even text that
  // is not valid JSON is returned as the attachment.
  if (req.query("download") == "true") {
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    w.writeHeader(200);
    w.write(content);
    return;
  }
  auto config = parseJSON(content);
  // Valid JSON that is not an object, e.g. "[]", is turned into an error and answered with 500,
  // like a parse error.
  if (config && !config->is_object()) {
    config = std::unexpected(Error("cannot use " + std::string(config->type_name()) +
                                   " value as a configuration object"));
  }
  if (!config) return http::writeError(w, 500, "Invalid JSON: " + config.error().message());

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The parsed value is dumped and re-parsed into ordered_json to fit the reply object. raw_json
  // keeps the exact text.
  out["config"] = nlohmann::ordered_json::parse(config->dump());
  out["file_name"] = fileName;
  out["profile"] = profileToJSON(*p);
  out["raw_json"] = content;
  http::writeJSON(w, 200, out);
}

}  // namespace qv::bitstream
