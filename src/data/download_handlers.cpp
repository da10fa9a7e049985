/*
 * Serves data for download: one file, one session as a zip, or several sessions as one zip. The
 * file handler resolves the path with requestedDataFile, rechecks the type on the opened
 * descriptor and hands it to serveOpenFile. The zip handlers set headers with startZipReply and
 * open a ZipStream over the response. They add the regular files of each session directory in byte
 * order and end with finishZip, which adds the viewer page and closes the archive. After openZip
 * succeeds, no error produces an error reply any more: problems are logged or skipped, and a
 * broken stream stops the loop.
 */
#include "data/download_handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "data/batch_request.h"
#include "data/path_safety.h"
#include "data/zip_stream.h"
#include "http/file_server.h"
#include "http/reply.h"

namespace qv::data {
namespace {

// Matched by lowercase suffix; anything else, .bin included, goes out as octet-stream.
std::string downloadContentType(std::string_view name) {
  std::string lower = asciiLower(name);
  if (lower.ends_with(".csv")) return "text/csv; charset=utf-8";
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

// When rfind returns npos, adding one wraps to zero, so a path without a slash comes back whole.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Names of the entries of a directory that are not directories, in byte order.
Result<std::vector<std::string>> nonDirectoryEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(errnoError("open " + dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        Error error = errnoError("readdirent " + dir, errno);
        ::closedir(d);
        return fail(std::move(error));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // When stat fails the readdir type decides. Links are not followed, so a link to a directory
    // counts as a non-directory here and is left to zippableInfo, which follows it.
    bool isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                     ? S_ISDIR(st.st_mode)
                     : e->d_type == DT_DIR;
    if (!isDir) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// What a file entry of a zip can be made of: the information of a regular file (a symbolic
// link counts as its target). Nothing for other kinds (pipes would block the download).
std::optional<struct stat> zippableInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

int openForZip(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; reads of
  // regular files are unaffected.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

void startZipReply(http::ResponseWriter& w, const std::string& fileName) {
  w.header().set("Content-Disposition", attachmentDisposition(fileName));
  w.header().set("Content-Type", "application/zip");
}

// Opens the archive for a reply whose headers are set but not sent.
bool openZip(ZipStream& zip, http::ResponseWriter& w) {
  auto opened = zip.open();
  if (opened) return true;
  // Without this the error body would arrive as a downloaded attachment.
  w.header().remove("Content-Disposition");
  http::writeError(w, 500, "Failed to create zip: " + opened.error().message());
  return false;
}

void finishZip(ZipStream& zip, const std::string& what) {
  // Every archive gets the viewer page before it is closed.
  includeViewerHTMLInZip(zip, "viewer.html");
  if (zip.broken()) return;  // the client went away; nothing to report
  if (auto closed = zip.close(); !closed) {
    logLine(fmt::format("Failed to finish zip of {}: {}", what, closed.error().message()));
  }
}

// localtime_r fills a local tm instead of localtime's shared static one. The result has the form
// "20240307-091500".
std::string batchTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

}  // namespace

// Bytes of 0x80 and above pass unchanged, so UTF-8 names stay intact. For example, x"y followed by
// a tab becomes attachment; filename="x\"y_".
std::string attachmentDisposition(std::string_view fileName) {
  std::string out = "attachment; filename=\"";
  for (char c : fileName) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out.push_back('_');
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void downloadFileDataHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    http::methodNotAllowed(w);
    return;
  }
  auto path = requestedDataFile(req);
  if (!path) {
    http::writeError(w, 400, path.error().message());
    return;
  }
  struct stat st {};
  // stat first separates a missing file (404) from other failures (500) and rejects directories
  // with 400 before anything is opened.
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      http::writeError(w, 404, "File not found");
    } else {
      http::writeError(w, 500, errnoError("stat " + *path, errno).message());
    }
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    http::writeError(w, 400, "Requested path is a directory");
    return;
  }
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; the type is then checked again on
  // the descriptor.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    http::writeError(w, 500,
                     "Failed to open file: " + errnoError("open " + *path, errno).message());
    return;
  }
  // Judging the descriptor, not the earlier stat, means what was actually opened decides. The size
  // and mtime passed on also come from this fstat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    http::writeError(w, 500, "Failed to open file: open " + *path + ": not a regular file");
    return;
  }
  std::string name = baseName(*path);
  w.header().set("Content-Disposition", attachmentDisposition(name));
  w.header().set("Content-Type", downloadContentType(name));
  // The descriptor stays owned here and is closed once serveOpenFile returns.
  http::serveOpenFile(req, w, fd, name, st.st_size, st.st_mtim.tv_sec);
  ::close(fd);
}

void downloadSessionDataHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    http::methodNotAllowed(w);
    return;
  }
  std::string session = req.query("session");
  if (session.empty()) {
    http::writeError(w, 400, "Missing session parameter");
    return;
  }
  auto dir = validatePathSafe(getDataDir(), session, "");
  if (!dir) {
    http::writeError(w, 400, dir.error().message());
    return;
  }
  // A validated name can still point at nothing or at a non-directory; both answer 404.
  if (!isDirectory(*dir)) {
    http::writeError(w, 404, "Session directory not found");
    return;
  }
  // The listing is read before any zip header is set, so a read failure can still become a 500
  // reply.
  auto names = nonDirectoryEntries(*dir);
  if (!names) {
    http::writeError(w, 500, "Failed to read session directory: " + names.error().message());
    return;
  }

  // attachmentDisposition escapes the raw session name embedded in the file name.
  startZipReply(w, "session_" + session + ".zip");
  ZipStream zip(w, req.context);
  if (!openZip(zip, w)) return;
  for (const std::string& name : *names) {
    // Checked before each file, so a client that went away stops the work early.
    if (zip.broken()) return;
    std::string path = *dir + "/" + name;
    auto info = zippableInfo(path);
    // Pipes, sockets, devices and dangling links give no info and are skipped without a log line.
    if (!info) continue;
    int fd = openForZip(path);
    if (fd < 0) {
      logLine(fmt::format("Failed to open file {} for zipping: {}", path,
                          errnoError("open " + path, errno).message()));
    } else if (::fstat(fd, &*info) != 0) {
      info->st_size = 0;
    }
    auto added = zip.addFile(name, fd, *info);
    if (fd >= 0) ::close(fd);
    // Errors are logged only while the stream still works, with separate messages for a header
    // failure and a data failure.
    if (!added && !zip.broken()) {
      if (added.error().is(kZipHeaderFailed)) {
        logLine(
            fmt::format("Failed to create zip header for {}: {}", name, added.error().message()));
      } else {
        logLine(fmt::format("Failed to write {} to zip: {}", name, added.error().message()));
      }
    }
  }
  finishZip(zip, "session " + session);
}

void downloadBatchDataHandler(http::Request& req, http::ResponseWriter& w) {
  std::vector<std::string> sessions;
  if (req.method == "POST") {
    auto body = http::readBody(req, kMaxBatchBody);
    // Either a read failure or a decode failure answers 400 "Invalid JSON body".
    auto names = body ? parseBatchRequest(*body) : fail(body.error());
    if (!names) {
      http::writeError(w, 400, "Invalid JSON body");
      return;
    }
    sessions = std::move(*names);
  } else if (req.method == "GET") {
    // GET takes a comma-separated list; names are trimmed later, so "a, b" works.
    if (std::string list = req.query("sessions"); !list.empty()) sessions = splitString(list, ',');
  } else {
    http::methodNotAllowed(w);
    return;
  }
  // An empty list is refused before any zip header is set.
  if (sessions.empty()) {
    http::writeError(w, 400, "No sessions specified");
    return;
  }

  const std::string dataDir = getDataDir();
  // The archive name carries the local time of the request.
  startZipReply(w, "quelvane_batch_" + batchTimestamp() + ".zip");
  ZipStream zip(w, req.context);
  if (!openZip(zip, w)) return;
  for (const std::string& raw : sessions) {
    std::string session(trimSpace(raw));
    if (session.empty()) continue;
    auto dir = validatePathSafe(dataDir, session, "");
    // Unlike the single-session download, invalid, missing or unreadable sessions are skipped
    // silently, so one bad name does not spoil the batch.
    if (!dir || !isDirectory(*dir)) continue;
    auto names = nonDirectoryEntries(*dir);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (zip.broken()) return;
      std::string path = *dir + "/" + name;
      auto info = zippableInfo(path);
      if (!info) continue;
      int fd = openForZip(path);
      if (fd < 0) continue;
      // Entries are prefixed with the trimmed session name to keep sessions apart in one archive.
      // A file whose fstat fails is left out, and add failures are ignored.
      if (::fstat(fd, &*info) == 0) (void)zip.addFile(session + "/" + name, fd, *info);
      ::close(fd);
    }
  }
  finishZip(zip, "batch");
}

}  // namespace qv::data
