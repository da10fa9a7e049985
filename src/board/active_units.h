#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which observation unit this process last started on which board (user and host), so that a
// stop request without a unit name knows what to stop. Not persisted; safe from any thread.
namespace qv {

void setActiveDeviceUnit(std::string_view user, std::string_view host, std::string_view unit);
// Removes the entry only while it holds exactly this unit.
void clearActiveDeviceUnit(std::string_view user, std::string_view host, std::string_view unit);
std::optional<std::string> getActiveDeviceUnit(std::string_view user, std::string_view host);

}  // namespace qv
