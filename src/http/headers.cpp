/*
 * Stores header fields as one vector of name/value pairs in insertion order and searches it
 * linearly. Every lookup and removal matches names through equalFold, so a name keeps its stored
 * spelling but that spelling never affects matching.
 */
#include "http/headers.h"

#include <algorithm>

namespace qv::http {

// Folds only ASCII A to Z; other bytes, UTF-8 included, must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Headers::get(std::string_view name) const { return find(name).value_or(""); }

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const { return find(name).has_value(); }

// Removing first leaves exactly one field of this name, placed at the end of the order.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return equalFold(field.first, name); });
}

}  // namespace qv::http
