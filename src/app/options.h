#pragma once

#include <string>
#include <vector>

namespace qv::app {

struct Options {
  std::string bind;
  bool setPassword = false;
};

// Outcome of reading the command line: the options, or the text to print and the exit status
// (0 for -h/--help on standard output, 2 for a mistake on standard error).
struct OptionsResult {
  Options options;
  bool exit = false;
  int status = 0;
  std::string output;
};

// One or two leading dashes; the bind value follows as the next argument or after "=".
OptionsResult parseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace qv::app
