/*
 * Turns request-supplied session and file names into a path that stays inside a base directory,
 * using string work only and no file system calls. cleanLexicalPath normalises each name.
 * isPlainName then rejects anything still holding "..", a separator or a NUL, and validatePathSafe
 * joins the results under the base. requestedDataFile feeds it the request's query parameters and
 * the data directory.
 */
#include "data/path_safety.h"

#include <vector>

#include "core/paths.h"

namespace qv::data {
namespace {

bool isPlainName(std::string_view cleaned) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return cleaned.find("..") == std::string_view::npos &&
         cleaned.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string cleanLexicalPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    // For example, in "a/../../b", "a" is pushed and the first ".." pops it. The second ".." has
    // nothing to pop and, as the path is relative, is kept, giving "../b". With a leading slash it
    // would be dropped instead, giving "/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> validatePathSafe(const std::string& base, std::string_view session,
                                     std::string_view file) {
  if (session.empty()) return fail("session name cannot be empty", kInvalidInput);
  std::string cleanSession = cleanLexicalPath(session);
  // For example, "../x" stays "../x" after cleaning and fails here, while "x/" becomes "x" and
  // passes.
  if (!isPlainName(cleanSession)) return fail("invalid session name", kInvalidInput);
  // A single plain name stays inside base unless it names base itself.
  if (cleanSession == ".") return fail("invalid session path", kInvalidInput);
  std::string sessionDir = cleanLexicalPath(base + "/" + cleanSession);
  if (file.empty()) return sessionDir;

  std::string cleanFile = cleanLexicalPath(file);
  if (!isPlainName(cleanFile)) return fail("invalid file name", kInvalidInput);
  // For example, "a/.." cleans to "." and would otherwise name the session directory itself.
  if (cleanFile == ".") return fail("invalid file path", kInvalidInput);
  return sessionDir + "/" + cleanFile;
}

Result<std::string> requestedDataFile(const http::Request& req) {
  std::string session = req.query("session");
  std::string file = req.query("file");
  if (session.empty() || file.empty()) return fail("Missing session or file parameter");
  return validatePathSafe(getDataDir(), session, file);
}

}  // namespace qv::data
