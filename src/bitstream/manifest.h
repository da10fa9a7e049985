#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"

// What a build says about a bitstream (the manifest fields of the artifact's ".json") and where
// a downloaded bitstream came from (the artifact's ".source.json").
namespace qv::bitstream {

struct BitstreamManifestProfile {
  std::string DeviceType;
  std::string FpgaType;
  std::int64_t CycleCount = 0;
  std::int64_t DataBits = 0;
};

struct BitstreamManifestGit {
  std::string Commit;
  std::string Short;
  std::string Branch;
  bool Dirty = false;
};

struct BitstreamManifest {
  std::int64_t SchemaVersion = 2;
  std::string Artifact;
  BitstreamManifestProfile Profile;
  std::string File;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  std::string BuiltAt;
  BitstreamManifestGit Git;
};

struct BitstreamSourceRecord {
  std::string URL;
  std::string DownloadedAt;
  std::string SHA256;
};

// The manifest of the artifact's ".json" in dir. Nothing (and no error) when the file holds only
// configuration keys. A read failure is returned unchanged (a missing file has kind kNotFound);
// a decoding failure reads "<path>: <cause>".
Result<std::optional<BitstreamManifest>> readBitstreamManifest(const std::string& dir,
                                                               const std::string& artifact);
// The manifest from the ".json" text (path only names the file in errors).
Result<std::optional<BitstreamManifest>> parseBitstreamManifest(std::string_view text,
                                                                const std::string& artifact,
                                                                const std::string& path);

// The manifest's digest trimmed and lower-cased; empty without manifest or digest.
std::string expectedBitstreamSHA256(const BitstreamManifest* manifest);

// One line for the observation log, "不明" without manifest.
std::string Summary(const BitstreamManifest* manifest);

nlohmann::ordered_json manifestToJSON(const BitstreamManifest& manifest);

Result<BitstreamSourceRecord> readBitstreamSource(const std::string& dir,
                                                  const std::string& artifact);
// Writes the artifact's ".source.json" atomically (mode 0644); an empty digest is left out.
Status writeBitstreamSource(const std::string& dir, const std::string& artifact,
                            const std::string& url, const std::string& downloadedAt,
                            const std::string& sha256);

// Last element of a slash- or backslash-separated path, trailing separators ignored.
std::string lastPathElement(std::string_view path);

}  // namespace qv::bitstream
