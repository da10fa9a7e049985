/*
 * Judges a just-fetched artifact by its identity and writes one verdict line per call, returning
 * whether the file is kept. A missing local digest fails, a missing expected digest passes with a
 * warning, and a match passes. A mismatch deletes the ".bit.bin" and drops its cached digest.
 */
#include "bitstream/ingest.h"

#include <cerrno>
#include <cstdio>

#include "bitstream/digest_cache.h"
#include "core/go_format.h"

namespace qv::bitstream {

bool verifyIngestedBitstream(http::EventWriter& events, const std::string& dir,
                             const std::string& artifact, const std::string& label,
                             const BitstreamIdentity& identity) {
  if (identity.SHA256.empty()) {
    http::streamLog(events, "✗ [{}] ローカルの SHA-256 を計算できません: {}", label,
                    identity.Error);
    return false;
  }
  if (identity.ExpectedSHA256.empty()) {
    http::streamLog(
        events,
        "⚠️ [{}] 期待ハッシュがありません（manifest 未配布）。ローカル: "
        "{}",
        label, shortDigest(identity.SHA256));
    return true;
  }
  if (identity.SHA256 == identity.ExpectedSHA256) {
    http::streamLog(events, "✓ [{}] SHA-256 一致 {}", label, shortDigest(identity.SHA256));
    return true;
  }
  std::string bin = dir + "/" + artifact + ".bit.bin";
  // A file that is already gone (ENOENT) counts as deleted and falls through to the success
  // message.
  if (std::remove(bin.c_str()) != 0 && errno != ENOENT) {
    // Never claim a deletion that did not happen: the broken file is still there.
    Error err = errnoError("remove " + bin, errno);
    http::streamLog(
        events,
        "✗ [{}] SHA-256 不一致（期待 {} / 実際 {}）。壊れたファイルを削除できませんでした: {}",
        label, shortDigest(identity.ExpectedSHA256), shortDigest(identity.SHA256), err.message());
    return false;
  }
  // Drops the stale cached digest so a later file at the same path is hashed afresh instead of
  // reusing the mismatching value.
  invalidateSHA256Cache(bin);
  http::streamLog(events,
                  "✗ [{}] SHA-256 不一致（期待 {} / 実際 {}）。壊れたファイルを削除しました", label,
                  shortDigest(identity.ExpectedSHA256), shortDigest(identity.SHA256));
  return false;
}

}  // namespace qv::bitstream
