/*
 * Holds the shared lock, the path and the read and write helpers for devices.json, and serves
 * /api/devices on top of them. GET and POST each take devicesFileMu only around the file access
 * itself, so reading the body, validating it and writing the reply all happen unlocked. POST
 * writes through writeFileAtomic only after decodeDeviceList has accepted the list.
 */
#include "devices/devices_file.h"

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/fs_util.h"
#include "core/paths.h"
#include "http/reply.h"

namespace qv::devices {

std::mutex& devicesFileMu() {
  // Never destroyed: the monitor thread may still hold it while the process exits.
  static auto* mu = new std::mutex;
  return *mu;
}

std::string devicesFilePath() { return getConfigFilePath("devices.json"); }

Result<std::string> readDevicesFile() { return readFile(devicesFilePath()); }

Status writeDevicesFile(const nlohmann::json& devices) {
  std::string text;
  try {
    // dump can throw, e.g. on strings that are not valid UTF-8; the exception becomes an error
    // instead of escaping.
    text = devices.dump(2);
  } catch (const std::exception& e) {
    return fail(jsonErrorText(e));
  }
  return writeFileAtomic(devicesFilePath(), text, 0644);
}

// Cuts everything up to and including "] ", so "[json.exception.parse_error.101] parse error ..."
// becomes "parse error ...". Text without the tag, or without "] ", is returned whole.
std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  return std::string(text);
}

Result<nlohmann::json> decodeDeviceList(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(jsonErrorText(e));
  }
  if (doc.is_null()) return nlohmann::json::array();
  if (!doc.is_array()) {
    return fail(
        fmt::format("the device list must be a JSON array of objects, not {}", doc.type_name()));
  }
  // Each element is checked so that the error names the first non-object by index, e.g. [{}, 3]
  // reports device 1 as a number.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_object()) {
      return fail(fmt::format("device {} must be a JSON object, not {}", i, doc[i].type_name()));
    }
  }
  return doc;
}

namespace {

void getDevices(http::ResponseWriter& w) {
  Result<std::string> content;
  {
    std::lock_guard lock(devicesFileMu());
    content = readDevicesFile();
  }
  // A missing file is not an error; it answers "[]", as an empty file does.
  if (!content && !content.error().is(kNotFound)) {
    http::writeError(w, 500, content.error().message());
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(content && !content->empty() ? *content : std::string("[]"));
}

void postDevices(http::Request& req, http::ResponseWriter& w) {
  auto body = http::readBody(req, kMaxDevicesBodyBytes);
  if (!body) {
    http::writeError(w, 400, body.error().message());
    return;
  }
  auto devices = decodeDeviceList(*body);
  if (!devices) {
    http::writeError(w, 400, devices.error().message());
    return;
  }
  Status written;
  {
    std::lock_guard lock(devicesFileMu());
    written = writeDevicesFile(*devices);
  }
  if (!written) {
    http::writeError(w, 500, written.error().message());
    return;
  }
  // Success answers 200 with no body.
  w.writeHeader(200);
}

}  // namespace

void devicesHandler(http::Request& req, http::ResponseWriter& w) {
  if (req.method == "GET") {
    getDevices(w);
  } else if (req.method == "POST") {
    postDevices(req, w);
  } else {
    http::methodNotAllowed(w);
  }
}

}  // namespace qv::devices
