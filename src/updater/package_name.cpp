/*
 * Chooses the archive and its checksum for one platform from a decoded latest.json.
 */
#include "updater/package_name.h"

#include <fmt/format.h>

#include <array>

namespace qv::updater {

Result<PackageChoice> ResolvePackageName(const LatestInfo& info, std::string_view os,
                                         std::string_view arch) {
  if (info.Packages.empty()) return fail("no packages found in latest.json");
  // Example: os "linux", arch "amd64" tries "linux_amd64", "linux-amd64", "amd64", then "linux".
  std::array<std::string, 4> keys{fmt::format("{}_{}", os, arch), fmt::format("{}-{}", os, arch),
                                  std::string(arch), std::string(os)};
  PackageChoice choice;
  for (const auto& key : keys) {
    auto it = info.Packages.find(key);
    if (it != info.Packages.end() && !it->second.empty()) {
      choice.name = it->second;
      break;
    }
  }
  if (choice.name.empty()) {
    return fail(fmt::format("no package found for {}/{} in latest.json", os, arch));
  }
  // A checksum listed under the archive name wins even when empty. Only when that name is absent
  // are the platform keys searched, skipping empty values. If none matches, the checksum stays
  // empty without failing.
  if (auto it = info.Checksums.find(choice.name); it != info.Checksums.end()) {
    choice.checksum = it->second;
    return choice;
  }
  for (const auto& key : keys) {
    auto it = info.Checksums.find(key);
    if (it != info.Checksums.end() && !it->second.empty()) {
      choice.checksum = it->second;
      break;
    }
  }
  return choice;
}

}  // namespace qv::updater
