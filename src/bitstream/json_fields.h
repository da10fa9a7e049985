#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

// Typed reading of the JSON files and request bodies of the bitstream store. A missing key or a
// null leaves the field unchanged; a value of another type is an error that names the key.
namespace qv::bitstream {

// Parses JSON text; the error reads like "parse error at line 1, column 2: ...".
Result<nlohmann::json> parseJSON(std::string_view text);
// Parses JSON text that must hold an object (or null, taken as an empty object).
Result<nlohmann::json> parseJSONObject(std::string_view text);

Status readString(const nlohmann::json& obj, std::string_view key, std::string& out);
Status readInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
Status readFloat(const nlohmann::json& obj, std::string_view key, double& out);
Status readBool(const nlohmann::json& obj, std::string_view key, bool& out);
// A nested object; a missing key or null gives an empty object.
Result<nlohmann::json> readObject(const nlohmann::json& obj, std::string_view key);

}  // namespace qv::bitstream
