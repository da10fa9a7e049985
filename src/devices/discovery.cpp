/*
 * Turns the output of arp -a into board entries and serves them as a JSON list. The handler runs a
 * copy of the stored command bound to the request's context. Any failure of the command yields an
 * empty list with status 200.
 */
#include "devices/discovery.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "core/text.h"
#include "http/reply.h"

namespace qv::devices {
namespace {

const std::regex& arpLinePattern() {
  // Group 1 is the dotted IP inside parentheses; group 2 is the colon-separated hardware address
  // after "at".
  static const std::regex pattern(R"(\(([0-9.]+)\)\s+at\s+([0-9a-fA-F:]+))");
  return pattern;
}

}  // namespace

std::vector<DiscoveredDevice> parseArpOutput(std::string_view output) {
  std::vector<DiscoveredDevice> found;
  for (const std::string& line : splitString(output, '\n')) {
    // "0:26:32" covers the prefix printed without leading zeros too.
    if (line.find("0:26:32") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(line, m, arpLinePattern())) continue;
    // Only addresses with exactly six groups count. Each one-character group gets a leading zero
    // in place, so 0:26:32:a:1b:c becomes 00:26:32:0a:1b:0c and the hostname rp-0a1b0c.local.
    std::vector<std::string> groups = splitString(m[2].str(), ':');
    if (groups.size() != 6) continue;
    std::string mac;
    for (auto& g : groups) {
      if (g.size() == 1) g.insert(g.begin(), '0');
      if (!mac.empty()) mac += ':';
      mac += g;
    }
    found.push_back({m[1].str(), mac, "rp-" + groups[3] + groups[4] + groups[5] + ".local"});
  }
  return found;
}

http::Handler makeDiscoverDevicesHandler(remote::Command arp) {
  return [arp = std::move(arp)](http::Request& req, http::ResponseWriter& w) {
    if (req.method != "GET") {
      http::methodNotAllowed(w);
      return;
    }
    // Copied per request, so the shared command stays unchanged while each run gets this request's
    // context.
    remote::Command cmd = arp;
    cmd.context = req.context;
    remote::CapturedOutput run = remote::captureOutput(cmd);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // A failed run answers an empty array, not an error status.
    if (run.status) {
      for (const auto& d : parseArpOutput(run.out)) {
        list.push_back({{"ip", d.ip}, {"mac", d.mac}, {"hostname", d.hostname}});
      }
    }
    http::writeJSON(w, 200, list);
  };
}

void discoverDevicesHandler(http::Request& req, http::ResponseWriter& w) {
  // Built on first use and shared by every later request.
  static const http::Handler handler =
      makeDiscoverDevicesHandler(remote::makeCommand("arp", {"-a"}));
  handler(req, w);
}

}  // namespace qv::devices
