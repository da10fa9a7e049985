/*
 * Replaces each top-level entry of an unpacked release inside the install directory through a
 * copy-then-rename swap. A fresh copy is placed beside the entry as "<entry>.new", the current
 * entry moves to "<entry>.old", the copy is renamed into place, and the backup is deleted. These
 * are the same suffixes that CleanupOldFiles removes. deployDirectory and deployFile differ in how
 * they copy and in how they roll back a failed activation. DeployFiles walks the sorted listing of
 * the source and stops at the first entry that fails.
 */
#include "updater/deploy.h"

#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs_util.h"
#include "core/paths.h"
#include "updater/file_copy.h"
#include "updater/user_environment.h"

namespace qv::updater {
namespace {

// lstat is used so that a dangling symlink still counts as present and is moved aside rather than
// overwritten.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// rename(2) cannot cross filesystems, which is why the fresh copy is always made beside its
// destination.
Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(errnoError("rename " + from + " " + to, errno));
  }
  return {};
}

Status deployDirectory(const std::string& from, const std::string& dest) {
  std::string fresh = dest + ".new";
  std::string old = dest + ".old";
  // Leftovers from an earlier run are cleared first, because renaming a directory onto a non-empty
  // directory fails.
  removeAllQuietly(fresh);
  removeAllQuietly(old);
  if (auto copied = copyDir(from, fresh); !copied) {
    removeAllQuietly(fresh);
    return fail(
        Error::wrap(fmt::format("failed to copy directory {} to {}", from, fresh), copied.error()));
  }
  // A destination that does not exist yet is a new entry, so there is nothing to back up.
  if (lexists(dest)) {
    if (auto moved = renamePath(dest, old); !moved) {
      removeAllQuietly(fresh);
      return fail(Error::wrap(fmt::format("failed to rename {} to {}", dest, old), moved.error()));
    }
  }
  if (auto activated = renamePath(fresh, dest); !activated) {
    // Rollback puts the backup back in place; any error from doing so is dropped so the activation
    // error is the one reported.
    if (lexists(old)) (void)renamePath(old, dest);
    return fail(
        Error::wrap(fmt::format("failed to activate new directory {}", dest), activated.error()));
  }
  removeAllQuietly(old);
  return {};
}

Status deployFile(const std::string& from, const std::string& dest) {
  std::string fresh = dest + ".new";
  std::string old = dest + ".old";
  removeAllQuietly(fresh);
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) {
    return fail(Error::wrap(fmt::format("failed to get file info for {}", from),
                            errnoError("lstat " + from, errno)));
  }
  // Only the permission bits of the source (07777) are passed as the new file's mode.
  if (auto copied = copyFile(from, fresh, info.st_mode & 07777); !copied) {
    removeAllQuietly(fresh);
    return fail(
        Error::wrap(fmt::format("failed to copy file {} to {}", from, fresh), copied.error()));
  }
  // This result is remembered so that rollback and cleanup touch ".old" only when a backup was
  // actually made.
  bool existed = lexists(dest);
  if (existed) {
    removeAllQuietly(old);
    if (auto moved = renamePath(dest, old); !moved) {
      removeAllQuietly(fresh);
      return fail(Error::wrap(fmt::format("failed to backup {} to {}", dest, old), moved.error()));
    }
  }
  if (auto activated = renamePath(fresh, dest); !activated) {
    removeAllQuietly(fresh);
    if (existed) (void)renamePath(old, dest);
    return fail(Error::wrap(fmt::format("failed to activate {}", dest), activated.error()));
  }
  // Where the old file cannot be removed yet, the next start's cleanup takes it.
  if (existed) removeAllQuietly(old);
  return {};
}

}  // namespace

Status DeployFiles(const std::string& sourceDir, const std::string& installDir) {
  std::string source = sourceDir;
  // An archive whose content sits under a top folder "quelvane-webui" is unwrapped, so
  // staging/quelvane-webui/bin deploys to install/bin.
  if (isDirectory(source + "/quelvane-webui")) source += "/quelvane-webui";
  if (auto made = makeDirectories(installDir, 0755); !made) {
    return fail(
        Error::wrap(fmt::format("failed to create target directory {}", installDir), made.error()));
  }
  auto names = listDirectory(source);
  if (!names) {
    return fail(
        Error::wrap(fmt::format("failed to read source directory {}", source), names.error()));
  }
  for (const auto& name : *names) {
    std::string from = source + "/" + name;
    std::string dest = installDir + "/" + name;
    struct stat st {};
    // Under lstat, a symlink to a directory is not S_ISDIR, so it takes the file path. A failed
    // lstat also takes the file path, where deployFile's own lstat reports the error.
    bool isDir = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    Status done = isDir ? deployDirectory(from, dest) : deployFile(from, dest);
    if (!done) return done;
  }
  // This runs only after every entry has been swapped successfully.
  updateUserEnvironmentFiles(source, installDir);
  return {};
}

}  // namespace qv::updater
