/*
 * Holds the filesystem helpers behind the updater's deploy and cleanup steps: a sorted directory
 * listing, recursive removal that ignores errors, a file copy with an explicit mode and an fsync,
 * and a recursive directory copy. copyDir walks listDirectory's output, recreating symlinks as
 * links, recursing into directories and passing everything else to copyFile. copyFile does its
 * byte transfer through copyContent.
 */
#include "updater/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "core/fs_util.h"

namespace qv::updater {
namespace {

// This copies in 64 KiB stack blocks until read returns 0. Each block is written in a loop that
// handles short writes, and EINTR is retried on both read and write.
Status copyContent(int in, int out, const std::string& source, const std::string& dest) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read " + source, errno));
    }
    if (n == 0) return {};
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("write " + dest, errno));
      }
      p += w;
      n -= w;
    }
  }
}

}  // namespace

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(errnoError("open " + dir, errno));
  std::vector<std::string> names;
  // errno is reset before each readdir because a null result means either the end or an error, and
  // only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errnoError("readdirent " + dir, err));
  // The names are sorted bytewise, which fixes the order in which deploy and copy process entries.
  std::sort(names.begin(), names.end());
  return names;
}

void removeAllQuietly(const std::string& path) {
  std::error_code ec;
  // All errors, including a missing path, are swallowed through the error_code overload.
  std::filesystem::remove_all(path, ec);
}

Status copyFile(const std::string& source, const std::string& dest, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errnoError("open " + source, errno));
  // The mode is applied only when the file is created, and the umask reduces it. An existing
  // destination is truncated but keeps its own mode.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(errnoError("open " + dest, err));
  }
  Status copied = copyContent(in, out, source, dest);
  // The first error wins: the fsync runs only after a clean copy, and a close error is reported
  // only when nothing failed before it.
  if (copied && ::fsync(out) != 0) copied = fail(errnoError("sync " + dest, errno));
  ::close(in);
  if (::close(out) != 0 && copied) copied = fail(errnoError("close " + dest, errno));
  return copied;
}

Status copyDir(const std::string& source, const std::string& dest) {
  if (auto made = makeDirectories(dest, 0755); !made) return made;
  auto names = listDirectory(source);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    std::string from = source + "/" + name;
    std::string to = dest + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(errnoError("lstat " + from, errno));
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      // readlink does not add a terminating null, so exactly n bytes are taken.
      ssize_t n = ::readlink(from.c_str(), buf, sizeof buf);
      if (n < 0) {
        return fail(Error::wrap(fmt::format("failed to read symlink {}", from),
                                errnoError("readlink " + from, errno)));
      }
      std::string text(buf, static_cast<std::size_t>(n));
      // Any existing entry is removed first, because symlink() fails when the name is already
      // taken.
      removeAllQuietly(to);
      if (::symlink(text.c_str(), to.c_str()) != 0) {
        return fail(Error::wrap(fmt::format("failed to create symlink {} -> {}", to, text),
                                errnoError("symlink " + text + " " + to, errno)));
      }
    } else if (S_ISDIR(st.st_mode)) {
      // Directories are copied recursively. Symlinks are never followed, because entries are
      // examined with lstat.
      if (auto copied = copyDir(from, to); !copied) return copied;
    } else if (auto copied = copyFile(from, to, st.st_mode & 07777); !copied) {
      return copied;
    }
  }
  return {};
}

}  // namespace qv::updater
