/*
 * Builds the session listing served at GET /api/data. Each subdirectory of the data directory
 * except the bitstreams directory is a session, and its non-directory entries become files with a
 * type, size, modification time and two URLs. readDirEntries supplies sorted entries with
 * link-not-followed information for both levels. parseSessionDateTime and extractArtifact derive a
 * session's date, time and artifact from names, falling back to the directory's time.
 * listDataSessions sorts sessions newest first, and the toJSON overloads use ordered JSON so keys
 * keep the order they are written in.
 */
#include "data/data_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <tuple>

#include "bitstream/bitstreams_dir.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/reply.h"
#include "http/url.h"

namespace qv::data {
namespace {

// st is meaningful only when statOK is true. Otherwise isDir falls back to the readdir type, and
// callers substitute zero size and the current time.
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool statOK = false;
  struct stat st {};
};

// Entries of a directory in name order, with their own (not followed) information.
Result<std::vector<DirEntry>> readDirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(errnoError("open " + dir, errno));
  std::vector<DirEntry> entries;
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
    DirEntry entry;
    entry.name = std::string(name);
    // fstatat relative to the open directory with AT_SYMLINK_NOFOLLOW describes a link itself, so
    // a link to a directory is not a directory here. A failed stat still keeps the entry.
    entry.statOK = ::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
    entry.isDir = entry.statOK ? S_ISDIR(entry.st.st_mode) : e->d_type == DT_DIR;
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // std::string's < compares bytes, so the order does not depend on readdir's order.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Adds the whole seconds and nanoseconds of st_mtim, then casts to the clock's own duration,
// truncating any finer part it cannot hold.
SystemTime modificationTime(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Case-insensitive by suffix: "RUN.PNG" is "png", while "a.csv.bak" is "other".
std::string fileType(std::string_view name) {
  std::string lower = asciiLower(name);
  if (lower.ends_with(".bin")) return "bin";
  if (lower.ends_with(".csv")) return "csv";
  if (lower.ends_with(".png")) return "png";
  return "other";
}

// Reads count digits from pos into value and fails on the first non-digit. Indexes are unchecked;
// the caller's length test of 15 keeps them inside the name.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// month must be 1..12, which the caller's condition ensures before calling. Gregorian rule: 2024
// and 2000 are leap years, 1900 is not.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::pair<std::string, std::string> parseSessionDateTime(std::string_view name,
                                                         SystemTime dirTime) {
  int year, month, day, hour, minute, second;
  // All six fields must be digits and form a real calendar time. "20240229-235959" passes, while
  // "20230229-120000" fails on day 29 > 28 and falls back. No lower bound is needed for the hour
  // fields, since digitsAt only yields non-negatives.
  if (name.size() == 15 && name[8] == '-' && digitsAt(name, 0, 4, year) &&
      digitsAt(name, 4, 2, month) && digitsAt(name, 6, 2, day) && digitsAt(name, 9, 2, hour) &&
      digitsAt(name, 11, 2, minute) && digitsAt(name, 13, 2, second) && month >= 1 && month <= 12 &&
      day >= 1 && day <= daysInMonth(year, month) && hour <= 23 && minute <= 59 && second <= 59) {
    // Built from the name's own substrings, so leading zeros stay: "20240307-091500" gives
    // "2024-03-07" and "09:15:00".
    std::string date = std::string(name.substr(0, 4)) + "-" + std::string(name.substr(4, 2)) + "-" +
                       std::string(name.substr(6, 2));
    std::string time = std::string(name.substr(9, 2)) + ":" + std::string(name.substr(11, 2)) +
                       ":" + std::string(name.substr(13, 2));
    return {date, time};
  }
  // Splits at fixed positions of that layout: the first ten characters are the date, and from
  // index 11 on is the time.
  std::string stamp = formatTimestamp(dirTime);  // "2006-01-02 15:04:05"
  return {stamp.substr(0, 10), stamp.substr(11)};
}

// "a_b_c.bin" gives "b"; "a_b.bin" gives "b.bin", since the second field then runs to the end;
// "ab.bin" gives empty.
std::string extractArtifact(std::string_view fileName) {
  std::size_t first = fileName.find('_');
  if (first == std::string_view::npos) return {};
  std::string_view rest = fileName.substr(first + 1);
  return std::string(rest.substr(0, rest.find('_')));
}

// Compares canonical absolute paths, so links and "./" or ".." spellings of the same directory
// match. If either path cannot be resolved, including a missing bitstreams directory, the answer
// is false.
bool isBitstreamsDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  char bitstreams[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  if (::realpath(getBitstreamsDir().c_str(), bitstreams) == nullptr) return false;
  return std::string_view(resolved) == std::string_view(bitstreams);
}

Result<std::vector<DataSession>> listDataSessions(const std::string& dataDir) {
  auto entries = readDirEntries(dataDir);
  if (!entries) return fail(entries.error());
  std::vector<DataSession> sessions;
  // One now for the whole call, used for every entry whose stat failed.
  const SystemTime now = std::chrono::system_clock::now();
  for (const DirEntry& entry : *entries) {
    if (!entry.isDir) continue;
    if (isBitstreamsDirectory(dataDir + "/" + entry.name)) continue;
    // dirTime only matters when the name is not a valid timestamp.
    SystemTime dirTime = entry.statOK ? modificationTime(entry.st) : now;
    std::string sessionPath = dataDir + "/" + entry.name;
    auto files = readDirEntries(sessionPath);
    // A session directory that cannot be read is left out instead of failing the whole listing.
    if (!files) continue;

    DataSession session;
    session.Name = entry.name;
    // Two escapings: the name goes into query strings for the API URLs and into a path segment for
    // the static /data/ URL.
    const std::string qSession = http::queryEscape(entry.name);
    const std::string pSession = http::pathSegmentEscape(entry.name);
    for (const DirEntry& f : *files) {
      if (f.isDir) continue;
      DataFile file;
      file.Name = f.name;
      file.Type = fileType(f.name);
      file.SizeBytes = f.statOK ? static_cast<std::int64_t>(f.st.st_size) : 0;
      file.ModTime = formatTimestamp(f.statOK ? modificationTime(f.st) : now);
      const std::string qName = http::queryEscape(f.name);
      // .bin files link to the parse endpoint, other files to their static path, and every file
      // also gets an API download URL.
      file.URL = file.Type == "bin" ? "/api/data/parse?session=" + qSession + "&file=" + qName
                                    : "/data/" + pSession + "/" + http::pathSegmentEscape(f.name);
      file.DownloadURL = "/api/data/file?session=" + qSession + "&file=" + qName;
      // The artifact comes from the first .bin in name order; later ones do not replace it.
      if (session.Artifact.empty() && file.Type == "bin")
        session.Artifact = extractArtifact(f.name);
      session.TotalSizeBytes += file.SizeBytes;
      session.Files.push_back(std::move(file));
    }
    // Sessions without files, whether empty or holding only subdirectories, are omitted.
    if (session.Files.empty()) continue;
    std::tie(session.Date, session.Time) = parseSessionDateTime(entry.name, dirTime);
    sessions.push_back(std::move(session));
  }
  // Zero-padded date and time strings compare in chronological order. The descending tuple compare
  // puts the newest first, and equal timestamps fall back to reverse byte order of the names.
  std::sort(sessions.begin(), sessions.end(), [](const DataSession& a, const DataSession& b) {
    return std::tie(a.Date, a.Time, a.Name) > std::tie(b.Date, b.Time, b.Name);
  });
  return sessions;
}

nlohmann::ordered_json toJSON(const DataFile& file) {
  nlohmann::ordered_json j;
  j["name"] = file.Name;
  j["type"] = file.Type;
  j["sizeBytes"] = file.SizeBytes;
  j["modTime"] = file.ModTime;
  j["url"] = file.URL;
  j["downloadUrl"] = file.DownloadURL;
  return j;
}

nlohmann::ordered_json toJSON(const DataSession& session) {
  nlohmann::ordered_json j;
  j["name"] = session.Name;
  j["date"] = session.Date;
  j["time"] = session.Time;
  j["artifact"] = session.Artifact;
  j["totalSizeBytes"] = session.TotalSizeBytes;
  auto files = nlohmann::ordered_json::array();
  for (const DataFile& f : session.Files) files.push_back(toJSON(f));
  j["files"] = std::move(files);
  return j;
}

void dataHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    http::methodNotAllowed(w);
    return;
  }
  auto sessions = listDataSessions(getDataDir());
  if (!sessions) {
    // A missing data directory is answered as an empty JSON array rather than an error.
    if (sessions.error().is(kNotFound)) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      w.write("[]");
      return;
    }
    http::writeError(w, 500, sessions.error().message());
    return;
  }
  auto list = nlohmann::ordered_json::array();
  for (const DataSession& s : *sessions) list.push_back(toJSON(s));
  http::writeJSON(w, 200, list);
}

}  // namespace qv::data
