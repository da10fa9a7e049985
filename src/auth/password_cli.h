#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::auth {

// --set-password: reads a new password from standard input, stores its hash (and the bind
// address) in config.json, keeping everything else the file holds. The server is not started.
Status setPasswordCLI(const std::string& bind);

// Prints the prompt on standard error and reads one line from standard input, with the
// terminal's echo switched off through `stty` when the input is a terminal.
Result<std::string> readPasswordFromTerminal(std::string_view prompt);

}  // namespace qv::auth
