/*
 * Checks the device discovery handler, which runs a neighbour-table command and turns the matching
 * entries into JSON objects with ip, mac and a derived hostname. The handler factory takes the
 * command as a parameter, so the tests substitute cat of a fixture file or small shell commands
 * for the real arp, and feed each handler a GET or POST.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devices/discovery.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::devices {
namespace {

// QV_SOURCE_DIR comes from the build, so the fixture path does not depend on the working
// directory.
const std::string kFixture = std::string(QV_SOURCE_DIR) + "/tests/unit/fixtures/arp-a.txt";

// Builds a fresh handler around the given command for each call, so no state carries over between
// cases.
http::ResponseRecorder discover(remote::Command arp, const std::string& method = "GET") {
  http::Handler handler = makeDiscoverDevicesHandler(std::move(arp));
  http::Request req = http::makeRequest(method, "/api/devices/discover");
  http::ResponseRecorder rec;
  handler(req, rec);
  return rec;
}

TEST(DeviceDiscovery, NeighbourTableFixture) {
  // cat prints the fixture exactly as arp -a would print it.
  auto rec = discover(remote::makeCommand("cat", {kFixture}));
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
  // Short groups padded, letter case kept, five- and seven-group addresses, the dash-separated
  // form, incomplete entries and IPv6 neighbours skipped, duplicates kept, in output order.
  EXPECT_EQ(rec.body,
            R"([{"ip":"192.168.1.23","mac":"00:26:32:f0:0a:05","hostname":"rp-f00a05.local"},)"
            R"({"ip":"192.168.1.40","mac":"00:26:32:F0:12:34","hostname":"rp-F01234.local"},)"
            R"({"ip":"192.168.1.40","mac":"00:26:32:F0:12:34","hostname":"rp-F01234.local"},)"
            R"({"ip":"10.0.0.9","mac":"00:26:32:01:02:03","hostname":"rp-010203.local"},)"
            R"({"ip":"10.0.0.10","mac":"00:26:32:ab:cd:ef","hostname":"rp-abcdef.local"}])"
            "\n");
}

// A missing program, a non-zero exit (even after valid output), no matching boards and empty
// output all give 200 with an empty list, never an error status.
TEST(DeviceDiscovery, NothingFoundOrNoTableGivesAnEmptyList) {
  struct Case {
    const char* what;
    remote::Command arp;
  } cases[] = {
      {"program missing", remote::makeCommand("/nonexistent/arp", {"-a"})},
      {"program fails after printing a board",
       remote::makeCommand("sh",
                           {"-c", "echo '? (10.0.0.2) at 00:26:32:00:00:02 [ether]'; exit 1"})},
      {"no boards", remote::makeCommand("echo", {"? (10.0.0.1) at 3c:84:6a:12:34:56 [ether]"})},
      {"empty output", remote::makeCommand("true")},
  };
  for (auto& c : cases) {
    auto rec = discover(c.arp);
    EXPECT_EQ(rec.code, 200) << c.what;
    // The empty list ends with a newline, like the non-empty reply in the fixture test.
    EXPECT_EQ(rec.body, "[]\n") << c.what;
  }
}

// Discovery answers only GET; other methods get 405.
TEST(DeviceDiscovery, OnlyGet) {
  auto rec = discover(remote::makeCommand("cat", {kFixture}), "POST");
  EXPECT_EQ(rec.code, 405);
  EXPECT_EQ(rec.body, "Method Not Allowed\n");
}

}  // namespace
}  // namespace qv::devices
