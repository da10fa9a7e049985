/*
 * Keeps a process-wide map from a "user|host" key to the unit name last started there, guarded by
 * one mutex inside a function-local static that is built on first use. Set overwrites any entry,
 * clear removes an entry only if it still holds the given unit, and get returns a copy taken under
 * the lock.
 */
#include "board/active_units.h"

#include <map>
#include <mutex>

namespace qv {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> units;
};

Registry& registry() {
  static Registry r;
  return r;
}

// ("pi", "board1") gives "pi|board1". The separator may itself appear in user or host, so ("a|b",
// "c") and ("a", "b|c") share the key "a|b|c".
std::string key(std::string_view user, std::string_view host) {
  std::string k(user);
  k += '|';
  k += host;
  return k;
}

}  // namespace

void setActiveDeviceUnit(std::string_view user, std::string_view host, std::string_view unit) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.units[key(user, host)] = std::string(unit);
}

void clearActiveDeviceUnit(std::string_view user, std::string_view host, std::string_view unit) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.units.find(key(user, host));
  // A late clear for an older unit keeps a newer one, e.g. set A, set B, clear A leaves B.
  if (it != r.units.end() && it->second == unit) r.units.erase(it);
}

std::optional<std::string> getActiveDeviceUnit(std::string_view user, std::string_view host) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.units.find(key(user, host));
  if (it == r.units.end()) return std::nullopt;
  // The value is copied while the lock is held, so the caller never keeps a reference into the
  // map.
  return it->second;
}

}  // namespace qv
