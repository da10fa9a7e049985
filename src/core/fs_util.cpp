/*
 * POSIX helpers that create a directory path piece by piece and read a whole file into a string.
 * Failures are turned into errnoError values.
 */
#include "core/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

Status makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos+1 skips a leading slash: "/a/b" gives "/a" and then, once find returns
    // npos, the whole "/a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    // An existing component is accepted here; the stat below checks that the final path is a
    // directory.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(errnoError("mkdir " + partial, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("mkdir " + path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir " + path, ENOTDIR));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int err = errno;
      ::close(fd);
      return fail(errnoError("read " + path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace qv
