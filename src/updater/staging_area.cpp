/*
 * Keeps archive extraction inside one destination directory. A caller first turns each entry name
 * into a cleaned target with target(), then calls writeFile, makeDirectory or makeSymlink. Each of
 * those splits the target into parts below the destination and has makeRealDirectories refuse any
 * existing link on the way before it creates parents. Each link made is stored in links_ so
 * verifyLinks can check it again after later entries. linkStaysInside follows a link's path
 * component by component against the real file system.
 */
#include "updater/staging_area.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qv::updater {
namespace {

// Symbolic links followed while resolving one link, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// Empty segments from leading, trailing or repeated slashes are skipped, so "/a//b/" gives
// {"a","b"}; start runs up to path.size() inclusive so the last segment is taken.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Joins only the first count parts, with no leading slash.
std::string joinParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// write may accept fewer bytes than asked, so the loop continues until all n bytes are written,
// retrying after a signal interruption.
Status writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write " + path, errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// readlink adds no terminating zero, so the returned length n bounds the string.
Result<std::string> readLinkText(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return fail(errnoError("readlink " + path, errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// A ".." removes the previous part; at the root it is dropped, and in a relative path with nothing
// to remove it is kept. Examples: "a/../../b" gives "../b", "/../x" gives "/x", "" gives ".".
std::string cleanFilePath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> out;
  for (auto& part : splitPath(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = joinParts(out, out.size());
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

// Only the low nine bits count, so setuid, setgid and sticky bits are dropped. Examples: 0744 has
// an execute bit and becomes 0755, 0640 stays 0640, 0 becomes 0644.
unsigned extractedFileMode(unsigned entryMode) {
  unsigned perm = entryMode & 0777;
  if ((perm & 0111) != 0) return 0755;
  return perm != 0 ? perm : 0644;
}

// The destination is cleaned once here so the prefix test in target() and the offset in
// relativeParts match cleaned targets.
StagingArea::StagingArea(std::string_view dest, std::string illegalPathText)
    : dest_(cleanFilePath(dest)), illegalPathText_(std::move(illegalPathText)) {}

Result<std::optional<std::string>> StagingArea::target(std::string_view name) const {
  std::string target = cleanFilePath(dest_ + "/" + std::string(name));
  std::size_t slash = target.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(target)
                                                     : std::string_view(target).substr(slash + 1);
  // The "._" test comes before the containment check, so such a name is skipped wherever it
  // points.
  if (last.starts_with("._")) return std::optional<std::string>();
  // An absolute name would land below the destination when joined, but it names a place
  // outside it; such an archive is refused like one with "..".
  bool inside = target == dest_ || target.starts_with(dest_ == "/" ? dest_ : dest_ + "/");
  if (!inside || name.starts_with('/')) {
    return fail(fmt::format("{}: {}", illegalPathText_, name));
  }
  return std::optional<std::string>(target);
}

// Skips the destination and its following slash, or only the leading slash when dest is "/"; the
// target must lie inside dest, as target() ensures.
std::vector<std::string> StagingArea::relativeParts(const std::string& target) const {
  if (target == dest_) return {};
  std::size_t skip = dest_ == "/" ? 1 : dest_.size() + 1;
  return splitPath(std::string_view(target).substr(skip));
}

Status StagingArea::makeRealDirectories(const std::vector<std::string>& rel, std::size_t count,
                                        std::string_view name) const {
  // First refuse a path through a link, before anything is created.
  for (std::size_t i = 1; i <= count; ++i) {
    // The first prefix that lstat cannot read ends the scan, since nothing below a missing
    // directory exists yet.
    std::string path = dest_ + "/" + joinParts(rel, i);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) break;
    // The kInvalidInput code lets callers return this refusal as it is, while creation failures
    // get wrapped.
    if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("{}: {} (it leads through the symbolic link {})", illegalPathText_,
                              name, joinParts(rel, i)),
                  kInvalidInput);
    }
  }
  for (std::size_t i = 1; i <= count; ++i) {
    std::string path = dest_ + "/" + joinParts(rel, i);
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    // An existing real directory is accepted. Because lstat does not follow links, a link or any
    // other existing entry is reported as ENOTDIR instead of EEXIST.
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(errnoError("mkdir " + path, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Status StagingArea::writeFile(const std::string& target, std::string_view name, unsigned mode,
                              const ContentReader& content) {
  auto rel = relativeParts(target);
  // Only the parents are created; the last part is the file itself.
  std::size_t parents = rel.empty() ? 0 : rel.size() - 1;
  if (auto made = makeRealDirectories(rel, parents, name); !made) {
    if (made.error().is(kInvalidInput)) return made;
    return fail(
        Error::wrap(fmt::format("failed to create parent directory for {}", target), made.error()));
  }
  struct stat st {};
  // O_NOFOLLOW below would also fail on a final link; this check gives the archive-specific
  // message first.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(fmt::format("{}: {} (it is a symbolic link already)", illegalPathText_, name));
  }
  // O_TRUNC empties an existing file, and mode applies only when the file is newly created, so an
  // existing file keeps its permissions.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return fail(Error::wrap(fmt::format("failed to create file {}", target),
                            errnoError("open " + target, errno)));
  }
  char buf[65536];
  for (;;) {
    auto n = content(buf, sizeof buf);
    // A reader error, a write error or a zero-length read each settle step; on failure the
    // descriptor is closed before returning, and zero ends the loop.
    Status step = n ? (*n == 0 ? Status{} : writeAll(fd, buf, *n, target)) : fail(n.error());
    if (!step) {
      ::close(fd);
      return fail(Error::wrap(fmt::format("failed to extract file {}", target), step.error()));
    }
    if (*n == 0) break;
  }
  // A failing close is reported, since it can mean written data did not reach the file.
  if (::close(fd) != 0) {
    return fail(Error::wrap(fmt::format("failed to close file {}", target),
                            errnoError("close " + target, errno)));
  }
  return {};
}

// Unlike writeFile, every part including the last is created, and an existing directory at the
// target is accepted.
Status StagingArea::makeDirectory(const std::string& target, std::string_view name) {
  auto rel = relativeParts(target);
  if (auto made = makeRealDirectories(rel, rel.size(), name); !made) {
    if (made.error().is(kInvalidInput)) return made;
    return fail(Error::wrap(fmt::format("failed to create directory {}", target), made.error()));
  }
  return {};
}

Status StagingArea::makeSymlink(const std::string& target, std::string_view name,
                                std::string_view linkText) {
  auto rel = relativeParts(target);
  // An empty rel would mean replacing the destination itself; it and a link text leading outside
  // are refused before anything is created.
  if (rel.empty() || !linkStaysInside(target, linkText)) {
    return fail(fmt::format("illegal symlink target in archive: {} -> {}", name, linkText));
  }
  if (auto made = makeRealDirectories(rel, rel.size() - 1, name); !made) {
    if (made.error().is(kInvalidInput)) return made;
    return fail(Error::wrap(fmt::format("failed to create parent dir for symlink {}", target),
                            made.error()));
  }
  // Any existing entry at the target is removed first so symlink can succeed; a directory makes
  // unlink fail with EISDIR, and rmdir then removes it only if it is empty.
  if (::unlink(target.c_str()) != 0 && errno == EISDIR) ::rmdir(target.c_str());
  std::string text(linkText);
  if (::symlink(text.c_str(), target.c_str()) != 0) {
    return fail(Error::wrap(fmt::format("failed to create symlink {}", target),
                            errnoError("symlink " + text + " " + target, errno)));
  }
  // The path and entry name are kept so verifyLinks can check the link again and name it in its
  // error.
  links_.emplace_back(target, std::string(name));
  return {};
}

Status StagingArea::verifyLinks() const {
  for (const auto& [path, name] : links_) {
    struct stat st {};
    // A path that is gone or is no longer a link is skipped; only links still present are checked
    // again.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto text = readLinkText(path);
    if (!text || !linkStaysInside(path, *text)) {
      return fail(fmt::format("illegal symlink target in archive: {} -> {}", name,
                              text ? *text : std::string("?")));
    }
  }
  return {};
}

bool StagingArea::linkStaysInside(const std::string& linkPath, std::string_view linkText) const {
  // An empty or absolute link text is refused outright.
  if (linkText.empty() || linkText.front() == '/') return false;
  auto rel = relativeParts(linkPath);
  if (rel.empty()) return false;
  // Walk the link's directory and then its text the way the kernel would, following links
  // already present below the destination; leaving the destination at any step fails.
  std::vector<std::string> stack;
  // The hop count is shared by nested calls, so kMaxLinkHops (40) limits the total number of links
  // followed in one check.
  int hops = 0;
  // stack holds the resolved parts below dest_, and a ".." with an empty stack means leaving the
  // destination. A component that is an existing link is replaced by walking its own text from the
  // current position.
  std::function<bool(std::string_view)> walk = [&](std::string_view text) {
    for (auto& part : splitPath(text)) {
      if (part == ".") continue;
      if (part == "..") {
        if (stack.empty()) return false;
        stack.pop_back();
        continue;
      }
      stack.push_back(part);
      std::string path = dest_ + "/" + joinParts(stack, stack.size());
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      auto next = readLinkText(path);
      // An unreadable, empty or absolute link text, or too many hops, fails the whole check.
      if (!next || ++hops > kMaxLinkHops || next->empty() || next->front() == '/') return false;
      stack.pop_back();
      if (!walk(*next)) return false;
    }
    return true;
  };
  // Example with dest "/d" and link "/d/a/l" -> "../b": walking "a" gives {a}, ".." gives {}, "b"
  // gives {b}, so the link stays inside; "../../x" goes below an empty stack and fails.
  return walk(joinParts(rel, rel.size() - 1)) && walk(linkText);
}

}  // namespace qv::updater
