#pragma once

#include <string_view>

#include "board/observe_spec.h"
#include "core/context.h"
#include "core/error.h"
#include "http/event_stream.h"

namespace qv {

// Starts the observation unit and streams its remote log to the browser, one event per line,
// until the unit ends, the browser goes away (ctx ends) or the connection breaks. The stream never
// stops the unit; when the browser leaves, the unit keeps running and a background monitor
// clears the registry entry once it ends.
Status streamSystemdObservation(const ContextPtr& ctx, http::EventWriter& events,
                                std::string_view user, std::string_view host,
                                const observeSpec& spec);

}  // namespace qv
