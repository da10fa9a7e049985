/*
 * Streams a zip archive into an HTTP response through libarchive. open sets up a Deflate zip
 * writer whose output callback forwards each block to the response writer. addFile and addBytes
 * each write one entry header and then its data, and close writes the central directory. The
 * shared broken_ flag records that the response can take no more bytes; once it is set, header
 * refuses new entries and close reports failure instead of finishing the archive. Calls go open,
 * then any entries, then close; the destructor frees the writer in every case.
 */
#include "data/zip_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/fs_util.h"
#include "core/log.h"
#include "core/paths.h"

namespace qv::data {
namespace {

// Size of each pread chunk in addFile. The buffer is allocated once per file, so memory per entry
// is bounded by this and not by the file size.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Lets unique_ptr free a libarchive entry with archive_entry_free, so header releases it on every
// return path.
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

ZipStream::ZipStream(http::ResponseWriter& w, ContextPtr context)
    : w_(w), context_(std::move(context)) {}

ZipStream::~ZipStream() {
  if (archive_ != nullptr) {
    // An archive that was not closed is abandoned: nothing more goes to the client.
    if (!closed_) broken_ = true;
    archive_write_free(archive_);
  }
}

// Output callback registered by open, with this object passed as self. A failed response write, or
// an earlier break, sets broken_ and reports EPIPE with -1. That makes the pending libarchive call
// fail, and the failure surfaces through lastError.
ssize_t ZipStream::writeToResponse(struct archive* a, void* self, const void* data,
                                   std::size_t size) {
  auto* zip = static_cast<ZipStream*>(self);
  if (zip->broken_ || !zip->w_.write(std::string_view(static_cast<const char*>(data), size))) {
    zip->broken_ = true;
    archive_set_error(a, EPIPE, "client went away");
    return -1;
  }
  // Reporting the full size tells libarchive that the whole block was taken.
  return static_cast<ssize_t>(size);
}

// Prefixes libarchive's current error text with context, e.g. context "zip: close" gives "zip:
// close: " followed by that text; a null text reads as "unknown error".
Status ZipStream::lastError(std::string_view context) {
  const char* text = archive_error_string(archive_);
  return fail(fmt::format("{}: {}", context, text != nullptr ? text : "unknown error"));
}

Status ZipStream::open() {
  archive_ = archive_write_new();
  if (archive_ == nullptr) return fail("zip: cannot allocate the writer");
  // Zip format with Deflate, UTF-8 entry names and output in 64 KiB blocks. A last block of 1 byte
  // means the final block is not padded, so the stream ends at the archive's real length.
  if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(archive_) != ARCHIVE_OK ||
      archive_write_set_options(archive_, "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(archive_, 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK) {
    return lastError("zip");
  }
  // No open or close callbacks are passed, only the write callback. A failure here marks the
  // stream broken, so later entries are refused.
  if (archive_write_open2(archive_, this, nullptr, &ZipStream::writeToResponse, nullptr, nullptr) !=
      ARCHIVE_OK) {
    broken_ = true;
    return lastError("zip");
  }
  return {};
}

// Shared by addFile and addBytes. ARCHIVE_WARN counts as success, and anything lower fails with
// kind kZipHeaderFailed. Only ARCHIVE_FATAL breaks the stream, so after a plain ARCHIVE_FAILED the
// caller may still add other entries.
Status ZipStream::header(const std::string& name, const struct stat& st) {
  if (broken_) return fail("zip: response closed");
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  int rc = archive_write_header(archive_, entry.get());
  if (rc == ARCHIVE_FATAL) broken_ = true;
  if (rc < ARCHIVE_WARN) {
    const char* text = archive_error_string(archive_);
    return fail(std::string(text != nullptr ? text : "unknown error"), kZipHeaderFailed);
  }
  return {};
}

Status ZipStream::addFile(const std::string& name, int fd, const struct stat& st) {
  struct stat info = st;
  // A negative fd gets a declared size of 0, so the header matches the empty data.
  if (fd < 0) info.st_size = 0;
  if (auto status = header(name, info); !status) return status;
  if (fd < 0) return {};
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  long long remaining = info.st_size;
  off_t offset = 0;
  // Copies at most the stat size in kCopyBufferSize chunks with pread at an explicit offset, which
  // leaves fd's own file position untouched. E.g. a 600 KiB file is read as 256, 256 and 88 KiB.
  while (remaining > 0) {
    // Checked before each chunk, so a departed client stops a large copy early; broken_ then makes
    // header refuse any further entry.
    if (context_->done()) {
      broken_ = true;
      return fail("zip: client went away");
    }
    auto want = static_cast<std::size_t>(
        std::min<long long>(remaining, static_cast<long long>(kCopyBufferSize)));
    ssize_t got = ::pread(fd, buffer.get(), want, offset);
    // An interrupted read is retried at the same offset.
    if (got < 0 && errno == EINTR) continue;
    // A read error fails this entry but does not mark the stream broken.
    if (got < 0) return fail(errnoError("read " + name, errno));
    if (got == 0) break;  // the file shrank since it was looked at
    if (archive_write_data(archive_, buffer.get(), static_cast<std::size_t>(got)) < 0) {
      broken_ = true;
      return lastError("zip: write " + name);
    }
    offset += got;
    remaining -= got;
  }
  // A warning from finishing the entry still counts as success.
  if (archive_write_finish_entry(archive_) < ARCHIVE_WARN) {
    broken_ = true;
    return lastError("zip: write " + name);
  }
  return {};
}

Status ZipStream::addBytes(const std::string& name, std::string_view data, mode_t mode,
                           std::time_t modified) {
  struct stat st {};
  // Only the permission bits of mode are kept, e.g. 0644 gives S_IFREG|0644; every other stat
  // field stays zero.
  st.st_mode = S_IFREG | (mode & 07777);
  st.st_size = static_cast<off_t>(data.size());
  st.st_mtim.tv_sec = modified;
  if (auto status = header(name, st); !status) return status;
  // Empty data skips the write and only finishes the entry.
  if (!data.empty() && archive_write_data(archive_, data.data(), data.size()) < 0) {
    broken_ = true;
    return lastError("zip: write " + name);
  }
  if (archive_write_finish_entry(archive_) < ARCHIVE_WARN) {
    broken_ = true;
    return lastError("zip: write " + name);
  }
  return {};
}

Status ZipStream::close() {
  // A second call, or one made before open, succeeds and does nothing.
  if (archive_ == nullptr || closed_) return {};
  // Set before anything can fail, so the destructor does not treat a failed close as abandoned,
  // and a retry is a no-op.
  closed_ = true;
  // A broken stream is not finished: archive_write_close and the central directory are skipped.
  if (broken_) return fail("zip: response closed");
  if (archive_write_close(archive_) != ARCHIVE_OK) {
    broken_ = true;
    return lastError("zip: close");
  }
  return {};
}

void includeViewerHTMLInZip(ZipStream& zip, const std::string& entryName) {
  // Nothing is read when the stream is already broken.
  if (zip.broken()) return;
  std::optional<Error> firstError;
  std::optional<std::string> page;
  // Candidate paths are tried in order and the first readable one wins; only the first failure is
  // kept for the log.
  for (const std::string& path :
       {getStaticDir() + "/viewer.html", std::string("webui/static/viewer.html"),
        std::string("static/viewer.html")}) {
    auto content = readFile(path);
    if (content) {
      page = std::move(*content);
      break;
    }
    if (!firstError) firstError = content.error();
  }
  // page is empty only when all three reads failed, so firstError is set here.
  if (!page) {
    logLine(
        fmt::format("viewer.html not found, skipping inclusion in zip: {}", firstError->message()));
    return;
  }
  // Failures are logged and not returned; a header error of kind kZipHeaderFailed is logged apart
  // from a failed data write.
  if (auto status = zip.addBytes(entryName, *page, 0644, std::time(nullptr)); !status) {
    if (status.error().is(kZipHeaderFailed)) {
      logLine(fmt::format("Failed to create zip header for {}: {}", entryName,
                          status.error().message()));
    } else {
      logLine(fmt::format("Failed to write {} to zip: {}", entryName, status.error().message()));
    }
  }
}

}  // namespace qv::data
