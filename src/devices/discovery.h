#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"
#include "remote/process.h"

// Boards that the local neighbour (ARP) table knows, recognised by their hardware address
// prefix 00:26:32.
namespace qv::devices {

struct DiscoveredDevice {
  std::string ip;
  std::string mac;       // six groups, each at least two characters
  std::string hostname;  // "rp-" + the last three groups + ".local"
};

// Reads the output of `arp -a` (the BSD/net-tools form "name (ip) at mac ...") in order;
// duplicates are kept.
std::vector<DiscoveredDevice> parseArpOutput(std::string_view output);

// /api/devices/discover over the output of the given command; a command that cannot be run or
// fails gives an empty list.
http::Handler makeDiscoverDevicesHandler(remote::Command arp);
// The same over the local `arp -a`.
void discoverDevicesHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::devices
