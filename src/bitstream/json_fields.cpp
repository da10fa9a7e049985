/*
 * Wraps nlohmann::json parsing and typed field reads so decoders get Result and Status values
 * instead of exceptions. Each read helper looks its key up through findValue, checks the type and
 * writes its out parameter only on success, so callers can preset defaults.
 */
#include "bitstream/json_fields.h"

#include <fmt/format.h>

namespace qv::bitstream {
namespace {

// Absent and null are treated alike, so both leave the caller's default untouched.
const nlohmann::json* findValue(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Example: a string under "cycle_count" gives "cannot use string value as "cycle_count" of type
// integer".
std::unexpected<Error> wrongType(const nlohmann::json& value, std::string_view key,
                                 std::string_view want) {
  return fail(
      fmt::format("cannot use {} value as \"{}\" of type {}", value.type_name(), key, want));
}

}  // namespace

Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the useful part.
    std::string_view what = e.what();
    // The tag is stripped only when the text starts with '[' and contains "] "; otherwise the
    // whole text is kept.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }
}

Result<nlohmann::json> parseJSONObject(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return doc;
  // A literal null document becomes an empty object, so decoding it yields all defaults.
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object())
    return fail(fmt::format("cannot use {} value as an object", doc->type_name()));
  return doc;
}

Status readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* v = findValue(obj, key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Status readInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  const auto* v = findValue(obj, key);
  if (!v) return {};
  // Parsed non-negative integers are stored as unsigned, so they are range-checked first;
  // 9223372036854775808 is rejected here instead of wrapping negative.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(fmt::format("value of \"{}\" is out of range", key));
    }
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  // Floating values such as 1.5 fail here because they are not integers.
  if (!v->is_number_integer()) return wrongType(*v, key, "integer");
  out = v->get<std::int64_t>();
  return {};
}

Status readFloat(const nlohmann::json& obj, std::string_view key, double& out) {
  const auto* v = findValue(obj, key);
  if (!v) return {};
  // Integers are accepted too and converted to double.
  if (!v->is_number()) return wrongType(*v, key, "number");
  out = v->get<double>();
  return {};
}

Status readBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* v = findValue(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return wrongType(*v, key, "boolean");
  out = v->get<bool>();
  return {};
}

Result<nlohmann::json> readObject(const nlohmann::json& obj, std::string_view key) {
  const auto* v = findValue(obj, key);
  // An empty object lets nested reads run and keep their defaults.
  if (!v) return nlohmann::json::object();
  if (!v->is_object()) return wrongType(*v, key, "object");
  return *v;
}

}  // namespace qv::bitstream
