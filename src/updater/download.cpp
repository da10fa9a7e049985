/*
 * Streams an HTTP GET into a temporary file while feeding the same bytes into a SHA-256 digest,
 * then compares the lowercase hex result with the published checksum. The file is created lazily
 * by ensureFile when the first body piece arrives. discard closes and unlinks it on each failure
 * path after that. Failures are reported in this order: request error, non-200 status, file
 * creation error, body error, close error, checksum mismatch. On success the path is returned and
 * the caller owns the file.
 */
#include "updater/download.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/text.h"
#include "core/timings.h"
#include "updater/temp_names.h"

namespace qv::updater {
namespace {

// The deleter frees the digest context on every return path.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Each byte becomes two lowercase hex digits, high nibble first: 0x3f gives "3f", and a 32-byte
// SHA-256 digest gives 64 characters.
std::string toHex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for
    // negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// This loops over short writes and retries after EINTR until every byte is written.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> DownloadAndVerifyPackage(const std::string& url,
                                             const std::string& expectedChecksum,
                                             const HttpClient* client) {
  // A checksum made only of white space counts as missing as well.
  if (trimSpace(expectedChecksum).empty()) {
    return fail(
        fmt::format("refusing to install {}: latest.json gives no checksum for this archive", url));
  }
  HttpClient fallback{timings().updateDownloadTimeout};
  const HttpClient& http = client != nullptr ? *client : fallback;

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail("failed to set up SHA-256");
  }
  // The file is created when the first byte of a 200 reply arrives, so a refused request leaves
  // nothing behind.
  std::optional<TempFile> file;
  // A creation failure is recorded separately so it can be reported as such rather than as a
  // failure to save.
  std::optional<Error> createError;
  auto ensureFile = [&]() -> Status {
    if (file) return {};
    auto created = createTempFile("quelvane-update-");
    if (!created) {
      createError = created.error();
      return fail(created.error());
    }
    file = *created;
    return {};
  };
  // After the close step fd is -1, so only the unlink is left to do.
  auto discard = [&] {
    if (!file) return;
    if (file->fd >= 0) ::close(file->fd);
    ::unlink(file->path.c_str());
  };

  GetReply reply = httpGet(http, url, [&](std::string_view piece) -> Status {
    if (auto ok = ensureFile(); !ok) return ok;
    if (auto ok = writeAll(file->fd, piece, file->path); !ok) return ok;
    // The digest is updated only after the write succeeds, so the hash covers exactly the bytes
    // that are in the file.
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    return {};
  });

  if (reply.failure == GetFailure::request) {
    discard();
    return fail(Error::wrap(fmt::format("failed to download package from {}", url), reply.error));
  }
  // For example, a 404 reply fails here as "HTTP 404".
  if (reply.failure == GetFailure::none && reply.status != 200) {
    discard();
    return fail(fmt::format("failed to download package: HTTP {}", reply.status));
  }
  // No file exists in this case, so nothing needs to be discarded.
  if (createError) return fail(Error::wrap("failed to create temporary file", *createError));
  if (reply.failure == GetFailure::body) {
    discard();
    return fail(Error::wrap("failed to save package", reply.error));
  }
  // An empty 200 body never calls the callback, so the file is created here. It is then checked
  // against the hash of zero bytes.
  if (auto ok = ensureFile(); !ok) {
    return fail(Error::wrap("failed to create temporary file", ok.error()));
  }
  int fd = file->fd;
  // fd is cleared before the close so that discard cannot close the descriptor a second time.
  file->fd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    discard();
    return fail(
        Error::wrap("failed to flush temporary file", errnoError("close " + file->path, err)));
  }

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sumLen);
  std::string actual = toHex(sum, sumLen);
  // The expected value is trimmed and compared without regard to case, so " ABC…\n" matches
  // "abc…".
  if (!equalIgnoringCase(actual, trimSpace(expectedChecksum))) {
    discard();
    return fail(fmt::format("checksum mismatch: got {}, want {}", actual, expectedChecksum));
  }
  return file->path;
}

}  // namespace qv::updater
