/*
 * Integration tests for the updater, run against the fixture's local HTTP test server. They cover
 * fetching the release index, downloading a package while checking its SHA-256, swapping a release
 * into an installation directory, removing swap leftovers and refreshing the user's service,
 * desktop and bin entries. Each update test starts from installOldVersion's tree and compares
 * snapshot maps (path to content plus mode) taken before and after. Failure cases are
 * table-driven: each checks the error's prefix, that the installation is unchanged, and that
 * tempLeftovers finds nothing. The shared timings() object is shortened so that stalling servers
 * fail within a fraction of a second.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/timings.h"
#include "server_process.h"
#include "update_fixture.h"
#include "updater/apply_update.h"
#include "updater/cleanup.h"
#include "updater/deploy.h"
#include "updater/download.h"
#include "updater/latest_info.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::ApplyUpdate;
using updater::DownloadAndVerifyPackage;
using updater::FetchLatestInfo;

// The old installation every update test starts from.
void installOldVersion(const std::string& install) {
  // One call creates the install root and webui/static together, so the writes below all have
  // their parent directories.
  fs::create_directories(install + "/webui/static");
  writeBytes(install + "/quelvane-webui", "old program");
  // Mode 0755 matters because the snapshots record permissions; the release's program is expected
  // as [0755] after the swap.
  fs::permissions(install + "/quelvane-webui", fs::perms(0755));
  writeBytes(install + "/VERSION", "0.19.4\n");
  writeBytes(install + "/webui/static/index.html", "<p>old</p>");
  // This file is absent from every release, and the expected tree after ApplyUpdate lacks it, so
  // webui is replaced as a whole rather than merged.
  writeBytes(install + "/webui/static/old-only.js", "// gone after the swap");
  // This file is not in any release and must come through ApplyUpdate byte for byte with its mode
  // unchanged.
  writeBytes(install + "/notes.txt", "the operator's own file");
}

// Snapshot keys are relative paths, for example "webui.old" or "quelvane-webui.new"; any key with
// one of those two suffixes counts as a leftover.
bool hasSwapLeftovers(const std::map<std::string, std::string>& tree) {
  for (auto& [path, _] : tree) {
    if (path.ends_with(".new") || path.ends_with(".old")) return true;
  }
  return false;
}

using UpdaterPackageTest = UpdateFixture;

TEST_F(UpdaterPackageTest, FetchLatestInfoReadsTheIndex) {
  server->setFile("/latest.json",
                  R"({"version":"v0.20.0","released_at":"yesterday","packages":{"linux":"a"}})");
  for (std::string base : {server->url(), server->url() + "/"}) {
    auto info = FetchLatestInfo(base);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Version, "v0.20.0");
    EXPECT_EQ(info->ReleasedAt, "yesterday");
    EXPECT_EQ(info->Packages.at("linux"), "a");
  }
  EXPECT_EQ(server->hits("/latest.json"), 2);
}

// Only prefixes are compared, because the rest of each message comes from the JSON decoder or the
// socket layer and varies.
TEST_F(UpdaterPackageTest, FetchLatestInfoReportsEachFailure) {
  TestHttpServer broken;
  broken.set("/latest.json", {500, "oops"});
  TestHttpServer garbled;
  garbled.setFile("/latest.json", "<html>");
  TestHttpServer stalled;
  // The stalled case expects a decode error, not a fetch error. With the check timeout cut to 300
  // ms, the failure comes after the 200 status has been accepted.
  stalled.set("/latest.json", {200, R"({"version":"1.0"}   )", 5});
  // Nothing in the test listens on this port, so the fetch fails when connecting, and the message
  // quotes the full Get URL.
  int closedPort = freePort();
  timings().updateCheckTimeout = 300ms;

  struct Case {
    std::string base;
    std::string prefix;
  } cases[] = {
      {broken.url(), "failed to fetch latest.json: HTTP 500"},
      {garbled.url(), "failed to decode latest.json: "},
      {stalled.url(), "failed to decode latest.json: "},
      {"http://127.0.0.1:" + std::to_string(closedPort),
       "failed to fetch latest.json: Get \"http://127.0.0.1:" + std::to_string(closedPort) +
           "/latest.json\": "},
      {"file:///etc", "failed to fetch latest.json: Get \"file:///etc/latest.json\": "},
  };
  for (auto& c : cases) {
    auto info = FetchLatestInfo(c.base);
    ASSERT_FALSE(info) << c.base;
    EXPECT_TRUE(info.error().message().starts_with(c.prefix)) << info.error().message();
  }
}

TEST_F(UpdaterPackageTest, DownloadVerifiesTheChecksumWhileSaving) {
  std::string bytes = makeTarGz(releaseEntries("", "0.20.0"));
  server->setFile("/pkg.tar.gz", bytes);
  // The checksum is passed in upper case and padded with a space and a newline, and the download
  // still succeeds. So the comparison trims whitespace and ignores case.
  std::string upper = sha256Hex(bytes);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  auto path = DownloadAndVerifyPackage(server->url() + "/pkg.tar.gz", " " + upper + "\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("quelvane-update-"));
  // The package is saved in the fixture's tmp directory under a fixed name prefix, and its bytes
  // must equal what the server sent.
  EXPECT_EQ(fs::path(*path).parent_path().string(), tmp);
  EXPECT_EQ(readBytes(*path), bytes);
  // The file is deleted here so that the final tempLeftovers check sees only what the mismatch run
  // leaves behind.
  fs::remove(*path);

  // Sixty-four zeros have the length of a hex SHA-256 but differ from the real digest. The error
  // reports the computed lowercase digest and the wanted value exactly as given.
  std::string wrong = std::string(64, '0');
  auto mismatch = DownloadAndVerifyPackage(server->url() + "/pkg.tar.gz", wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "checksum mismatch: got " + sha256Hex(bytes) + ", want " + wrong);
  // A mismatch must also delete the file that was already saved.
  EXPECT_EQ(tempLeftovers(), std::vector<std::string>{});
}

// The empty and whitespace-only checksums are refused before any request is made, which is what
// the zero hit count below proves. The 404 and stall cases fail during transfer, and none of the
// cases may leave a file behind.
TEST_F(UpdaterPackageTest, DownloadRefusalsLeaveNoFile) {
  server->setFile("/pkg.tar.gz", "bytes");
  // The 100000-byte stall body, together with the 300 ms download timeout below, makes saving fail
  // partway through.
  server->set("/stall.tar.gz", {200, std::string(100000, 'x'), 1000});
  timings().updateDownloadTimeout = 300ms;
  struct Case {
    std::string path;
    std::string checksum;
    std::string prefix;
  } cases[] = {
      {"/pkg.tar.gz", "", "refusing to install " + server->url() + "/pkg.tar.gz: latest.json"},
      {"/pkg.tar.gz", " \n", "refusing to install"},
      {"/missing.tar.gz", "ab", "failed to download package: HTTP 404"},
      {"/stall.tar.gz", "ab", "failed to save package: "},
  };
  for (auto& c : cases) {
    auto path = DownloadAndVerifyPackage(server->url() + c.path, c.checksum);
    ASSERT_FALSE(path) << c.path;
    EXPECT_TRUE(path.error().message().starts_with(c.prefix)) << path.error().message();
    EXPECT_EQ(tempLeftovers(), std::vector<std::string>{}) << c.path;
  }
  // A refused checksum never reaches the server.
  EXPECT_EQ(server->hits("/pkg.tar.gz"), 0);
  // The stalled route was requested exactly once, so the timeout does not lead to a retry.
  EXPECT_EQ(server->hits("/stall.tar.gz"), 1);
}

// Four archive shapes must produce the same installed tree: tar.gz or zip (including an upper-case
// .ZIP extension), each with and without a top-level quelvane-webui/ directory.
TEST_F(UpdaterPackageTest, ApplyUpdateSwapsTheReleaseIn) {
  struct Case {
    std::string name;
    bool zip;
    std::string prefix;
  } cases[] = {
      {"quelvane-webui_linux_amd64.tar.gz", false, ""},
      {"quelvane-webui_linux_amd64.tar.gz", false, "quelvane-webui/"},
      {"quelvane-webui_linux_amd64.ZIP", true, ""},
      {"quelvane-webui_linux_amd64.zip", true, "quelvane-webui/"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.prefix);
    // The installation is rebuilt for every case so that each swap starts from the same old tree.
    fs::remove_all(install);
    installOldVersion(install);
    auto entries = releaseEntries(c.prefix, "0.20.0");
    publish(c.name, c.zip ? makeZip(entries) : makeTarGz(entries));

    // The trailing slash on the base is deliberate; the index and package URLs must still resolve.
    auto applied = ApplyUpdate(server->url() + "/", install);
    ASSERT_TRUE(applied) << applied.error().message();
    auto after = snapshot(install);
    // The expected tree has the release's files and modes, no old-only.js, and the untouched
    // notes.txt.
    EXPECT_EQ(after, (std::map<std::string, std::string>{
                         {"VERSION", "0.20.0\n [0644]"},
                         {"notes.txt", "the operator's own file [0644]"},
                         {"quelvane-webui", "#!/bin/sh\necho 0.20.0\n [0755]"},
                         {"webui", "dir"},
                         {"webui/static", "dir"},
                         {"webui/static/app.js", "// 0.20.0 [0644]"},
                         {"webui/static/index.html", "<p>0.20.0</p> [0644]"},
                     }));
    EXPECT_EQ(tempLeftovers(), std::vector<std::string>{});
  }
}

// A failure at any stage (index, download, checksum, extraction) must leave the snapshot identical
// to the one taken before the call.
TEST_F(UpdaterPackageTest, FailedUpdatesLeaveTheInstallationAlone) {
  auto good = releaseEntries("", "0.20.0");
  // Appends extra entries to a copy of the good release, so each hostile case differs from a valid
  // package only in those entries.
  auto with = [&](std::vector<ArchiveEntry> extra) {
    auto entries = good;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return makeTarGz(entries);
  };
  std::string goodBytes = makeTarGz(good);
  struct Case {
    std::string what;
    std::string archive;
    // The cases with nullopt get past verification and fail later, so nullopt gives a matching
    // checksum. An empty string publishes an empty checksum, which is refused.
    std::optional<std::string> checksum;
    std::string error;
    // Only the "index broken" case sets this; 500 makes /latest.json fail before any download
    // starts.
    int latestStatus = 200;
  } cases[] = {
      {"checksum mismatch", goodBytes, std::string(64, 'f'),
       "download/verify failed: checksum mismatch"},
      {"no checksum", goodBytes, std::string(), "download/verify failed: refusing to install"},
      {"parent name", with({fileEntry("../x", "evil")}), std::nullopt,
       "extraction failed: illegal file path in archive: ../x"},
      {"absolute name", with({fileEntry("/tmp/qv-abs-evil", "evil")}), std::nullopt,
       "extraction failed: illegal file path in archive: /tmp/qv-abs-evil"},
      {"symlink escape",
       with({symlinkEntry("webui/out", "../../.."), fileEntry("webui/out/x", "e")}), std::nullopt,
       "extraction failed: illegal symlink target in archive: webui/out -> ../../.."},
      {"archive missing", "", std::nullopt,
       "download/verify failed: failed to download package: HTTP 404"},
      {"index broken", goodBytes, std::nullopt,
       "update check failed: failed to fetch latest.json: HTTP 500", 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install);
    installOldVersion(install);
    auto before = snapshot(install);
    // A fresh server for each case keeps route overrides and hit counts from leaking into the next
    // case.
    server = std::make_unique<TestHttpServer>();
    publish("pkg.tar.gz", c.archive, c.checksum);
    // An empty archive string means the package route answers 404, giving the download failure
    // case.
    if (c.archive.empty()) server->set("/pkg.tar.gz", {404, "404 page not found\n"});
    if (c.latestStatus != 200) server->set("/latest.json", {c.latestStatus, "down"});

    auto applied = ApplyUpdate(server->url(), install);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message().starts_with(c.error)) << applied.error().message();
    EXPECT_EQ(snapshot(install), before);
    EXPECT_EQ(tempLeftovers(), std::vector<std::string>{});
    // The absolute-path entry must not have been written outside the installation, even though
    // extraction was refused.
    EXPECT_FALSE(fs::exists("/tmp/qv-abs-evil"));
  }
}

// Deploy copies entries in name order and does not roll back. VERSION (before "broken") is
// updated, while notes.txt and zz (after it) keep their old contents, and no .new or .old files
// remain.
TEST_F(UpdaterPackageTest, DeployStopsAtTheFirstBrokenEntryKeepingEarlierOnes) {
  installOldVersion(install);
  fs::create_directories(install + "/zz");
  writeBytes(install + "/zz/old", "old");
  // Name order: VERSION, broken, notes.txt, ..., zz. The dangling link cannot be copied.
  publish("pkg.tar.gz", makeTarGz({fileEntry("VERSION", "0.20.0\n"), symlinkEntry("broken", "gone"),
                                   fileEntry("notes.txt", "new notes"), fileEntry("zz/new", "n")}));
  auto applied = ApplyUpdate(server->url(), install);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().message().starts_with("deploy failed: failed to copy file "))
      << applied.error().message();
  auto after = snapshot(install);
  EXPECT_EQ(after["VERSION"], "0.20.0\n [0644]");
  EXPECT_EQ(after["notes.txt"], "the operator's own file [0644]");
  EXPECT_EQ(after["zz/old"], "old [0644]");
  EXPECT_FALSE(hasSwapLeftovers(after));
  EXPECT_EQ(tempLeftovers(), std::vector<std::string>{});
}

// Cleanup removes entries ending exactly in .old or .new, including whole directories such as
// bin.old/sub/f. "notes.older" survives because its suffix is not ".old".
TEST_F(UpdaterPackageTest, CleanupRemovesSwapLeftovers) {
  installOldVersion(install);
  fs::create_directories(install + "/bin.old/sub");
  writeBytes(install + "/bin.old/sub/f", "x");
  writeBytes(install + "/quelvane-webui.old", "older program");
  writeBytes(install + "/webui.new", "half copied");
  writeBytes(install + "/notes.older", "not a leftover");
  auto before = snapshot(install);
  ASSERT_TRUE(updater::CleanupOldFiles(install));
  auto after = snapshot(install);
  // The before-snapshot minus the removed paths must equal the after-snapshot, so nothing else was
  // touched.
  for (const char* gone :
       {"bin.old", "bin.old/sub", "bin.old/sub/f", "quelvane-webui.old", "webui.new"}) {
    before.erase(gone);
  }
  EXPECT_EQ(after, before);

  // A nonexistent installation directory is reported as kNotFound rather than treated as already
  // clean.
  auto missing = updater::CleanupOldFiles(root + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

// The release directory has a quelvane-webui/ level holding the program, the desktop file and
// scripts/systemd, which is the layout DeployFiles reads the user files from.
TEST_F(UpdaterPackageTest, DeployRefreshesTheUserEnvironment) {
  std::string source = root + "/release";
  fs::create_directories(source + "/quelvane-webui/scripts/systemd");
  writeBytes(source + "/quelvane-webui/scripts/systemd/quelvane-webui.service", "[Unit]\n");
  writeBytes(source + "/quelvane-webui/quelvane-webui.desktop", "[Desktop Entry]\n");
  writeBytes(source + "/quelvane-webui/quelvane-webui", "program");

  // Without the user's directories nothing is created and nothing is reloaded.
  ASSERT_TRUE(updater::DeployFiles(source, install));
  EXPECT_EQ(snapshot(home), (std::map<std::string, std::string>{}));
  EXPECT_EQ(systemctlCalls(), "");

  // Each of the three user directories now exists, so DeployFiles places a file in each of them.
  for (const char* dir : {"/.config/systemd/user", "/.local/share/applications", "/.local/bin"}) {
    fs::create_directories(home + dir);
  }
  // The stale regular file must be replaced by a symlink to the installed program; the snapshot
  // shows links as "-> target".
  writeBytes(home + "/.local/bin/quelvane-webui", "stale copy");
  ASSERT_TRUE(updater::DeployFiles(source, install));
  auto after = snapshot(home);
  EXPECT_EQ(after[".config/systemd/user/quelvane-webui.service"], "[Unit]\n [0644]");
  EXPECT_EQ(after[".local/share/applications/quelvane-webui.desktop"], "[Desktop Entry]\n [0644]");
  EXPECT_EQ(after[".local/bin/quelvane-webui"], "-> " + install + "/quelvane-webui");
  EXPECT_FALSE(hasSwapLeftovers(after));
  // Exactly one user daemon-reload, and only in the run where the systemd user directory existed.
  EXPECT_EQ(systemctlCalls(), "--user daemon-reload\n");
}

}  // namespace
}  // namespace qv::testing
