#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::updater {

// Lexical clean of a file path: repeated separators, "." and ".." segments resolved ("" → ".").
std::string cleanFilePath(std::string_view path);

// Writes archive entries below one destination directory and nowhere else. An entry name may
// not be absolute or lead outside the destination; no entry is written through a symbolic link
// (every existing path component below the destination must be a real directory); and a
// symbolic link may only point at a place inside the destination.
class StagingArea {
 public:
  // `illegalPathText` starts the error for a name that leaves the destination ("illegal file
  // path in archive").
  StagingArea(std::string_view dest, std::string illegalPathText);

  const std::string& dest() const { return dest_; }

  // The cleaned target of an entry name; nullopt for names to skip (resource-fork companions
  // whose last element begins with "._").
  Result<std::optional<std::string>> target(std::string_view name) const;

  // Reads the next piece of an entry's content into buf; 0 at the end.
  using ContentReader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

  Status writeFile(const std::string& target, std::string_view name, unsigned mode,
                   const ContentReader& content);
  Status makeDirectory(const std::string& target, std::string_view name);
  Status makeSymlink(const std::string& target, std::string_view name, std::string_view linkText);

  // Checks every link made so far again: a later entry may have changed what an earlier link's
  // path leads through.
  Status verifyLinks() const;

 private:
  // Creates the missing directories of dest/rel[0..count) and refuses existing links among them.
  Status makeRealDirectories(const std::vector<std::string>& rel, std::size_t count,
                             std::string_view name) const;
  std::vector<std::string> relativeParts(const std::string& target) const;
  bool linkStaysInside(const std::string& linkPath, std::string_view linkText) const;

  std::string dest_;
  std::string illegalPathText_;
  std::vector<std::pair<std::string, std::string>> links_;  // path, entry name
};

// The mode a regular file of an archive is written with: 0755 when the entry has any execute
// bit, its own permission bits when it has any, else 0644.
unsigned extractedFileMode(unsigned entryMode);

}  // namespace qv::updater
