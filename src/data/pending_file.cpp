/*
 * Writes a file under a unique hidden name in the target's directory and renames it over the
 * target only on commit. create picks the name and opens it exclusively, write appends all the
 * bytes, and commit closes the file and then renames it. Every other way out, including
 * destruction or a failed commit, ends in discard, which closes the descriptor and unlinks the
 * temporary file.
 */
#include "data/pending_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace qv::data {
namespace {

std::string temporaryName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // For example, "/d/f.bin" becomes "/d/.f.bin.tmp" followed by 8 hex digits from the seed and
  // process id and 4 from the counter, which repeats after 65536 names.
  return fmt::format("{}.{}.tmp{:08x}{:04x}", dir, base, seed ^ static_cast<unsigned>(::getpid()),
                     counter.fetch_add(1) & 0xFFFF);
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::string& target, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporaryName(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return PendingFile(target, std::move(temp), fd);
    // O_EXCL makes an existing name fail with EEXIST, which draws a new name. After 101 tries, or
    // on any other error, the open error is returned.
    if (errno != EEXIST || attempt >= 100) return fail(errnoError("open " + target, errno));
  }
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  other.fd_ = -1;
  // Emptying temp_ and fd_ keeps the moved-from object's destructor from closing or unlinking what
  // now belongs to this one.
  other.temp_.clear();
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status PendingFile::write(std::string_view data) {
  if (fd_ < 0) return fail("write " + target_ + ": file already closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    // An interrupted call is retried, and a short write leaves the rest of data for the next pass.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write " + target_, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status PendingFile::commit() {
  if (fd_ < 0) return fail("close " + target_ + ": file already closed");
  int fd = fd_;
  // fd_ is cleared before closing, so that discard, on either failure below, does not close the
  // descriptor a second time.
  fd_ = -1;
  if (::close(fd) != 0) {
    Error error = errnoError("close " + target_, errno);
    discard();
    return fail(std::move(error));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    Error error = errnoError("rename " + target_, errno);
    discard();
    return fail(std::move(error));
  }
  // Clearing temp_ stops the destructor from unlinking the name that was just renamed into place.
  temp_.clear();
  return {};
}

Status writeFileReplacing(const std::string& path, std::string_view data, mode_t mode) {
  auto file = PendingFile::create(path, mode);
  if (!file) return fail(file.error());
  if (auto written = file->write(data); !written) return written;
  return file->commit();
}

}  // namespace qv::data
