#pragma once

#include <string>

namespace qv {

// The local bitstreams directory, looked up again on every call: redpitaya/bitstreams or
// ../redpitaya/bitstreams (relative to the working directory) when one exists as a directory,
// else "bitstreams" inside the data directory, created when missing.
std::string getBitstreamsDir();

}  // namespace qv
