#pragma once

#include <mutex>
#include <string>

#include "core/error.h"

namespace qv::bitstream {

// Fetches base + "/" + fileName into dir/fileName with a conditional GET: an existing file is
// offered with If-Modified-Since and kept on 304. The body goes to fileName + ".tmp", takes the
// server's Last-Modified as its times and is renamed into place; the digest cache forgets the
// old file. The whole exchange is limited (timings().bitstreamDownloadTimeout). Only http and https
// addresses are fetched. Callers serialise fetches of the same file (lockArtifact), because
// they share the temporary name.
Status downloadBitstreamFile(const std::string& baseURL, const std::string& fileName,
                             const std::string& dir);

// Holds off other fetches of the same artifact in the same directory while it lives.
class ArtifactLock {
 public:
  ArtifactLock(const std::string& dir, const std::string& artifact);
  ~ArtifactLock();
  ArtifactLock(const ArtifactLock&) = delete;
  ArtifactLock& operator=(const ArtifactLock&) = delete;

 private:
  std::string key_;
};

}  // namespace qv::bitstream
