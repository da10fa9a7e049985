#pragma once

#include <string>
#include <vector>

namespace qv::testing {

// One entry of an archive built for a test; names are written exactly as given.
struct ArchiveEntry {
  enum class Type { file, dir, symlink, hardlink, fifo };
  std::string name;
  std::string content;  // file content
  unsigned mode = 0644;
  Type type = Type::file;
  std::string link;  // link text (symlink) or the linked name (hardlink)
};

ArchiveEntry fileEntry(std::string name, std::string content, unsigned mode = 0644);
ArchiveEntry dirEntry(std::string name);
ArchiveEntry symlinkEntry(std::string name, std::string link);

// Builds the archive with libarchive and returns its bytes.
std::string makeTarGz(const std::vector<ArchiveEntry>& entries);
std::string makeZip(const std::vector<ArchiveEntry>& entries);

std::string sha256Hex(const std::string& data);
void writeBytes(const std::string& path, const std::string& data);
std::string readBytes(const std::string& path);

}  // namespace qv::testing
