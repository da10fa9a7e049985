/*
 * Serves two GET listings. listBitstreamsHandler scans the bitstreams directory, merges the
 * ".json" and ".bit.bin" of each artifact into one entry of a name-sorted map, and fills in config
 * keys, file size and modification time. It adds the identity only for entries that have a bin,
 * then returns the entries with the directory and server URL. listBitstreamProfilesHandler walks
 * the registry's profiles instead, so a profile whose files are missing still appears, with
 * has_json/has_bin false and its local identity.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>

#include "bitstream/base_url.h"
#include "bitstream/identity.h"
#include "bitstream/json_fields.h"
#include "bitstream/registry.h"
#include "bitstream/store_api.h"
#include "core/fs_util.h"
#include "core/time_format.h"
#include "http/reply.h"

namespace qv::bitstream {
namespace {

// One entry of the directory listing.
struct BitstreamDetails {
  std::string Artifact;
  std::string DeviceType;
  double SamplingFreqHz = 0;
  std::string FpgaType;
  std::int64_t CycleCount = 0;
  std::int64_t DataPoints = 0;
  std::int64_t DataWidthBytes = 0;
  std::int64_t DataBits = 0;
  std::int64_t ADCBits = 0;
  double VoltageScaleV = 0;
  std::int64_t DataStartAfterTrig = 0;
  std::int64_t OutputFileCount = 0;
  bool HasJson = false;
  bool HasBin = false;
  std::int64_t BinSize = 0;
  // Local RFC 3339 time of the ".bit.bin"; empty when the artifact has no bin.
  std::string BinModTime;
  // Set only for entries with a ".bit.bin", after the directory scan.
  std::optional<BitstreamIdentity> Identity;
};

// Every config key is written even when zero, so a client cannot tell a zero from a missing
// ".json" key. Only bin_mod_time and identity are optional.
nlohmann::ordered_json toJSON(const BitstreamDetails& d) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["artifact"] = d.Artifact;
  o["device_type"] = d.DeviceType;
  o["sampling_freq_hz"] = d.SamplingFreqHz;
  o["fpga_type"] = d.FpgaType;
  o["cycle_count"] = d.CycleCount;
  o["data_points"] = d.DataPoints;
  o["data_width_bytes"] = d.DataWidthBytes;
  o["data_bits"] = d.DataBits;
  o["adc_bits"] = d.ADCBits;
  o["voltage_scale_v"] = d.VoltageScaleV;
  o["data_start_after_trigger"] = d.DataStartAfterTrig;
  o["output_file_count"] = d.OutputFileCount;
  o["has_json"] = d.HasJson;
  o["has_bin"] = d.HasBin;
  o["bin_size"] = d.BinSize;
  if (!d.BinModTime.empty()) o["bin_mod_time"] = d.BinModTime;
  if (d.Identity) o["identity"] = identityToJSON(*d.Identity);
  return o;
}

// The configuration keys of an artifact's ".json"; all or nothing.
Status readConfigKeys(const std::string& path, BitstreamDetails& d) {
  // A file that cannot be read or parsed returns that error and leaves d untouched.
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto doc = parseJSONObject(*text);
  if (!doc) return fail(doc.error());
  // Reads go into the scratch value c and are copied only after all of them succeed. A single bad
  // key, e.g. a string for adc_bits, therefore leaves every config field of d as it was instead of
  // half filled.
  BitstreamDetails c;
  // All reads are evaluated before the loop; the loop returns the first failure in key order.
  for (auto status : {
           readString(*doc, "device_type", c.DeviceType),
           readFloat(*doc, "sampling_freq_hz", c.SamplingFreqHz),
           readString(*doc, "fpga_type", c.FpgaType),
           readInt(*doc, "cycle_count", c.CycleCount),
           readInt(*doc, "data_points", c.DataPoints),
           readInt(*doc, "data_width_bytes", c.DataWidthBytes),
           readInt(*doc, "data_bits", c.DataBits),
           readInt(*doc, "adc_bits", c.ADCBits),
           readFloat(*doc, "voltage_scale_v", c.VoltageScaleV),
           readInt(*doc, "data_start_after_trigger", c.DataStartAfterTrig),
           readInt(*doc, "output_file_count", c.OutputFileCount),
       }) {
    if (!status) return status;
  }
  d.DeviceType = c.DeviceType;
  d.SamplingFreqHz = c.SamplingFreqHz;
  d.FpgaType = c.FpgaType;
  d.CycleCount = c.CycleCount;
  d.DataPoints = c.DataPoints;
  d.DataWidthBytes = c.DataWidthBytes;
  d.DataBits = c.DataBits;
  d.ADCBits = c.ADCBits;
  d.VoltageScaleV = c.VoltageScaleV;
  d.DataStartAfterTrig = c.DataStartAfterTrig;
  d.OutputFileCount = c.OutputFileCount;
  return {};
}

// Returns names in readdir order with "." and ".." dropped. A directory that cannot be opened
// gives an empty list, so the listing shows no artifacts instead of an error. The unique_ptr
// closes the handle on every return path.
std::vector<std::string> directoryNames(const std::string& dir) {
  std::vector<std::string> names;
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  if (!d) return names;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

bool isRegularish(const std::string& path, struct stat& st) {
  // True for anything stat succeeds on that is not a directory, FIFOs and sockets included. stat
  // follows symlinks, so a link to a file counts and a dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Combines the seconds and nanoseconds of st_mtim into a SystemTime; duration_cast truncates if
// SystemTime's duration is coarser than nanoseconds.
SystemTime modTime(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

void listBitstreamsHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") return http::methodNotAllowed(w);
  std::string dir = getBitstreamsDir();
  // A map keyed by artifact keeps the output sorted by name and merges the two files of one
  // artifact into one entry.
  std::map<std::string, BitstreamDetails> entries;
  for (const std::string& name : directoryNames(dir)) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (!isRegularish(path, st)) continue;
    // index.json, ".source.json" records and ".bit copy.bin" files are skipped. This test must
    // come before the ".json" branch, or "a.source.json" would be listed as the artifact
    // "a.source".
    if (name == "index.json" || name.ends_with(".source.json") || name.ends_with(".bit copy.bin")) {
      continue;
    }
    if (name.ends_with(".json")) {
      // 5 is the length of ".json": "abc.json" gives "abc". Names with neither suffix, e.g.
      // "abc.bin", are ignored.
      std::string artifact = name.substr(0, name.size() - 5);
      auto& d = entries[artifact];
      d.Artifact = artifact;
      d.HasJson = true;
      (void)readConfigKeys(path, d);  // an unreadable file keeps only the artifact and HasJson
    } else if (name.ends_with(".bit.bin")) {
      // 8 is the length of ".bit.bin": "abc.bit.bin" gives "abc".
      std::string artifact = name.substr(0, name.size() - 8);
      auto& d = entries[artifact];
      d.Artifact = artifact;
      d.HasBin = true;
      d.BinSize = st.st_size;
      d.BinModTime = formatRFC3339Local(modTime(st));
    }
  }
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
  for (auto& [artifact, d] : entries) {
    // Identity is computed once per artifact after the scan, and only when a bin was seen.
    if (d.HasBin) d.Identity = localBitstreamIdentity(dir, artifact);
    artifacts.push_back(toJSON(d));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["artifacts"] = std::move(artifacts);
  out["directory"] = dir;
  out["server_url"] = getBitstreamBaseURL();
  http::writeJSON(w, 200, out);
}

void listBitstreamProfilesHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") return http::methodNotAllowed(w);
  auto reg = loadBitstreamRegistry();
  if (!reg) return http::writeError(w, 500, reg.error().message());
  std::string dir = getBitstreamsDir();
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& p : reg->Profiles) {
    nlohmann::ordered_json view = profileToJSON(p);
    struct stat st {};
    // The same st is reused. The ".json" check must come first so that, after the ".bit.bin"
    // check, st holds the bin's stat; bin_size reads it only when hasBin is true.
    view["has_json"] = isRegularish(dir + "/" + p.Artifact + ".json", st);
    bool hasBin = isRegularish(dir + "/" + p.Artifact + ".bit.bin", st);
    view["has_bin"] = hasBin;
    view["bin_size"] = hasBin ? static_cast<std::int64_t>(st.st_size) : 0;
    // Unlike the directory listing, identity is always included, even when no bin exists.
    view["identity"] = identityToJSON(localBitstreamIdentity(dir, p.Artifact));
    profiles.push_back(std::move(view));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profiles"] = std::move(profiles);
  out["schema_version"] = reg->SchemaVersion;
  out["sources"] = reg->Sources;
  http::writeJSON(w, 200, out);
}

}  // namespace qv::bitstream
