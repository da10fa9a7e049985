/*
 * Tests bitstream identity. That covers whole-file SHA-256, a digest cache keyed by size and
 * modification time, and localBitstreamIdentity. That function merges <name>.bit.bin, an optional
 * <name>.json manifest and a <name>.source.json download record into one report, which
 * identityToJSON serialises. IdentityTest adds setMTime so cache behaviour can be driven by exact
 * timestamps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "bitstream/digest_cache.h"
#include "bitstream/identity.h"
#include "bitstream/manifest.h"
#include "bitstream_fixture.h"

namespace qv::bitstream {
namespace {

// Expected digest of the three-byte file content abc used throughout.
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Expected digest of an empty file.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class IdentityTest : public BitstreamDirTest {
 protected:
  // Sets both access and modification time to the given second and nanosecond; failure aborts the
  // test.
  void setMTime(const std::string& name, time_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() + "/" + name).c_str(), times, 0), 0);
  }
};

TEST_F(IdentityTest, DigestOfWholeFiles) {
  put("abc.bit.bin", "abc");
  put("empty.bit.bin", "");
  std::string big(3 << 20, 'x');  // spans several reads
  put("big.bit.bin", big);
  EXPECT_EQ(sha256FileOf(dir() + "/abc.bit.bin").value(), kAbcDigest);
  EXPECT_EQ(sha256FileOf(dir() + "/empty.bit.bin").value(), kEmptyDigest);
  EXPECT_EQ(sha256FileOf(dir() + "/big.bit.bin").value(),
            "3bea8a9a07c1e8dcaa4c1b816815c35a29b4fb585ba6ecc70ea44840a794cfb3");
  // A missing file is an error naming the open step, the path and the reason.
  auto missing = sha256FileOf(dir() + "/none.bit.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir() + "/none.bit.bin: no such file or directory");
}

// The cache trusts size plus nanosecond mtime. When both match it does not reread the content,
// even after the bytes changed.
TEST_F(IdentityTest, CacheFollowsSizeAndModificationTime) {
  std::string path = dir() + "/c.bit.bin";
  put("c.bit.bin", "abc");
  setMTime("c.bit.bin", 1'700'000'000, 5);
  EXPECT_EQ(sha256FileCached(path).value(), kAbcDigest);

  // Same size, same time: the cached digest stands, although the content changed.
  put("c.bit.bin", "abd");
  setMTime("c.bit.bin", 1'700'000'000, 5);
  EXPECT_EQ(sha256FileCached(path).value(), kAbcDigest);

  // Same size, a time differing only in nanoseconds: hashed again.
  setMTime("c.bit.bin", 1'700'000'000, 6);
  // sha256FileOf bypasses the cache, giving the true digest of abd to compare against.
  std::string abd = sha256FileOf(path).value();
  EXPECT_NE(abd, kAbcDigest);
  EXPECT_EQ(sha256FileCached(path).value(), abd);

  // Invalidation forces a new hash even with size and time unchanged.
  put("c.bit.bin", "abc");
  setMTime("c.bit.bin", 1'700'000'000, 6);
  // Same size and time again, so the cache still answers with abd's digest although the file is
  // back to abc.
  EXPECT_EQ(sha256FileCached(path).value(), abd);
  invalidateSHA256Cache(path);
  EXPECT_EQ(sha256FileCached(path).value(), kAbcDigest);

  std::filesystem::remove(path);
  // With the file gone the lookup fails rather than returning the cached digest.
  EXPECT_FALSE(sha256FileCached(path));
}

// Each row sets up a.json and a.bit.bin, then checks every identity field. The expected digest is
// compared after lowercasing and trimming, so an upper-case value with a newline matches.
// Config-only fields give no manifest. Parse and type errors land in ManifestError while Error
// stays empty, and without a bin nothing matches.
TEST_F(IdentityTest, IdentityCases) {
  std::string upper = kAbcDigest;
  // Upper-case copy of the digest, to show that comparison ignores case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    std::optional<std::string> json;
    bool bin;
    bool manifest;
    std::string expected;
    bool match;
    std::string manifestError;  // prefix
  } cases[] = {
      {"config only", R"({"device_type":"125-14","sampling_freq_hz":125e6})", true, false, "",
       false, ""},
      {"upper-case digest with newline",
       R"({"sha256":")" + upper + R"(\n","built_at":"2026-01-01"})", true, true, kAbcDigest, true,
       ""},
      {"other digest", R"({"sha256":"00ff"})", true, true, "00ff", false, ""},
      {"no json", std::nullopt, true, false, "", false, ""},
      {"broken json", "{not json", true, false, "", false,
       "redpitaya/bitstreams/a.json: parse error"},
      {"wrong type", R"({"git": "abc"})", true, false, "", false,
       "redpitaya/bitstreams/a.json: cannot use string value as \"git\""},
      {"no bin", R"({"sha256":")" + std::string(kAbcDigest) + R"("})", false, true, kAbcDigest,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first so one row's files cannot leak into the next. The cache entry
    // is dropped so a digest kept from an earlier row cannot stand in for this row's file.
    std::filesystem::remove(dir() + "/a.json");
    std::filesystem::remove(dir() + "/a.bit.bin");
    if (c.json) put("a.json", *c.json);
    if (c.bin) put("a.bit.bin", "abc");
    invalidateSHA256Cache(dir() + "/a.bit.bin");
    auto id = localBitstreamIdentity(dir(), "a");
    EXPECT_EQ(id.Artifact, "a");
    EXPECT_EQ(id.HasBin, c.bin);
    EXPECT_EQ(id.SizeBytes, c.bin ? 3 : 0);
    EXPECT_EQ(id.SHA256, c.bin ? kAbcDigest : "");
    EXPECT_EQ(id.Manifest.has_value(), c.manifest);
    EXPECT_EQ(id.ExpectedSHA256, c.expected);
    EXPECT_EQ(id.SHA256Match, c.match);
    EXPECT_TRUE(id.ManifestError.starts_with(c.manifestError)) << id.ManifestError;
    EXPECT_EQ(id.ManifestError.empty(), c.manifestError.empty());
    EXPECT_EQ(id.Error, "");
  }
}

// A directory with the bitstream's name counts as no bin. An unreadable file counts as present
// with no digest and its open failure in Error.
TEST_F(IdentityTest, DigestFailureLandsInError) {
  std::filesystem::create_directories(dir() + "/d.bit.bin");
  auto id = localBitstreamIdentity(dir(), "d");
  EXPECT_FALSE(id.HasBin);  // a directory is no bitstream
  put("u.bit.bin", "abc");
  ::chmod((dir() + "/u.bit.bin").c_str(), 0);
  // Root can read a mode-0 file, so the permission failure cannot be produced and the rest is
  // skipped.
  if (::access((dir() + "/u.bit.bin").c_str(), R_OK) == 0) GTEST_SKIP() << "running as root";
  id = localBitstreamIdentity(dir(), "u");
  EXPECT_TRUE(id.HasBin);
  EXPECT_EQ(id.SHA256, "");
  EXPECT_EQ(id.Error, "open " + dir() + "/u.bit.bin: permission denied");
}

// writeBitstreamSource writes two-space-indented JSON with a final newline and mode 0644, and
// leaves sha256 out when given an empty digest.
TEST_F(IdentityTest, SourceRecordRoundTripAndJSON) {
  put("a.bit.bin", "abc");
  put("a.json", R"({"sha256":")" + std::string(kAbcDigest) +
                    R"(","bitstream_path":"out/build/a.bit.bin","size_bytes":3,)"
                    R"("git":{"commit":"abcdef1234","short":"","branch":"main","dirty":true}})");
  ASSERT_TRUE(
      writeBitstreamSource(dir(), "a", "http://h/b/a.bit.bin", "2026-01-02T03:04:05Z", kAbcDigest));
  EXPECT_EQ(get("a.source.json"), R"({
  "url": "http://h/b/a.bit.bin",
  "downloaded_at": "2026-01-02T03:04:05Z",
  "sha256": ")" + std::string(kAbcDigest) +
                                      "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir() + "/a.source.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(writeBitstreamSource(dir(), "b", "u", "t", ""));
  EXPECT_EQ(get("b.source.json"), "{\n  \"url\": \"u\",\n  \"downloaded_at\": \"t\"\n}\n");

  // identityToJSON nests the parsed manifest. Its file is the last part of bitstream_path, and
  // profile fields the manifest lacks show as empty or zero. The source record supplies source_url
  // and downloaded_at.
  auto id = localBitstreamIdentity(dir(), "a");
  EXPECT_EQ(identityToJSON(id).dump(),
            R"({"artifact":"a","has_bin":true,"size_bytes":3,"sha256":")" +
                std::string(kAbcDigest) + R"(","expected_sha256":")" + kAbcDigest +
                R"(","sha256_match":true,"source_url":"http://h/b/a.bit.bin",)"
                R"("downloaded_at":"2026-01-02T03:04:05Z","manifest":{"schema_version":2,)"
                R"("artifact":"a","profile":{"device_type":"","fpga_type":"","cycle_count":0,)"
                R"("data_bits":0},"file":"a.bit.bin","sha256":")" +
                kAbcDigest +
                R"(","size_bytes":3,"built_at":"","git":{"commit":"abcdef1234","short":"",)"
                R"("branch":"main","dirty":true}}})");

  put("a.source.json", "[1]");  // a broken record is ignored
  id = localBitstreamIdentity(dir(), "a");
  EXPECT_EQ(id.SourceURL, "");
  // With nothing on disk only artifact, has_bin, size_bytes and sha256_match are emitted; empty
  // strings and a missing manifest are left out.
  auto bare = localBitstreamIdentity(dir(), "none");
  EXPECT_EQ(identityToJSON(bare).dump(),
            R"({"artifact":"none","has_bin":false,"size_bytes":0,"sha256_match":false})");
}

// The manifest file name is the last segment of bitstream_path, split on / or \, or
// <artifact>.bit.bin when no path is given. A git block with only branch and dirty yields no
// manifest, while a git short value does.
TEST(BitstreamManifest, FileNameAndSummary) {
  auto parse = [](const std::string& text) {
    return parseBitstreamManifest(text, "125-14-sum-64", "x.json").value();
  };
  EXPECT_EQ(parse(R"({"sha256":"aa","bitstream_path":"a/b/c.bit.bin"})")->File, "c.bit.bin");
  EXPECT_EQ(parse(R"({"sha256":"aa","bitstream_path":"C:\\out\\d.bit.bin"})")->File, "d.bit.bin");
  EXPECT_EQ(parse(R"({"sha256":"aa"})")->File, "125-14-sum-64.bit.bin");
  EXPECT_FALSE(parse(R"({"git":{"branch":"main","dirty":true}})").has_value());
  EXPECT_TRUE(parse(R"({"git":{"short":"abc"}})").has_value());

  struct Case {
    std::string json;
    std::string summary;
  } cases[] = {
      {R"({"device_type":"125-14","fpga_type":"sum","cycle_count":64,"data_bits":14,)"
       R"("git":{"commit":"abcdef1234","short":"","dirty":true}})",
       "125-14 / sum / 64回 (data_bits=14, git=abcdef1+dirty)"},
      {R"({"device_type":"250-12","fpga_type":"raw","cycle_count":0,"built_at":"2026-01-01"})",
       "250-12 / raw (built_at=2026-01-01)"},
      {R"({"device_type":"125-14","fpga_type":"sum","cycle_count":4,"sha256":"aa",)"
       R"("git":{"commit":"abcdef","short":""}})",
       "125-14 / sum / 4回"},
      {R"({"fpga_type":"sum","cycle_count":4,"built_at":"t","git":{"short":"s1","dirty":false}})",
       " / sum / 4回 (git=s1, built_at=t)"},
  };
  // Summary joins device and FPGA type, and adds the count with 回 unless it is zero. data_bits,
  // git and built_at go in parentheses when present. git shows short, else the ten-character
  // commit cut to seven, plus +dirty when set; the six-character commit without short is left out.
  for (const auto& c : cases) {
    auto m = parse(c.json);
    ASSERT_TRUE(m.has_value()) << c.json;
    EXPECT_EQ(Summary(&*m), c.summary);
  }
  // A null manifest gives a fixed placeholder text.
  EXPECT_EQ(Summary(static_cast<const BitstreamManifest*>(nullptr)), "不明");
}

}  // namespace
}  // namespace qv::bitstream
