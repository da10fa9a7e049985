/*
 * Computes SHA-256 digests of files through OpenSSL's EVP interface and remembers them per path.
 * sha256FileCached compares a fresh stat with the stored size and nanosecond modification time,
 * and hashes only on a mismatch. invalidateSHA256Cache drops an entry and advances a generation
 * counter, which keeps any hash begun before the invalidation from being stored.
 */
#include "bitstream/digest_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv::bitstream {
namespace {

struct sha256CacheEntry {
  std::int64_t size = 0;
  timespec modTime{};
  std::string digest;
};

struct DigestCache {
  std::mutex mu;
  std::unordered_map<std::string, sha256CacheEntry> entries;
  // Bumped by every invalidation, so that a hash that was running while its file was replaced
  // is not stored under the new file's size and time.
  std::uint64_t generation = 0;
};

DigestCache& cache() {
  static DigestCache c;
  return c;
}

std::string toHex(const unsigned char* bytes, unsigned int n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(n) * 2, '0');
  for (unsigned int i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// Closes the descriptor on every return path of sha256FileOf.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<std::string> sha256FileOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("sha256: cannot initialise the digest");
  }
  // Large reads keep the system-call count low for files of many megabytes.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail("sha256: cannot finish the digest");
  // SHA-256 yields 32 bytes, so the text has 64 digits.
  return toHex(md, len);
}

Result<std::string> sha256FileCached(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("stat " + path, errno));
  auto& c = cache();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(c.mu);
    generation = c.generation;
    auto it = c.entries.find(path);
    // A hit needs the same size and the same seconds and nanoseconds; any difference leads to a
    // new hash.
    if (it != c.entries.end() && it->second.size == st.st_size &&
        it->second.modTime.tv_sec == st.st_mtim.tv_sec &&
        it->second.modTime.tv_nsec == st.st_mtim.tv_nsec) {
      return it->second.digest;
    }
  }
  // Hashing runs without the lock, so lookups of other paths proceed meanwhile.
  auto digest = sha256FileOf(path);
  if (!digest) return digest;
  std::lock_guard lock(c.mu);
  // Any invalidation during the hash, for any path, skips storing; the digest is still returned to
  // this caller.
  if (c.generation == generation) {
    c.entries[path] = sha256CacheEntry{st.st_size, st.st_mtim, *digest};
  }
  return digest;
}

void invalidateSHA256Cache(const std::string& path) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.entries.erase(path);
  ++c.generation;
}

}  // namespace qv::bitstream
