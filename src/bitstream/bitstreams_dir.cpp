#include "bitstream/bitstreams_dir.h"

#include "core/fs_util.h"
#include "core/paths.h"

namespace qv {

std::string getBitstreamsDir() {
  for (const char* candidate : {"redpitaya/bitstreams", "../redpitaya/bitstreams"}) {
    if (isDirectory(candidate)) return candidate;
  }
  std::string dir = getDataDir() + "/bitstreams";
  // A creation failure shows up in the file operations that follow.
  (void)makeDirectories(dir, 0755);
  return dir;
}

}  // namespace qv
