#include <gtest/gtest.h>

#include <cstdio>

#include "board_sim.h"

// The namespace is entered before gtest (or anything else) starts a thread: a process with
// several threads cannot get a mount namespace of its own.
int main(int argc, char** argv) {
  std::string why;
  if (!qv::testing::BoardSim::enterClientNamespace(&why)) {
    std::fprintf(stderr, "board simulator unavailable, simulator tests skip: %s\n", why.c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
