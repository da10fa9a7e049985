/*
 * Finds the .bin sample files below a data directory and gives each one its CSV and PNG
 * companions. findBinFiles stats the root, then walk reads each directory, listing .bin
 * non-directories and queuing subdirectories, which it enters only after closing the current
 * handle; the result is sorted. processCollectedData derives companion paths with companionPath
 * and skips a file whose two companions already have content. Otherwise it decodes the file once
 * with parseBinFile and writes only the missing outputs, streaming one line per file and a final
 * tally to the event writer.
 */
#include "data/collect_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "data/sample_decode.h"
#include "data/waveform_csv.h"
#include "data/waveform_png.h"

namespace qv::data {
namespace {

// From the last "." of the base name on; empty without one.
std::string_view extensionOf(std::string_view path) {
  // Scans from the end so the last dot wins. Reaching a slash first means any dot belongs to a
  // directory, so "a.d/file" has no extension while "x/y.tar.bin" yields ".bin".
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool isBinExtension(std::string_view ext) {
  // Exactly four characters: a dot plus three letters compared with an ASCII-only lowercase
  // (adding 32 to 'A'..'Z'). So ".BIN" and ".Bin" match, but ".bins" does not.
  if (ext.size() != 4) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return ext[0] == '.' && lower(ext[1]) == 'b' && lower(ext[2]) == 'i' && lower(ext[3]) == 'n';
}

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Depth-first: appends the matching files of dir to found, then recurses into the collected
// subdirectories. The first error returns at once, and findBinFiles discards the partial list.
Status walk(const std::string& dir, std::vector<std::string>& found) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(errnoError("open " + dir, errno));
  std::vector<std::string> subdirs;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) {
        Error error = errnoError("readdirent " + dir, errno);
        ::closedir(d);
        return fail(std::move(error));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    bool directory;
    // d_type avoids a stat per entry. Only when the file system reports DT_UNKNOWN is fstatat
    // used, relative to the open directory and without following links, so a link to a directory
    // is never descended.
    if (entry->d_type != DT_UNKNOWN) {
      directory = entry->d_type == DT_DIR;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Error error = errnoError("lstat " + path, errno);
        ::closedir(d);
        return fail(std::move(error));
      }
      directory = S_ISDIR(st.st_mode);
    }
    if (directory) {
      subdirs.push_back(std::move(path));
    } else if (isBinExtension(extensionOf(name))) {
      found.push_back(std::move(path));
    }
  }
  ::closedir(d);
  // Recursion starts after closedir, so only one directory handle is open at any moment, however
  // deep the tree is.
  for (const std::string& sub : subdirs) {
    if (auto status = walk(sub, found); !status) return status;
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> findBinFiles(const std::string& root) {
  // The root is followed even when it is a symbolic link: a data directory may live elsewhere.
  struct stat st {};
  // stat, not lstat, follows a link at the root; a missing root fails here with the errno-based
  // error.
  if (::stat(root.c_str(), &st) != 0) return fail(errnoError("stat " + root, errno));
  std::vector<std::string> found;
  // A root that is a file is the only candidate: "run.BIN" yields just itself, and any other file
  // yields an empty list.
  if (!S_ISDIR(st.st_mode)) {
    if (isBinExtension(extensionOf(root))) found.push_back(root);
    return found;
  }
  if (auto status = walk(root, found); !status) return fail(status.error());
  // Sorting the whole list gives byte order of full paths, whatever order readdir returned or
  // however directories nest.
  std::sort(found.begin(), found.end());
  return found;
}

bool fileHasContent(const std::string& path) {
  struct stat st {};
  // Mode and size are read only after stat succeeded. A zero-length file counts as absent, so it
  // gets regenerated.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

std::string companionPath(const std::string& binPath, std::string_view extension) {
  std::string_view ext = extensionOf(binPath);
  // Replaces only the extension found by extensionOf: "s/run.bin" with ".csv" gives "s/run.csv",
  // and a path without an extension just gets the new one appended.
  return binPath.substr(0, binPath.size() - ext.size()) + std::string(extension);
}

void processCollectedData(http::EventWriter& events, const std::string& dataDir) {
  auto files = findBinFiles(dataDir);
  if (!files) {
    http::streamLog(events,
                    "⚠️ データ処理: .bin ファイルの検索に失敗しました: {}",
                    files.error().message());
    return;
  }
  if (files->empty()) {
    http::streamLog(events, "データ処理: 対象の .bin ファイルがありません");
    return;
  }
  http::streamLog(events, "データ処理を開始します (bin -> CSV/PNG): {} ファイル", files->size());

  // Each file lands in exactly one counter: skipped when both companions exist, failed at its
  // first failing step, succeeded otherwise.
  int succeeded = 0, skipped = 0, failed = 0;
  for (const std::string& path : *files) {
    std::string_view name = baseName(path);
    std::string csvPath = companionPath(path, ".csv");
    std::string pngPath = companionPath(path, ".png");
    bool haveCSV = fileHasContent(csvPath);
    bool havePNG = fileHasContent(pngPath);
    if (haveCSV && havePNG) {
      ++skipped;
      continue;
    }
    // Parsing comes after the skip check, so a fully processed file costs two stats and no parse;
    // the one decoded wave feeds both writers.
    auto wave = parseBinFile(path);
    if (!wave) {
      http::streamLog(events, "  ⚠️ {}: 変換をスキップ ({})", name,
                      wave.error().message());
      ++failed;
      continue;
    }
    if (!haveCSV) {
      // A CSV failure ends this file before the PNG is tried, so it is counted once as failed.
      if (auto written = writeWaveformCSV(csvPath, wave->times, wave->voltages); !written) {
        http::streamLog(events, "  ❌ {}: CSV 書き出し失敗 ({})", name, written.error().message());
        ++failed;
        continue;
      }
    }
    if (!havePNG) {
      // If this write fails after the CSV was written, the CSV stays, and a later run treats it as
      // present and only retries the PNG.
      if (auto written = renderWaveformPNG(pngPath, wave->voltages); !written) {
        http::streamLog(events, "  ❌ {}: PNG 書き出し失敗 ({})", name, written.error().message());
        ++failed;
        continue;
      }
    }
    http::streamLog(events, "  ✓ {}", name);
    ++succeeded;
  }
  http::streamLog(events, "✓ データ処理完了: 成功 {}, スキップ {}, 失敗 {}", succeeded, skipped,
                  failed);
}

}  // namespace qv::data
