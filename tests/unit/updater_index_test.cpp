/*
 * Tests how the updater reads its release index and picks a package. parseLatestInfo turns JSON
 * text into a LatestInfo whose Packages map platform keys to archive names and whose Checksums map
 * names or keys to digests. ResolvePackageName then picks an archive and a checksum for an OS and
 * architecture.
 */
#include <gtest/gtest.h>

#include "updater/latest_info.h"
#include "updater/package_name.h"
#include "updater/platform.h"

namespace qv::updater {
namespace {

TEST(LatestInfoParse, ReadsFieldsAndRefusesWrongTypes) {
  // The unknown "extra" field must not make the parse fail.
  auto info = parseLatestInfo(R"({"version":"v0.20.0","released_at":"2026-01-02",
      "packages":{"linux_amd64":"a.tar.gz"},"checksums":{"a.tar.gz":"ab"},"extra":1})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "v0.20.0");
  EXPECT_EQ(info->ReleasedAt, "2026-01-02");
  EXPECT_EQ(info->Packages.at("linux_amd64"), "a.tar.gz");
  EXPECT_EQ(info->Checksums.at("a.tar.gz"), "ab");

  auto bare = parseLatestInfo(R"({"version":"1.0"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Packages.empty());

  // Each input must fail: empty text, a top-level array, truncated JSON, a numeric version,
  // packages given as an array, and a non-string archive name.
  for (const char* bad : {"", "[]", "{", R"({"version":1})", R"({"packages":["a"]})",
                          R"({"packages":{"linux":1}})"}) {
    EXPECT_FALSE(parseLatestInfo(bad)) << bad;
  }
}

TEST(ResolvePackageName, TriesKeysInOrder) {
  LatestInfo info;
  info.Packages = {{"windows_amd64", "win.zip"}, {"linux", "linux.tar.gz"}};
  struct Case {
    const char* os;
    const char* arch;
    const char* want;
  } cases[] = {
      {"windows", "amd64", "win.zip"},
      {"linux", "arm64", "linux.tar.gz"},
  };
  // linux/arm64 has no linux_arm64, linux-arm64 or arm64 entry, so it falls through to the bare
  // "linux" key.
  for (const auto& c : cases) {
    auto got = ResolvePackageName(info, c.os, c.arch);
    ASSERT_TRUE(got) << c.os << "/" << c.arch;
    EXPECT_EQ(got->name, c.want);
  }
  auto none = ResolvePackageName(info, "darwin", "arm64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no package found for darwin/arm64 in latest.json");

  // The order: os_arch, os-arch, arch, os; empty values are passed over.
  LatestInfo all;
  all.Packages = {{"linux_amd64", ""}, {"linux-amd64", "dash"}, {"amd64", "arch"}, {"linux", "os"}};
  // linux_amd64 maps to an empty name and is skipped, so the dashed key wins.
  EXPECT_EQ(ResolvePackageName(all, "linux", "amd64")->name, "dash");
  all.Packages.erase("linux-amd64");
  EXPECT_EQ(ResolvePackageName(all, "linux", "amd64")->name, "arch");

  EXPECT_EQ(ResolvePackageName(LatestInfo{}, "linux", "amd64").error().message(),
            "no packages found in latest.json");
}

TEST(ResolvePackageName, FindsChecksumByArchiveNameThenByKey) {
  LatestInfo info;
  info.Packages = {{"linux_amd64", "pkg.tar.gz"}};
  info.Checksums = {{"linux", "by-os"}, {"linux-amd64", ""}, {"amd64", "by-arch"}};
  // With no entry under the archive name, keys follow the package order: linux_amd64 is absent and
  // linux-amd64 is empty, so "amd64" wins over "linux".
  EXPECT_EQ(ResolvePackageName(info, "linux", "amd64")->checksum, "by-arch");

  info.Checksums["pkg.tar.gz"] = "by-name";
  EXPECT_EQ(ResolvePackageName(info, "linux", "amd64")->checksum, "by-name");

  // An entry under the archive name wins even when empty: the download then refuses it.
  info.Checksums["pkg.tar.gz"] = "";
  auto got = ResolvePackageName(info, "linux", "amd64");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->checksum, "");

  info.Checksums.clear();
  // A missing checksum does not fail resolution; the checksum just comes back empty.
  EXPECT_EQ(ResolvePackageName(info, "linux", "amd64")->checksum, "");
}

TEST(BuildPlatform, NamesThisBuild) {
  EXPECT_EQ(kBuildOS, "linux");
#if defined(__x86_64__)
  // Only the architecture check depends on the compiler target; the OS check expects a Linux
  // build.
  EXPECT_EQ(kBuildArch, "amd64");
#endif
}

}  // namespace
}  // namespace qv::updater
