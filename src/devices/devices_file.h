#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/request.h"
#include "http/response.h"

// devices.json: the operator's list of boards. The front end owns its content; the monitor adds
// each board's last probe result to its entry.
namespace qv::devices {

// Every read and write of devices.json by the device endpoints and the monitor happens under
// this lock.
std::mutex& devicesFileMu();

// Where devices.json is (an existing one first).
std::string devicesFilePath();

// The file's bytes; a missing file gives an error of kind kNotFound. Caller holds the lock.
Result<std::string> readDevicesFile();
// Two-space indented JSON, written with mode 0644 so that no reader ever sees half a file.
// Caller holds the lock.
Status writeDevicesFile(const nlohmann::json& devices);

// A JSON array of objects; anything else is an error with a readable text. A bare null counts
// as an empty list, as it reads back.
Result<nlohmann::json> decodeDeviceList(std::string_view text);

// /api/devices: GET the file as it is, POST a replacement list.
void devicesHandler(http::Request& req, http::ResponseWriter& w);

// Longest body accepted by the device endpoints.
inline constexpr std::size_t kMaxDevicesBodyBytes = 8 << 20;

// The text of a JSON parse error without the library's "[json.exception...]" tag.
std::string jsonErrorText(const std::exception& e);

}  // namespace qv::devices
