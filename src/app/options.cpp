/*
 * Parses the command line as flags with one or two leading dashes. It stops at the first argument
 * that is not a flag, or at "--". -bind takes its value after "=" or from the next argument.
 * -set-password is a boolean that is true when given bare. Help and every mistake return an exit
 * result carrying the text to print. When a flag is repeated, the last value wins.
 */
#include "app/options.h"

#include <fmt/format.h>

#include <optional>

#include "core/go_format.h"

namespace qv::app {
namespace {

std::string usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -bind string\n"
      "    \tlisten address (default: 127.0.0.1; use 0.0.0.0 for LAN access)\n"
      "  -set-password\n"
      "    \tset the Web UI password and exit\n",
      program);
}

OptionsResult mistake(const std::string& program, const std::string& message) {
  OptionsResult r;
  r.exit = true;
  r.status = 2;
  r.output = message + "\n" + usage(program);
  return r;
}

}  // namespace

OptionsResult parseOptions(const std::string& program, const std::vector<std::string>& args) {
  OptionsResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing; for example, {"serve",
    // "-bind", "x"} sets nothing.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    // Strips one or two dashes; "---x" leaves "-x", which is rejected below.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Checked after the strip because "--" would otherwise reach the bad-syntax test with an empty
    // name.
    if (arg == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return mistake(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      result.exit = true;
      result.status = 0;
      result.output = usage(program);
      return result;
    }
    if (name == "bind") {
      if (!value) {
        if (i + 1 >= args.size()) return mistake(program, "flag needs an argument: -bind");
        // The next argument is taken even if it starts with a dash, so "-bind -h" binds to "-h".
        value = args[++i];
      }
      result.options.bind = *value;
    } else if (name == "set-password") {
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "TRUE" ||
          *value == "True" || *value == "T") {
        result.options.setPassword = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "FALSE" ||
                 *value == "False" || *value == "F") {
        result.options.setPassword = false;
      } else {
        return mistake(
            program,
            fmt::format("invalid boolean value {} for -set-password: parse error", quote(*value)));
      }
    } else {
      // Any other name is an error; for example, "-port" fails with status 2.
      return mistake(program, "flag provided but not defined: -" + name);
    }
  }
  return result;
}

}  // namespace qv::app
