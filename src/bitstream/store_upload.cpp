/*
 * Accepts a multipart upload of ".bit.bin" and ".json" files under the form field "file" and
 * stores each in the bitstreams directory. Each file name is cut down to its last path element and
 * checked. storeUpload then streams the file into a hidden temporary file in the same directory,
 * syncs it and renames it over the target, after which the path's SHA-256 cache entry is cleared.
 * Files are handled in order, and the first rejected or failing file ends the request with an
 * error, while files stored before it stay stored.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bitstream/digest_cache.h"
#include "bitstream/manifest.h"
#include "bitstream/registry.h"
#include "bitstream/store_api.h"
#include "core/go_format.h"
#include "http/multipart.h"
#include "http/reply.h"

namespace qv::bitstream {
namespace {

// 50 MiB, passed to the multipart parser as maxMemory.
constexpr std::size_t kUploadMemory = 50 << 20;

bool hasControlByte(const std::string& name) {
  // Rejects bytes below 0x20 and DEL (0x7f). Bytes from 0x80 up, as in UTF-8 names, pass.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Copies the upload beside its target and renames it into place, so that a failed copy never
// leaves a truncated bitstream behind. The error's first element tells which step failed.
enum class StoreStep { kCreate, kWrite };
struct StoreFailure {
  StoreStep step;
  Error error;
};

// The temporary file "." + name + ".upload-XXXXXX" sits in the target's directory, so the rename
// stays on one filesystem. Its suffix does not end in ".bit.bin" or ".json", so
// listBitstreamsHandler ignores leftovers. Error messages name the target, not the temporary path.
std::expected<void, StoreFailure> storeUpload(http::BodyReader& src, const std::string& dir,
                                              const std::string& name) {
  std::string target = dir + "/" + name;
  std::string temp = dir + "/." + name + ".upload-XXXXXX";
  // mkostemp replaces the XXXXXX in temp's own buffer, which is why temp.data() is passed, and
  // then opens the file.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(StoreFailure{StoreStep::kCreate, errnoError("open " + target, errno)});
  // failWrite closes and unlinks the temporary file before reporting a kWrite failure. After it,
  // mkostemp's owner-only permission is widened to 0644, and the result of that call is not
  // checked.
  auto failWrite = [&](Error err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(StoreFailure{StoreStep::kWrite, std::move(err)});
  };
  ::fchmod(fd, 0644);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    // Reads in 256 KiB chunks. A read error aborts and removes the temporary file.
    auto n = src.read(buf.data(), buf.size());
    if (!n) return failWrite(n.error());
    // A zero-byte read marks the end of the upload.
    if (*n == 0) break;
    std::size_t done = 0;
    // write may accept fewer bytes than asked for, so the loop resumes at done. It retries on
    // EINTR and fails on any other error.
    while (done < *n) {
      ssize_t k = ::write(fd, buf.data() + done, *n - done);
      if (k < 0) {
        if (errno == EINTR) continue;
        return failWrite(errnoError("write " + target, errno));
      }
      done += static_cast<std::size_t>(k);
    }
  }
  // The data is flushed to disk before the rename makes it visible under the target name.
  if (::fsync(fd) != 0) return failWrite(errnoError("sync " + target, errno));
  // This path does not use failWrite because the descriptor is already closed; only the temporary
  // file is unlinked.
  if (::close(fd) != 0) {
    Error err = errnoError("close " + target, errno);
    ::unlink(temp.c_str());
    return std::unexpected(StoreFailure{StoreStep::kWrite, std::move(err)});
  }
  // rename replaces any existing file of that name in one step. Readers see either the old file or
  // the complete new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error err = errnoError("rename " + target, errno);
    ::unlink(temp.c_str());
    return std::unexpected(StoreFailure{StoreStep::kWrite, std::move(err)});
  }
  return {};
}

}  // namespace

void uploadBitstreamHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") return http::methodNotAllowed(w);
  http::MultipartLimits limits;
  limits.maxMemory = kUploadMemory;
  auto form = http::parseMultipartForm(req, limits);
  if (!form) {
    return http::writeError(w, 400, "File too large or parse error: " + form.error().message());
  }
  auto it = form->files.find("file");
  if (it == form->files.end() || it->second.empty()) {
    return http::writeError(w, 400, "No files uploaded");
  }
  std::string dir = getBitstreamsDir();
  std::vector<std::string> uploaded;
  for (const http::FormFile& file : it->second) {
    // Only the last path element counts: an upload can never leave the bitstreams directory.
    std::string name = lastPathElement(file.fileName);
    // Only index.json is refused; any other ".json" name is accepted.
    if (name == "index.json") {
      return http::writeError(w, 400,
                              "index.json is managed by the build; upload bitstream files only");
    }
    if (hasControlByte(name)) {
      return http::writeError(w, 400, "Invalid file name: " + quote(name));
    }
    // The checks run in order: index.json, control bytes, then extension. So "a\x01.txt" is
    // reported as an invalid name, not as an unsupported extension.
    if (!name.ends_with(".bit.bin") && !name.ends_with(".json")) {
      return http::writeError(
          w, 400, "Unsupported file extension: " + name + " (only .bit.bin and .json allowed)");
    }
    auto src = file.open();
    if (!src) {
      return http::writeError(w, 500, "Error opening uploaded file: " + src.error().message());
    }
    auto stored = storeUpload(**src, dir, name);
    if (!stored) {
      // Creating the temporary file fails as "Error saving file", and every later step as "Error
      // writing file".
      const char* what = stored.error().step == StoreStep::kCreate ? "Error saving file: "
                                                                   : "Error writing file: ";
      return http::writeError(w, 500, what + stored.error().error.message());
    }
    invalidateSHA256Cache(dir + "/" + name);
    uploaded.push_back(name);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = "ok";
  out["uploaded"] = uploaded;
  http::writeJSON(w, 200, out);
}

}  // namespace qv::bitstream
