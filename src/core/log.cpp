/*
 * Writes timestamped lines to standard error under one mutex, so each line goes out whole, and
 * ends the process on fatal messages.
 */
#include "core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace qv {
namespace {
std::mutex logMutex;
}

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  // Adds a newline unless the text already ends with one; the prefix keeps the line from being
  // empty.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // Stops on an error or a zero-byte write; after a short write it continues from where it
    // stopped.
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

void logFatal(std::string_view text) {
  logLine(text);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

}  // namespace qv
