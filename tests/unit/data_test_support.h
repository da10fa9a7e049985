#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::data::testing {

// A temporary data directory that getDataDir() (and so the bitstreams directory) points to
// for the duration of a test.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-data-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    dataDir = root + "/data";
    std::filesystem::create_directories(dataDir);
    ::setenv("QUELVANE_DATA_DIR", dataDir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUELVANE_DATA_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A bitstream configuration in the bitstreams directory (below the data directory here).
  void writeConfig(const std::string& artifact, const std::string& json) {
    writeFile(dataDir + "/bitstreams/" + artifact + ".json", json);
  }

  std::string root;
  std::string dataDir;
};

}  // namespace qv::data::testing
