#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_archives.h"
#include "test_http_server.h"

namespace qv::testing {

// Everything below a directory: relative path -> "dir", "-> link text" or the file's content
// followed by its permission bits.
std::map<std::string, std::string> snapshot(const std::string& root);

// An update server on a real socket and a scratch world for one test: TMPDIR (where downloads
// and staging go), HOME, and a fake `systemctl` first on PATH that records its arguments.
class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves the archive under `name` and a latest.json that lists it for this build with the
  // given checksum (the archive's own when `checksum` is absent).
  void publish(const std::string& name, const std::string& bytes,
               std::optional<std::string> checksum = std::nullopt,
               const std::string& version = "0.20.0");
  // What is left in TMPDIR (downloads and staging directories that were not removed).
  std::vector<std::string> tempLeftovers() const;
  std::string systemctlCalls() const;

  std::string root, tmp, home, install;
  std::unique_ptr<TestHttpServer> server;

 private:
  std::map<std::string, std::optional<std::string>> savedEnv_;
  mode_t savedUmask_ = 0;
};

// A release with the given top-level prefix ("" or "quelvane-webui/").
std::vector<ArchiveEntry> releaseEntries(const std::string& prefix, const std::string& version);

}  // namespace qv::testing
