/*
 * Implements writeFileAtomic with POSIX calls. It creates an exclusive temporary file beside the
 * target, writes and flushes it, renames it over the target, then flushes the directory. If any
 * step up to the rename fails, the temporary file is unlinked and the first error is returned.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/fs_util.h"

namespace qv {
namespace {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may store fewer bytes than asked, so the loop advances by n; EINTR retries the same
    // bytes.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Opens a new file named ".config-<random>.tmp" in dir.
Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  // Per-thread generator, so concurrent writers share no state and need no lock; O_EXCL below
  // turns a name clash into a retry, up to 100 tries.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "/.config-" + std::to_string(rng() % 10000000000ULL) + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return fail(errnoError("open " + name, errno));
  }
  return fail("create temporary file in " + dir + ": too many attempts");
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::size_t slash = path.rfind('/');
  // E.g. "config.json" gives ".", "/x" gives "/" and "/a/b/c" gives "/a/b".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto made = makeDirectories(dir, 0755); !made) return made;

  auto temp = createTemp(dir);
  if (!temp) return fail(temp.error());
  auto [fd, tempName] = *temp;

  Status status = {};
  // fchmod sets the exact mode, whereas the 0600 passed to open is further narrowed by the umask.
  if (::fchmod(fd, mode) != 0) {
    status = fail(errnoError("chmod " + tempName, errno));
  } else if (status = writeAll(fd, data); !status) {
    status = fail(Error::wrap("write " + tempName, status.error()));
  } else if (::fsync(fd) != 0) {
    status = fail(errnoError("sync " + tempName, errno));
  }
  // A close error is reported only if nothing failed earlier, so the first error wins.
  if (::close(fd) != 0 && status) status = fail(errnoError("close " + tempName, errno));
  if (status && ::rename(tempName.c_str(), path.c_str()) != 0) {
    status = fail(errnoError("rename " + tempName + " " + path, errno));
  }
  if (!status) {
    ::unlink(tempName.c_str());
    return status;
  }
  // A failure here is ignored because the rename has already replaced the file.
  syncDirectory(dir);
  return {};
}

}  // namespace qv
