/*
 * Gathers what is known about one local artifact from up to three files in dir: the ".bit.bin"
 * (size and cached SHA-256), the ".json" manifest (expected digest) and the ".source.json"
 * (origin). localBitstreamIdentity reads them in that order, so ExpectedSHA256 and SHA256Match are
 * set only after both digests are known, and identityToJSON then renders the result.
 */
#include "bitstream/identity.h"

#include <sys/stat.h>

#include "bitstream/digest_cache.h"

namespace qv::bitstream {

BitstreamIdentity localBitstreamIdentity(const std::string& dir, const std::string& artifact) {
  BitstreamIdentity id;
  id.Artifact = artifact;
  std::string bin = dir + "/" + artifact + ".bit.bin";
  struct stat st {};
  // A directory with the bin's name counts as absent, leaving HasBin false and SizeBytes zero.
  if (::stat(bin.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    id.HasBin = true;
    id.SizeBytes = st.st_size;
    if (auto digest = sha256FileCached(bin)) {
      id.SHA256 = *digest;
    } else {
      id.Error = digest.error().message();
    }
  }
  if (auto manifest = readBitstreamManifest(dir, artifact)) {
    id.Manifest = std::move(*manifest);
  } else if (!manifest.error().is(kNotFound)) {
    id.ManifestError = manifest.error().message();
  }
  id.ExpectedSHA256 = expectedBitstreamSHA256(id.Manifest ? &*id.Manifest : nullptr);
  // Both digests must be non-empty, so an artifact without a manifest digest never matches.
  id.SHA256Match =
      !id.SHA256.empty() && !id.ExpectedSHA256.empty() && id.SHA256 == id.ExpectedSHA256;
  // A missing or unreadable source record is ignored, leaving both origin fields empty.
  if (auto source = readBitstreamSource(dir, artifact)) {
    id.SourceURL = source->URL;
    id.DownloadedAt = source->DownloadedAt;
  }
  return id;
}

nlohmann::ordered_json identityToJSON(const BitstreamIdentity& id) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  o["artifact"] = id.Artifact;
  o["has_bin"] = id.HasBin;
  o["size_bytes"] = id.SizeBytes;
  text("sha256", id.SHA256);
  text("expected_sha256", id.ExpectedSHA256);
  o["sha256_match"] = id.SHA256Match;
  text("source_url", id.SourceURL);
  text("downloaded_at", id.DownloadedAt);
  if (id.Manifest) o["manifest"] = manifestToJSON(*id.Manifest);
  text("manifest_error", id.ManifestError);
  text("error", id.Error);
  return o;
}

}  // namespace qv::bitstream
