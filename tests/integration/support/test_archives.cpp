/*
 * Builds gzip-compressed tar or zip archives in memory with libarchive, for tests that hand
 * crafted entries to the updater's extractors, and adds small helpers for hashing and file I/O.
 * Both public makers go through build. build opens a libarchive writer whose output callback
 * appends every block to one std::string, writes one header per ArchiveEntry, and writes data only
 * for non-empty regular files. Names and link texts are passed to libarchive as given, so tests
 * can make entries with "..", absolute paths or links.
 */
#include "test_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::testing {
namespace {

// libarchive write callback: user is the std::string passed to archive_write_open, and reporting
// all n bytes as written tells libarchive the block was fully taken.
la_ssize_t appendBytes(archive*, void* user, const void* data, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

std::string build(const std::vector<ArchiveEntry>& entries, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // A value of 1 means the last block is padded to a multiple of one byte, so the output keeps its
  // natural length instead of being padded to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendBytes, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed mtime keeps entry times independent of when the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Type::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case ArchiveEntry::Type::hardlink:
        // A hard link is stored as a regular-file type with a link name and is given no size or
        // data, so a reader ties it to the earlier entry named in link.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case ArchiveEntry::Type::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // Only results worse than ARCHIVE_WARN abort; after a warning the entry is still written.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) {
      throw std::runtime_error(std::string("archive entry: ") + archive_error_string(a));
    }
    // Empty files need no data call, and directories, links and fifos never get data even if
    // content is set.
    if (e.type == ArchiveEntry::Type::file && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the final blocks and the gzip trailer into out, so out is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

ArchiveEntry fileEntry(std::string name, std::string content, unsigned mode) {
  return ArchiveEntry{std::move(name), std::move(content), mode, ArchiveEntry::Type::file, ""};
}

ArchiveEntry dirEntry(std::string name) {
  return ArchiveEntry{std::move(name), "", 0755, ArchiveEntry::Type::dir, ""};
}

ArchiveEntry symlinkEntry(std::string name, std::string link) {
  return ArchiveEntry{std::move(name), "", 0777, ArchiveEntry::Type::symlink, std::move(link)};
}

std::string makeTarGz(const std::vector<ArchiveEntry>& entries) { return build(entries, false); }
std::string makeZip(const std::vector<ArchiveEntry>& entries) { return build(entries, true); }

// Returns lowercase hex, two characters per byte with the high nibble first; for example byte 0x3c
// becomes "3c", so SHA-256 gives 64 characters.
std::string sha256Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.push_back(kDigits[sum[i] >> 4]);
    hex.push_back(kDigits[sum[i] & 0xf]);
  }
  return hex;
}

void writeBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // The check runs after writing, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qv::testing
