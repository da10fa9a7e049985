#include "devices/version_compare.h"

#include <gtest/gtest.h>

namespace qv::devices {
namespace {

TEST(CompareVersions, OrdersDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.19.4", "0.20.0", -1},
      {"v0.19.4", "0.19.4", 0},
      {"1.2", "1.2.0", 0},
      {"v0.19.10", "0.19.9", 1},
      {"0.19.4-3-gabc", "v0.19.4", -1},  // the last piece is not a number: 0
      {"v0.19.4", "0.19.4-rc1", 1},
      {"unknown", "0.0.1", -1},  // "unknown" reads as 0
      {"unknown", "0", 0},
      {"", "", 0},
      {"vv1", "0", 0},  // only one "v" is dropped
      {"1.-2", "1.0", -1},
      {"1.+2", "1.2", 0},
      {"1.99999999999999999999", "1.0", 0},  // beyond 64 bits: not a plain integer
      {"1.2.3.4", "1.2.3", 1},
      {"2", "10", -1},
      {"1..2", "1.0.2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace qv::devices
