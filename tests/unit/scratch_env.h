#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// A scratch working directory with its own configuration home and data directory; the working
// directory and the environment are restored afterwards.
class ScratchEnv {
 public:
  ScratchEnv() {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() /
            ("qv-scratch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    setVar("XDG_CONFIG_HOME", (root_ / "config").string());
    setVar("QUELVANE_DATA_DIR", (root_ / "data").string());
  }
  ~ScratchEnv() {
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(root_);
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScratchEnv(const ScratchEnv&) = delete;
  ScratchEnv& operator=(const ScratchEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path configDir() const { return root_ / "config" / "quelvane-webui"; }
  std::filesystem::path workDir() const { return root_ / "work"; }

  // Writes a file below the root (parents created).
  void write(const std::filesystem::path& relative, const std::string& text) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  void setVar(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path root_, oldCwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};
