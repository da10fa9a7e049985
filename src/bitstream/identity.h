#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bitstream/manifest.h"

namespace qv::bitstream {

// What is known of one local artifact: its file, digest, expected digest and origin.
struct BitstreamIdentity {
  std::string Artifact;
  bool HasBin = false;
  std::int64_t SizeBytes = 0;
  std::string SHA256;
  std::string ExpectedSHA256;
  bool SHA256Match = false;
  std::string SourceURL;
  std::string DownloadedAt;
  std::optional<BitstreamManifest> Manifest;
  std::string ManifestError;
  std::string Error;
};

// Never fails: a digest failure lands in Error, a manifest failure in ManifestError.
BitstreamIdentity localBitstreamIdentity(const std::string& dir, const std::string& artifact);

// Keys in field order; empty texts and an absent manifest are left out.
nlohmann::ordered_json identityToJSON(const BitstreamIdentity& identity);

}  // namespace qv::bitstream
