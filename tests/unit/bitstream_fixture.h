/*
 * A gtest fixture that gives each test a fresh temporary tree. work/ becomes the working directory
 * and data/ is exported as QUELVANE_DATA_DIR. Afterwards the old working directory is restored and
 * the tree deleted. Helpers read, write and test files under the relative bitstreams path, and
 * kRegistry is a shared registry document for tests to write out.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// A scratch working directory holding redpitaya/bitstreams, made the process's working
// directory for the test (the bitstreams directory is looked up relative to it).
class BitstreamDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    // The process id plus a per-process counter keeps trees apart across concurrent test processes
    // and across tests in one run. remove_all clears leftovers from an earlier run with the same
    // pid.
    root_ = std::filesystem::temp_directory_path() /
            ("qv-bs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "work/redpitaya/bitstreams");
    std::filesystem::create_directories(root_ / "data");
    ::setenv("QUELVANE_DATA_DIR", (root_ / "data").c_str(), 1);
    // From here on, relative paths, including dir(), resolve inside this test's tree.
    std::filesystem::current_path(root_ / "work");
  }
  void TearDown() override {
    // The working directory is restored before removal so the process is not left inside a deleted
    // directory.
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(root_);
  }

  std::string dir() const { return "redpitaya/bitstreams"; }
  // Binary mode stores bytes unchanged; the temporary stream flushes and closes at the end of the
  // statement, before any later read.
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(dir() + "/" + name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(dir() + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir() + "/" + name); }

  // Profiles in file order; the "artifact" values in the file are deliberately wrong.
  static constexpr const char* kRegistry = R"({
  "schema_version": 2,
  "sources": {"125-14": {"sum": {"file": "top_sum.v", "top": "top"}}},
  "profiles": [
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 1, "data_bits": 14, "artifact": "x"},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 2},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 4},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 64, "data_bits": 14,
     "data_width_bytes": 4, "data_mask": "0x3fff", "sampling_freq_hz": 125000000, "adc_bits": 14,
     "voltage_scale_v": 1.0, "output_file_count": 2, "data_points": 16384,
     "data_start_after_trigger": 8, "define": {"CYCLES": 64}, "artifact": "foo"},
    {"device_type": "125-14", "fpga_type": "raw", "cycle_count": 7},
    {"device_type": "125-14", "fpga_type": "raw", "cycle_count": 0},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 16, "data_bits": 1},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 16, "data_bits": 2},
    {"device_type": "250-12", "fpga_type": "raw", "cycle_count": 0}
  ]
})";

  // Working directory at SetUp, restored in TearDown.
  std::filesystem::path oldCwd_;
  // Root of this test's scratch tree, removed in TearDown.
  std::filesystem::path root_;
  // Shared by all fixture instances and advanced once per SetUp.
  static inline int counter_ = 0;
};
