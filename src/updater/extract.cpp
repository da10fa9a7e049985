/*
 * Unpacks gzip-compressed tar and zip archives with libarchive into a StagingArea, which decides
 * where each entry goes and does the writing. Both extractors open the archive file under FdGuard
 * and read it through an ArchivePtr. For each header they resolve the entry name and ask
 * area.target for a target: an error aborts, an empty target skips the entry, and anything else is
 * dispatched by entry type. File content is handed over as a ContentReader that the area pulls in
 * chunks. Only the tar path creates links, so only it ends with verifyLinks.
 */
#include "updater/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "updater/staging_area.h"

namespace qv::updater {
namespace {

// ArchivePtr is declared after FdGuard in both functions, so the reader is freed before the
// descriptor it reads is closed.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

 private:
  int fd_;
};

Error archiveError(archive* a) {
  // archive_error_string returns null when no error text is set.
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "unknown archive error");
}

const char* entryName(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  // The native pathname can be null when it does not convert in the current locale; the UTF-8 form
  // is tried next. When both are null, the callers report a decode error.
  return name != nullptr ? name : archive_entry_pathname_utf8(e);
}

// The reader pulls the data of the current entry only. It stays valid until the next header is
// read and returns 0 at the end of that entry.
StagingArea::ContentReader dataOf(archive* a) {
  return [a](char* buf, std::size_t n) -> Result<std::size_t> {
    la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return fail(archiveError(a));
    return static_cast<std::size_t>(got);
  };
}

// The text is served once and each later call returns 0. pos never exceeds the size, so the
// subtraction cannot wrap. For example, "lib.so.1" with n=64 yields 8, then 0.
StagingArea::ContentReader textOf(std::string text) {
  return [text = std::move(text), pos = std::size_t{0}](
             char* buf, std::size_t n) mutable -> Result<std::size_t> {
    std::size_t count = std::min(n, text.size() - pos);
    std::memcpy(buf, text.data() + pos, count);
    pos += count;
    return count;
  };
}

constexpr std::size_t kReadBlock = 64 * 1024;

}  // namespace

Status ExtractTarGz(const std::string& archivePath, const std::string& destDir) {
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::wrap("failed to open archive", errnoError("open " + archivePath, errno)));
  }
  FdGuard fdGuard(fd);
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // This lets a gzip stream that decompresses to nothing open as an archive with no entries.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    return fail(Error::wrap("failed to create gzip reader", archiveError(a.get())));
  }
  // libarchive reads a plain tar even when gzip support is enabled, so an uncompressed archive is
  // rejected here explicitly.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return fail("failed to create gzip reader: gzip: invalid header");
  }

  StagingArea area(destDir, "illegal file path in archive");
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Entries that come back with ARCHIVE_WARN are still extracted; only worse results stop the
    // loop.
    if (r < ARCHIVE_WARN)
      return fail(Error::wrap("error reading tar archive", archiveError(a.get())));
    const char* name = entryName(entry);
    if (name == nullptr) return fail("error reading tar archive: an entry name cannot be decoded");
    auto target = area.target(name);
    if (!target) return fail(target.error());
    if (!*target) continue;

    // Hard-link entries are skipped, so no content is written for them.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    Status done;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        // The entry's permission bits pass through extractedFileMode before the file is created.
        done = area.writeFile(**target, name, extractedFileMode(archive_entry_perm(entry)),
                              dataOf(a.get()));
        break;
      case AE_IFDIR:
        done = area.makeDirectory(**target, name);
        break;
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        // A link with no target text is handed over as an empty target.
        done = area.makeSymlink(**target, name, link != nullptr ? link : "");
        break;
      }
      default:
        break;  // devices, FIFOs and the like have no place in a release
    }
    if (!done) return done;
  }
  // Links are checked only after the loop, when every entry of the archive is in place.
  return area.verifyLinks();
}

Status ExtractZip(const std::string& archivePath, const std::string& destDir) {
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        Error::wrap("failed to open zip archive", errnoError("open " + archivePath, errno)));
  }
  FdGuard fdGuard(fd);
  ArchivePtr a(archive_read_new());
  // The seekable zip reader works from the central directory, which needs an fd it can seek in.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    return fail(Error::wrap("failed to open zip archive", archiveError(a.get())));
  }

  StagingArea area(destDir, "illegal file path in zip archive");
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      // A header failure on the first entry usually means the file is not a usable zip, so it is
      // reported as a failure to open.
      return fail(Error::wrap(first ? "failed to open zip archive" : "error reading zip archive",
                              archiveError(a.get())));
    }
    const char* name = entryName(entry);
    if (name == nullptr) return fail("error reading zip archive: an entry name cannot be decoded");
    auto target = area.target(name);
    if (!target) return fail(target.error());
    if (!*target) continue;

    Status done;
    // Directories are handled before the encryption test, so an encryption flag on a directory
    // entry has no effect.
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      done = area.makeDirectory(**target, name);
    } else if (archive_entry_is_encrypted(entry)) {
      done = fail(
          fmt::format("failed to open zip entry {}: encrypted entries are not supported", name));
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
      // A zip entry is either a directory or a file: a link entry becomes a file holding its
      // link text, never a link.
      const char* link = archive_entry_symlink(entry);
      done = area.writeFile(**target, name, extractedFileMode(archive_entry_perm(entry)),
                            textOf(link != nullptr ? link : ""));
    } else {
      done = area.writeFile(**target, name, extractedFileMode(archive_entry_perm(entry)),
                            dataOf(a.get()));
    }
    if (!done) return done;
  }
  return {};
}

}  // namespace qv::updater
