#pragma once

#include <string>

#include "core/error.h"
#include "http/request.h"

namespace qv::devices {

// The board named in a check or reboot request.
struct DeviceTarget {
  std::string host;
  std::string user;
};

// Decodes {"host": ..., "user": ...}; absent or null fields read as empty, other types and
// malformed JSON are errors, and so is an empty host or user ("Host and User are required").
Result<DeviceTarget> readDeviceTarget(http::Request& req);

}  // namespace qv::devices
