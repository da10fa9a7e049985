#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string_view>

#include "http/response.h"

namespace qv::http {

// Progress lines to the browser as server-sent events: each line is one "data: <text>\n\n"
// event, flushed at once. Writes from several threads reach the response whole, one at a time.
class EventWriter {
 public:
  explicit EventWriter(ResponseWriter& w) : w_(w) {}
  // Writes one event; a browser that went away is ignored (false is returned).
  bool writeLine(std::string_view text);

 private:
  ResponseWriter& w_;
  std::mutex mu_;
};

// Sets the event-stream headers and opens the stream. When the response cannot be flushed,
// answers 500 "Streaming unsupported" and returns false.
bool startEventStream(ResponseWriter& w);

inline void writeSSELine(EventWriter& events, std::string_view line) { events.writeLine(line); }

// Formats the text ({} placeholders) and writes it as one event.
template <typename... Args>
void streamLog(EventWriter& events, fmt::format_string<Args...> format, Args&&... args) {
  events.writeLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qv::http
