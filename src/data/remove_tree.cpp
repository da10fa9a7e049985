/*
 * Deletes a directory tree through descriptors opened relative to each parent, so a path component
 * swapped for a symbolic link midway is never followed. removeAllNoFollow opens the parent of the
 * given path and hands its last component to removeAt, which recurses once per directory level.
 * Errors do not stop the walk; keepFirst records only the first one, and that is what the caller
 * receives.
 */
#include "data/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace qv::data {
namespace {

void keepFirst(std::optional<Error>& first, Error error) {
  if (!first) first = std::move(error);
}

// Removes the entry `name` of the open directory parentFd; `path` is its full path for messages.
void removeAt(int parentFd, const std::string& name, const std::string& path,
              std::optional<Error>& first) {
  // unlinkat with no flags removes files and symbolic links alike. A directory refuses with EISDIR
  // or EPERM, which leads to the descent below, and an entry that is already gone counts as
  // removed.
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) {
    keepFirst(first, errnoError("unlinkat " + path, errno));
    return;
  }
  // O_NOFOLLOW | O_DIRECTORY: a symbolic link put in its place meanwhile is not entered.
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) keepFirst(first, errnoError("open " + path, errno));
    return;
  }
  // New entries may appear while removing; a few passes catch them.
  for (int pass = 0; pass < 3; ++pass) {
    // The listing uses a duplicate because closedir closes the descriptor it was given, while fd
    // must stay open for the unlinkat calls on the children.
    int listFd = ::dup(fd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (d == nullptr) {
      if (listFd >= 0) ::close(listFd);
      keepFirst(first, errnoError("open " + path, errno));
      break;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string child = e->d_name;
      if (child != "." && child != "..") names.push_back(std::move(child));
    }
    ::closedir(d);
    if (names.empty()) break;
    for (const std::string& child : names) removeAt(fd, child, path + "/" + child, first);
    // The duplicate shares fd's file offset, which readdir moved to the end. Rewinding it lets the
    // next pass list the directory from the start.
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
  }
  ::close(fd);
  // This fails with ENOTEMPTY if entries still remain after three passes, and that error is kept
  // like any other.
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    keepFirst(first, errnoError("unlinkat " + path, errno));
  }
}

}  // namespace

Status removeAllNoFollow(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  // For example, "/a/b/" trims to "/a/b", giving parent "/a" and name "b". "/x" gives parent "/",
  // and "x" gives ".".
  std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // "/" trims to itself and yields an empty name, so it is refused here.
  if (name.empty() || name == "." || name == "..") return fail("remove " + path + ": invalid path");
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    // A missing parent means the path cannot exist either, which counts as removed.
    if (errno == ENOENT) return {};
    return fail(errnoError("open " + parent, errno));
  }
  std::optional<Error> first;
  removeAt(parentFd, name, trimmed, first);
  ::close(parentFd);
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace qv::data
