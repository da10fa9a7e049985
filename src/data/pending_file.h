#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::data {

// A file written under a temporary name beside its target and put in place by one rename, so
// that a reader never sees it half-written and a failed write leaves nothing behind. The
// temporary file is created with the given mode (before the process's umask); a writer that
// is destroyed without commit() removes it.
//
// No fsync: these files are derived data, and a companion that a power cut leaves empty or
// missing is simply produced again.
class PendingFile {
 public:
  static Result<PendingFile> create(const std::string& target, mode_t mode);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  Status write(std::string_view data);
  // Closes the file and renames it over the target; on failure the temporary file is removed.
  Status commit();

 private:
  PendingFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

// Writes the whole content through a PendingFile.
Status writeFileReplacing(const std::string& path, std::string_view data, mode_t mode);

}  // namespace qv::data
