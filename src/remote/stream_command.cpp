/*
 * Forwards each line a command writes to standard output or standard error as one server-sent
 * event, without marking which stream the line came from.
 */
#include "remote/stream_command.h"

namespace qv::remote {

Status streamCommand(http::EventWriter& events, const Command& cmd) {
  return streamLines(
      cmd, [&](std::string_view line, OutputStream) { http::writeSSELine(events, line); });
}

}  // namespace qv::remote
