/*
 * Tests the updater's tar.gz and zip extractors against archives built in memory from crafted
 * entries. Each test gets a scratch tree in which stage is the destination and two other
 * directories mark where an escaping entry would land. expectNothingOutside checks that both stay
 * empty and that work holds nothing new. The cases cover modes and entry types that are kept or
 * dropped, names and link targets that must be refused with an exact message, and broken or
 * missing archive files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server_process.h"
#include "test_archives.h"
#include "updater/extract.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using updater::ExtractTarGz;
using updater::ExtractZip;

// lstat reads a link's own mode, not its target's; a missing path gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lists everything below a directory as relative paths, links marked with " -> text".
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) rel += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(rel);
  }
  // Sorting makes the comparisons independent of directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// <root>/work/stage is the destination; <root>/work/outside and <root>/elsewhere are what an
// escaping entry would reach.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A umask of 022 fixes the expected modes; TearDown restores the old one.
    oldUmask = ::umask(022);
    root = makeTempDir("qv-extract");
    work = root + "/work";
    stage = work + "/stage";
    fs::create_directories(stage);
    fs::create_directories(work + "/outside");
    fs::create_directories(root + "/elsewhere");
  }
  void TearDown() override {
    removeTree(root);
    ::umask(oldUmask);
  }
  Status extractTar(const std::vector<ArchiveEntry>& entries) {
    writeBytes(root + "/a.tar.gz", makeTarGz(entries));
    return ExtractTarGz(root + "/a.tar.gz", stage);
  }
  Status extractZip(const std::vector<ArchiveEntry>& entries) {
    writeBytes(root + "/a.zip", makeZip(entries));
    return ExtractZip(root + "/a.zip", stage);
  }
  // Nothing but the destination's own content changed.
  void expectNothingOutside() {
    EXPECT_EQ(tree(work + "/outside"), std::vector<std::string>{});
    EXPECT_EQ(tree(root + "/elsewhere"), std::vector<std::string>{});
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(work)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    // Anything in work besides outside and stage means an entry escaped one level up.
    EXPECT_EQ(top, (std::vector<std::string>{"outside", "stage"}));
  }
  mode_t oldUmask = 0;
  std::string root, work, stage;
};

TEST_F(ExtractTest, TarWritesFilesDirectoriesAndLinksWithTheirModes) {
  // These two are built directly because there is no helper maker for hard links or fifos.
  ArchiveEntry hardlink{"hard", "", 0644, ArchiveEntry::Type::hardlink, "plain.txt"};
  ArchiveEntry fifo{"pipe", "", 0644, ArchiveEntry::Type::fifo, ""};
  auto done = extractTar({
      fileEntry("plain.txt", "text"),
      fileEntry("bin/run", "#!/bin/sh\n", 0750),
      fileEntry("conf/secret", "s", 0640),
      fileEntry("zero", "z", 0),
      fileEntry("setuid", "x", 04644),
      fileEntry("._plain.txt", "resource fork"),
      fileEntry("conf/._secret", "resource fork"),
      dirEntry("empty/"),
      dirEntry("./"),
      symlinkEntry("bin/current", "run"),
      symlinkEntry("latest", "conf/../plain.txt"),
      hardlink,
      fifo,
      fileEntry("deep/er/file", "d"),
  });
  ASSERT_TRUE(done) << done.error().message();
  // The ._ companions, the hard link and the fifo are absent from the result, and "./" adds
  // nothing.
  EXPECT_EQ(tree(stage), (std::vector<std::string>{"bin", "bin/current -> run", "bin/run", "conf",
                                                   "conf/secret", "deep", "deep/er", "deep/er/file",
                                                   "empty", "latest -> conf/../plain.txt",
                                                   "plain.txt", "setuid", "zero"}));
  EXPECT_EQ(readBytes(stage + "/bin/run"), "#!/bin/sh\n");
  // The checks below show how modes come out: 0750 becomes 0755, 0640 stays, 0 becomes 0644, and
  // the setuid bit is dropped.
  EXPECT_EQ(modeOf(stage + "/bin/run"), 0755u);
  EXPECT_EQ(modeOf(stage + "/conf/secret"), 0640u);
  EXPECT_EQ(modeOf(stage + "/zero"), 0644u);
  EXPECT_EQ(modeOf(stage + "/setuid"), 0644u);
  EXPECT_EQ(modeOf(stage + "/plain.txt"), 0644u);
  EXPECT_EQ(modeOf(stage + "/empty"), 0755u);
  // The symlink keeps its text, and reading through it reaches the content of plain.txt.
  EXPECT_EQ(readBytes(stage + "/latest"), "text");
}

TEST_F(ExtractTest, NamesLeavingTheDestinationAreRefused) {
  struct Case {
    std::string name;
    bool dir = false;
  } cases[] = {
      {"../outside/x"}, {"a/../../outside/x"}, {"./../outside/x"},
      {"/tmp/abs-x"},   {"/stage/x"},          {"../outside/d/", true},
      {".."},
  };
  for (const auto& c : cases) {
    for (bool zip : {false, true}) {
      fs::remove_all(stage);
      fs::create_directories(stage);
      // Each bad name sits between two good entries. Extraction stops at the bad one, so "first"
      // exists and "after" is never written.
      std::vector<ArchiveEntry> entries{fileEntry("first", "kept")};
      entries.push_back(c.dir ? dirEntry(c.name) : fileEntry(c.name, "evil"));
      entries.push_back(fileEntry("after", "never written"));
      auto done = zip ? extractZip(entries) : extractTar(entries);
      ASSERT_FALSE(done) << c.name;
      std::string text =
          zip ? "illegal file path in zip archive: " : "illegal file path in archive: ";
      // The message quotes the name exactly as stored, for example "illegal file path in archive:
      // ../outside/x".
      EXPECT_EQ(done.error().message(), text + c.name) << c.name;
      EXPECT_EQ(tree(stage), std::vector<std::string>{"first"}) << c.name;
      expectNothingOutside();
    }
  }
  // The absolute name must not have been written at its absolute location either.
  EXPECT_FALSE(fs::exists("/tmp/abs-x"));
}

TEST_F(ExtractTest, SkippedResourceForkNamesAreNotChecked) {
  // The skip comes before the path rule, as on the system that makes such companions.
  auto done = extractTar({fileEntry("../._x", "fork"), fileEntry("ok", "1")});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(tree(stage), std::vector<std::string>{"ok"});
  expectNothingOutside();
}

// Every case must fail with its exact message, leave nothing outside, and keep stage a real
// directory rather than a link.
TEST_F(ExtractTest, LinksCannotLeadOutOrBeWrittenThrough) {
  std::string elsewhere = root + "/elsewhere";
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::string error;
  } cases[] = {
      {"relative link out, then a file through it",
       {symlinkEntry("esc", "../outside"), fileEntry("esc/pwned", "x")},
       "illegal symlink target in archive: esc -> ../outside"},
      {"absolute link, then a file through it",
       {symlinkEntry("esc", elsewhere), fileEntry("esc/pwned", "x")},
       "illegal symlink target in archive: esc -> " + elsewhere},
      {"nested link climbing out",
       {dirEntry("a/"), symlinkEntry("a/esc", "../../outside")},
       "illegal symlink target in archive: a/esc -> ../../outside"},
      {"link through an earlier link to the top",
       {symlinkEntry("top", "."), symlinkEntry("esc", "top/..")},
       "illegal symlink target in archive: esc -> top/.."},
      {"link made harmful by a later link",
       {symlinkEntry("esc", "later/.."), symlinkEntry("later", ".")},
       "illegal symlink target in archive: esc -> later/.."},
      {"link loop",
       {symlinkEntry("a", "b"), symlinkEntry("b", "a")},
       "illegal symlink target in archive: a -> b"},
      {"file through an inside link",
       {dirEntry("real/"), symlinkEntry("alias", "real"), fileEntry("alias/x", "x")},
       "illegal file path in archive: alias/x (it leads through the symbolic link alias)"},
      {"directory through an inside link",
       {dirEntry("real/"), symlinkEntry("alias", "real"), dirEntry("alias/sub/")},
       "illegal file path in archive: alias/sub/ (it leads through the symbolic link alias)"},
      {"file written over a link",
       {fileEntry("target", "t"), symlinkEntry("name", "target"), fileEntry("name", "x")},
       "illegal file path in archive: name (it is a symbolic link already)"},
      {"link replacing the destination itself",
       {symlinkEntry(".", "x")},
       "illegal symlink target in archive: . -> x"},
  };
  // stage is recreated for each case, so a link left by one case cannot affect the next.
  for (auto& c : cases) {
    fs::remove_all(stage);
    fs::create_directories(stage);
    auto done = extractTar(c.entries);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message(), c.error) << c.what;
    expectNothingOutside();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(stage))) << c.what;
  }
}

// In zip, link entries become regular files whose content is the link text, so their target is
// never checked. The ._ entry is skipped, and its parent esc2 is not created either.
TEST_F(ExtractTest, ZipWritesLinkEntriesAsPlainFiles) {
  auto done = extractZip({
      dirEntry("quelvane-webui/"),
      fileEntry("quelvane-webui/quelvane-webui", "ELF", 0755),
      fileEntry("quelvane-webui/notes.txt", "n", 0640),
      symlinkEntry("quelvane-webui/esc", "../../outside"),
      fileEntry("quelvane-webui/esc2/._x", "fork"),
  });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(tree(stage), (std::vector<std::string>{"quelvane-webui", "quelvane-webui/esc",
                                                   "quelvane-webui/notes.txt",
                                                   "quelvane-webui/quelvane-webui"}));
  EXPECT_EQ(readBytes(stage + "/quelvane-webui/esc"), "../../outside");
  EXPECT_EQ(modeOf(stage + "/quelvane-webui/quelvane-webui"), 0755u);
  EXPECT_EQ(modeOf(stage + "/quelvane-webui/notes.txt"), 0640u);
  expectNothingOutside();
}

TEST_F(ExtractTest, BrokenArchivesFailWithTheirReason) {
  // A large entry, so cutting the stream in half breaks it mid-data; that case's error has no
  // fixed prefix, hence the empty string.
  std::string tarGz = makeTarGz({fileEntry("big", std::string(200000, 'x'))});
  struct Case {
    std::string bytes;
    bool zip;
    std::string prefix;
  } cases[] = {
      {"not gzip at all", false, "failed to create gzip reader: "},
      {tarGz.substr(0, tarGz.size() / 2), false, ""},
      {"PK not really a zip", true, "failed to open zip archive: "},
      {tarGz, true, "failed to open zip archive: "},
  };
  for (auto& c : cases) {
    std::string path = root + (c.zip ? "/broken.zip" : "/broken.tar.gz");
    writeBytes(path, c.bytes);
    auto done = c.zip ? ExtractZip(path, stage) : ExtractTarGz(path, stage);
    ASSERT_FALSE(done) << c.prefix;
    EXPECT_TRUE(done.error().message().starts_with(c.prefix)) << done.error().message();
  }
  auto missing = ExtractTarGz(root + "/none.tar.gz", stage);
  ASSERT_FALSE(missing);
  // A missing file fails with an open error that names the path.
  EXPECT_EQ(missing.error().message(),
            "failed to open archive: open " + root + "/none.tar.gz: no such file or directory");
}

}  // namespace
}  // namespace qv::testing
