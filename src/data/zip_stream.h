#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/response.h"

struct archive;

namespace qv::data {

// A zip archive written to an HTTP response while it is built: entries are Deflate-compressed
// and passed on in pieces, so memory stays constant whatever the size of the files.
class ZipStream {
 public:
  // Stops copying when the context ends (the client went away).
  ZipStream(http::ResponseWriter& w, ContextPtr context);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Starts the archive; an error when the zip writer cannot be set up.
  Status open();

  // An entry named `name` with the time, mode and size of `st` and the content read from fd
  // (at most st.st_size bytes; fd < 0 gives an empty entry). The header error is returned with
  // the kind kZipHeaderFailed, so callers can tell it from a failed copy.
  Status addFile(const std::string& name, int fd, const struct stat& st);

  // An entry holding the bytes, a regular file with the given mode and time.
  Status addBytes(const std::string& name, std::string_view data, mode_t mode,
                  std::time_t modified);

  // Writes the central directory.
  Status close();

  // True once the response can no longer be written (client gone or fatal archive error);
  // further entries are pointless.
  bool broken() const { return broken_; }

 private:
  static ssize_t writeToResponse(struct archive*, void* self, const void* data, std::size_t size);
  Status header(const std::string& name, const struct stat& st);
  Status lastError(std::string_view context);

  http::ResponseWriter& w_;
  ContextPtr context_;
  struct archive* archive_ = nullptr;
  bool broken_ = false;
  bool closed_ = false;
};

inline constexpr ErrorKind kZipHeaderFailed{"zip header failed"};

// Adds the standalone viewer page under the given entry name, read from the static
// directory, else webui/static or static below the working directory. When none can be read
// the first read error is logged and nothing is added.
void includeViewerHTMLInZip(ZipStream& zip, const std::string& entryName);

}  // namespace qv::data
