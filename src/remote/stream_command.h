#pragma once

#include "core/error.h"
#include "http/event_stream.h"
#include "remote/process.h"

namespace qv::remote {

// Runs the prepared command and sends every line of its standard output and standard error, as
// read, as one event each; returns the process's result after the last line. A browser that
// went away only makes the writes fail: the output is still drained to its end, and the process
// ends early only through the context bound to the command (bind the request's context to have
// it killed when the browser leaves). Start failures return before anything is written.
Status streamCommand(http::EventWriter& events, const Command& cmd);

}  // namespace qv::remote
