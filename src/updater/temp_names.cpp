/*
 * Creates uniquely named temporary files and directories with mkostemp and mkdtemp, under TMPDIR
 * or /tmp.
 */
#include "updater/temp_names.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

#include "core/dotenv.h"

namespace qv::updater {
namespace {

// Trailing slashes are trimmed so the pattern has one separator, and a TMPDIR of "/" gives
// "/<prefix>XXXXXX"; the six trailing X's are what mkostemp and mkdtemp replace.
std::string tempPattern(const std::string& prefix) {
  std::string dir = envValue("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return (dir == "/" ? std::string() : dir) + "/" + prefix + "XXXXXX";
}

}  // namespace

Result<TempFile> createTempFile(const std::string& prefix) {
  std::string path = tempPattern(prefix);
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  return TempFile{fd, path};
}

Result<std::string> createTempDir(const std::string& prefix) {
  std::string path = tempPattern(prefix);
  if (::mkdtemp(path.data()) == nullptr) return fail(errnoError("mkdir " + path, errno));
  return path;
}

}  // namespace qv::updater
