/*
 * Reads a check or reboot request body, capped at 1 MiB, as JSON and takes the host and user text
 * fields from it, turning each problem into a readable error.
 */
#include "devices/device_target.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "devices/devices_file.h"

namespace qv::devices {
namespace {

constexpr std::size_t kMaxTargetBodyBytes = 1 << 20;

// Leaves out unchanged for a missing or null key, so the field keeps its empty default. E.g.
// {"host": 5} gives "\"host\" must be text, not number".
Status readText(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string())
    return fail(fmt::format("\"{}\" must be text, not {}", key, it->type_name()));
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<DeviceTarget> readDeviceTarget(http::Request& req) {
  auto body = http::readBody(req, kMaxTargetBodyBytes);
  if (!body) return fail(body.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return fail(jsonErrorText(e));
  }
  DeviceTarget target;
  // A body of literal null skips the field reads and fails later as a missing host and user.
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return fail(fmt::format("expected a JSON object, not {}", doc.type_name()));
    }
    if (auto ok = readText(doc, "host", target.host); !ok) return fail(ok.error());
    if (auto ok = readText(doc, "user", target.user); !ok) return fail(ok.error());
  }
  if (target.host.empty() || target.user.empty()) return fail("Host and User are required");
  return target;
}

}  // namespace qv::devices
