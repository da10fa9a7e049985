/*
 * Splits a dial address into host and port, with brackets removed from the host and the port kept
 * as written. Every refusal carries kInvalidInput and names the address.
 */
#include "remote/host_port.h"

#include <fmt/format.h>

namespace qv::remote {

Result<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("address {}: {}", address, why), kInvalidInput);
  };
  // The last colon is taken as the separator, so the port itself never contains ':'.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  HostPort out;
  std::size_t j = 0, k = 0;
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == address.size()) return bad("missing port in address");
    // The ']' must be followed directly by the last colon. In "[a]:b:22" it is followed by an
    // earlier colon, so that text has too many colons.
    if (close + 1 != colon) {
      return bad(address[close + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    out.host = std::string(address.substr(1, close - 1));
    j = 1;
    k = close + 1;
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  // j skips the one allowed '[' and k starts past the one allowed ']', so any other bracket
  // anywhere in the address is refused.
  if (address.substr(j).find('[') != std::string_view::npos) {
    return bad("unexpected '[' in address");
  }
  if (address.substr(k).find(']') != std::string_view::npos) {
    return bad("unexpected ']' in address");
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

}  // namespace qv::remote
