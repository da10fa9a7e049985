/*
 * Frames text as server-sent events, and a mutex lets only one thread write to the response at a
 * time.
 */
#include "http/event_stream.h"

#include <string>

#include "http/reply.h"

namespace qv::http {

bool EventWriter::writeLine(std::string_view text) {
  std::string event;
  event.reserve(text.size() + 8);
  event.append("data: ").append(text).append("\n\n");
  std::lock_guard lock(mu_);
  if (!w_.write(event)) return false;
  // A response that cannot flush counts as written once the write itself succeeds.
  return w_.canFlush() ? w_.flush() : true;
}

bool startEventStream(ResponseWriter& w) {
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  if (!w.canFlush()) {
    writeError(w, 500, "Streaming unsupported");
    return false;
  }
  w.writeHeader(200);
  return true;
}

}  // namespace qv::http
