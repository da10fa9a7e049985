/*
 * Supplies the shared setup for updater integration tests: a fresh temporary tree, environment
 * variables pointed into it, a fake systemctl script on PATH, and a TestHttpServer acting as the
 * update host. SetUp saves the umask and every environment variable it overwrites. TearDown stops
 * the server and then restores them, so one test's changes do not reach the next. publish places
 * an archive and a matching latest.json on the server, and snapshot renders a directory tree as a
 * map that tests compare whole.
 */
#include "update_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/timings.h"
#include "server_process.h"

namespace qv::testing {
namespace fs = std::filesystem;

// Keys are paths relative to root. Symlinks are recorded by their text and not followed, and
// regular files by their content plus a four-digit octal mode; for example, a 0755 file holding
// "x" becomes "x [0755]". A missing root gives an empty map.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      char mode[8];
      // Masking with 07777 drops the file-type bits, leaving the permission, setuid, setgid and
      // sticky bits.
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out[rel] = readBytes(it->path().string()) + " [" + mode + "]";
    }
  }
  return out;
}

void UpdateFixture::SetUp() {
  // A fixed umask of 022 makes the modes of created files predictable whatever the caller's umask
  // was.
  savedUmask_ = ::umask(022);
  root = makeTempDir("qv-update");
  tmp = root + "/tmp";
  home = root + "/home";
  install = root + "/install";
  fs::create_directories(tmp);
  fs::create_directories(home);
  fs::create_directories(root + "/fakebin");
  std::string fake = root + "/fakebin/systemctl";
  // Each call appends its arguments as one line to systemctl.log under root, which systemctlCalls
  // reads back.
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> '" << root << "/systemctl.log'\n";
  fs::permissions(fake, fs::perms(0755));

  // Only these three variables are changed. Each old value is saved first, and PATH gets fakebin
  // in front so the fake systemctl shadows any other while the rest of PATH still works.
  for (const char* name : {"TMPDIR", "HOME", "PATH"}) {
    const char* v = std::getenv(name);
    // Records whether a variable was unset, so TearDown can unset it again rather than set it to
    // an empty string.
    savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PATH", (root + "/fakebin:" + savedEnv_["PATH"].value_or("")).c_str(), 1);
  server = std::make_unique<TestHttpServer>();
}

void UpdateFixture::TearDown() {
  // Resetting the server first joins all its threads, including stalled ones, before the
  // environment and the tree are restored.
  server.reset();
  for (auto& [name, value] : savedEnv_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Puts the global timings back to a default-constructed value for the next test.
  timings() = Timings{};
  removeTree(root);
  ::umask(savedUmask_);
}

void UpdateFixture::publish(const std::string& name, const std::string& bytes,
                            std::optional<std::string> checksum, const std::string& version) {
  server->setFile("/" + name, bytes);
  nlohmann::json index = {{"version", version},
                          {"released_at", "2026-02-03T04:05:06Z"},
                          {"packages", {{"linux_amd64", name}, {"linux_arm64", name}}}};
  // Without a checksum argument, the real SHA-256 of the bytes is listed; passing one lets a test
  // publish a mismatching sum. Both linux package keys name the same archive.
  index["checksums"][name] = checksum ? *checksum : sha256Hex(bytes);
  server->setFile("/latest.json", index.dump());
}

std::vector<std::string> UpdateFixture::tempLeftovers() const {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename().string());
  return out;
}

std::string UpdateFixture::systemctlCalls() const { return readBytes(root + "/systemctl.log"); }

// With prefix "p/", the entries are the directory p/ and then files under it. An empty prefix puts
// the files at the top level with no directory entry. The program file is a 0755 shell script that
// echoes the version.
std::vector<ArchiveEntry> releaseEntries(const std::string& prefix, const std::string& version) {
  std::vector<ArchiveEntry> entries;
  if (!prefix.empty()) entries.push_back(dirEntry(prefix));
  entries.push_back(
      fileEntry(prefix + "quelvane-webui", "#!/bin/sh\necho " + version + "\n", 0755));
  entries.push_back(fileEntry(prefix + "VERSION", version + "\n"));
  entries.push_back(dirEntry(prefix + "webui/"));
  entries.push_back(dirEntry(prefix + "webui/static/"));
  entries.push_back(fileEntry(prefix + "webui/static/index.html", "<p>" + version + "</p>"));
  entries.push_back(fileEntry(prefix + "webui/static/app.js", "// " + version));
  return entries;
}

}  // namespace qv::testing
