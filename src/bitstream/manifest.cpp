/*
 * Reads and writes the two JSON files kept beside a bitstream: the ".json" manifest, decoded into
 * a flat ManifestFile and regrouped into BitstreamManifest, and the ".source.json" origin record.
 * Field decoding goes through json_fields, so absent or null keys keep their defaults and wrongly
 * typed ones fail naming the key. expectedBitstreamSHA256, Summary and manifestToJSON work on an
 * already decoded manifest.
 */
#include "bitstream/manifest.h"

#include <fmt/format.h>

#include <vector>

#include "bitstream/json_fields.h"
#include "core/atomic_file.h"
#include "core/fs_util.h"
#include "core/text.h"

namespace qv::bitstream {
namespace {

// Mirrors the flat file layout; parseBitstreamManifest regroups the profile fields.
struct ManifestFile {
  std::string DeviceType, FpgaType, BitstreamPath, SHA256, BuiltAt;
  std::int64_t CycleCount = 0, DataBits = 0, SizeBytes = 0;
  BitstreamManifestGit Git;
};

Result<ManifestFile> decodeManifestFile(std::string_view text) {
  auto doc = parseJSONObject(text);
  if (!doc) return fail(doc.error());
  ManifestFile f;
  // Every read runs while the list is built, before any status is checked, so the first failure in
  // list order is returned and the partly filled f is discarded.
  for (auto status : {
           readString(*doc, "device_type", f.DeviceType),
           readString(*doc, "fpga_type", f.FpgaType),
           readInt(*doc, "cycle_count", f.CycleCount),
           readInt(*doc, "data_bits", f.DataBits),
           readString(*doc, "bitstream_path", f.BitstreamPath),
           readString(*doc, "sha256", f.SHA256),
           readInt(*doc, "size_bytes", f.SizeBytes),
           readString(*doc, "built_at", f.BuiltAt),
       }) {
    if (!status) return fail(status.error());
  }
  // A missing or null "git" yields an empty object, leaving the git fields at their defaults.
  auto git = readObject(*doc, "git");
  if (!git) return fail(git.error());
  for (auto status : {
           readString(*git, "commit", f.Git.Commit),
           readString(*git, "short", f.Git.Short),
           readString(*git, "branch", f.Git.Branch),
           readBool(*git, "dirty", f.Git.Dirty),
       }) {
    if (!status) return fail(status.error());
  }
  return f;
}

std::string jsonPath(const std::string& dir, const std::string& artifact) {
  return dir + "/" + artifact + ".json";
}

}  // namespace

// Examples: "out/a.bit.bin/" gives "a.bit.bin", "C:\x\y.bin" gives "y.bin", and a path of
// separators only gives "".
std::string lastPathElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<std::optional<BitstreamManifest>> parseBitstreamManifest(std::string_view text,
                                                                const std::string& artifact,
                                                                const std::string& path) {
  auto f = decodeManifestFile(text);
  // Decoding errors are prefixed with the file path, as "<path>: <cause>".
  if (!f) return fail(Error::wrap(path, f.error()));
  // A file with no digest, build time or commit is taken as plain configuration and yields an
  // empty optional, not an error.
  if (f->SHA256.empty() && f->BuiltAt.empty() && f->Git.Commit.empty() && f->Git.Short.empty()) {
    return std::optional<BitstreamManifest>();
  }
  BitstreamManifest m;
  m.Artifact = artifact;
  // SchemaVersion is not read from the file and keeps its default of 2.
  m.Profile = {f->DeviceType, f->FpgaType, f->CycleCount, f->DataBits};
  // Only the file name of bitstream_path is kept; without it the name falls back to artifact +
  // ".bit.bin".
  m.File = f->BitstreamPath.empty() ? artifact + ".bit.bin" : lastPathElement(f->BitstreamPath);
  m.SHA256 = f->SHA256;
  m.SizeBytes = f->SizeBytes;
  m.BuiltAt = f->BuiltAt;
  m.Git = f->Git;
  return std::optional<BitstreamManifest>(std::move(m));
}

Result<std::optional<BitstreamManifest>> readBitstreamManifest(const std::string& dir,
                                                               const std::string& artifact) {
  std::string path = jsonPath(dir, artifact);
  auto text = readFile(path);
  // The read error is returned unwrapped so callers can still test for kNotFound.
  if (!text) return fail(text.error());
  return parseBitstreamManifest(*text, artifact, path);
}

std::string expectedBitstreamSHA256(const BitstreamManifest* manifest) {
  if (!manifest) return {};
  // A digest written in upper case or with surrounding spaces, such as " ABCD\n", becomes "abcd"
  // and compares equal to a lower-case one.
  return asciiLower(trimSpace(manifest->SHA256));
}

std::string Summary(const BitstreamManifest* m) {
  if (!m) return "不明";
  std::string head = m->Profile.DeviceType + " / " + m->Profile.FpgaType;
  // Raw profiles leave out the cycle count; a summed one reads like "125-14 / sum / 16回".
  if (m->Profile.FpgaType != "raw") head += fmt::format(" / {}回", m->Profile.CycleCount);
  std::vector<std::string> items;
  if (m->Profile.DataBits > 0) items.push_back(fmt::format("data_bits={}", m->Profile.DataBits));
  std::string rev = m->Git.Short;
  // Falls back to the first seven characters of the full commit, and only when it has at least
  // seven.
  if (rev.empty() && m->Git.Commit.size() > 6) rev = m->Git.Commit.substr(0, 7);
  if (!rev.empty()) items.push_back("git=" + rev + (m->Git.Dirty ? "+dirty" : ""));
  if (!m->BuiltAt.empty()) items.push_back("built_at=" + m->BuiltAt);
  // Without any extras the head stands alone, without parentheses.
  if (items.empty()) return head;
  return fmt::format("{} ({})", head, fmt::join(items, ", "));
}

nlohmann::ordered_json manifestToJSON(const BitstreamManifest& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["schema_version"] = m.SchemaVersion;
  o["artifact"] = m.Artifact;
  nlohmann::ordered_json profile = nlohmann::ordered_json::object();
  profile["device_type"] = m.Profile.DeviceType;
  profile["fpga_type"] = m.Profile.FpgaType;
  profile["cycle_count"] = m.Profile.CycleCount;
  profile["data_bits"] = m.Profile.DataBits;
  o["profile"] = std::move(profile);
  o["file"] = m.File;
  o["sha256"] = m.SHA256;
  o["size_bytes"] = m.SizeBytes;
  o["built_at"] = m.BuiltAt;
  nlohmann::ordered_json git = nlohmann::ordered_json::object();
  git["commit"] = m.Git.Commit;
  git["short"] = m.Git.Short;
  git["branch"] = m.Git.Branch;
  git["dirty"] = m.Git.Dirty;
  o["git"] = std::move(git);
  return o;
}

Result<BitstreamSourceRecord> readBitstreamSource(const std::string& dir,
                                                  const std::string& artifact) {
  std::string path = dir + "/" + artifact + ".source.json";
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto doc = parseJSONObject(*text);
  if (!doc) return fail(Error::wrap(path, doc.error()));
  BitstreamSourceRecord r;
  // Same read-all-then-check pattern as the manifest; errors carry the path.
  for (auto status :
       {readString(*doc, "url", r.URL), readString(*doc, "downloaded_at", r.DownloadedAt),
        readString(*doc, "sha256", r.SHA256)}) {
    if (!status) return fail(Error::wrap(path, status.error()));
  }
  return r;
}

Status writeBitstreamSource(const std::string& dir, const std::string& artifact,
                            const std::string& url, const std::string& downloadedAt,
                            const std::string& sha256) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["url"] = url;
  o["downloaded_at"] = downloadedAt;
  // Leaving an empty digest out lets readBitstreamSource keep SHA256 empty when reading it back.
  if (!sha256.empty()) o["sha256"] = sha256;
  // Indents by two spaces, replaces invalid UTF-8 instead of throwing, and ends with a newline.
  return writeFileAtomic(
      dir + "/" + artifact + ".source.json",
      o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", 0644);
}

}  // namespace qv::bitstream
