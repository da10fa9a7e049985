/*
 * Parses the JSON body of a batch request into a list of session names, accepting null or a
 * missing key as an empty list.
 */
#include "data/batch_request.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace qv::data {

Result<std::vector<std::string>> parseBatchRequest(std::string_view body) {
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(body)};
    in >> doc;  // reads one value; anything after it is left unread
  } catch (const nlohmann::json::exception& e) {
    // Parse errors carry the JSON library's message text.
    return fail(e.what());
  }
  std::vector<std::string> names;
  // A body that is the literal null gives no names.
  if (doc.is_null()) return names;
  if (!doc.is_object()) return fail("request body is not an object");
  auto it = doc.find("sessions");
  if (it == doc.end() || it->is_null()) return names;
  if (!it->is_array()) return fail("\"sessions\" is not an array");
  for (const auto& item : *it) {
    // One item that is not text fails the whole request, and any names already collected are
    // dropped.
    if (!item.is_string()) return fail("\"sessions\" holds a value that is not a text");
    names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace qv::data
