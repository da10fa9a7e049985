/*
 * Exercises the HTTP handlers for the saved device list and for checking and rebooting a board,
 * calling each handler directly with a response recorder instead of going through a server. The
 * fixture gives every test its own scratch root, moves the working directory into it and points
 * XDG_CONFIG_HOME at it, so devices.json is written below root/config and any file a handler might
 * create in the working directory can be detected. TearDown restores the directory and the
 * variable before deleting the root. The list tests read the file back to prove what was stored,
 * and the ssh tests aim at port 1 on loopback so that ssh fails at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "devices/check.h"
#include "devices/devices_file.h"
#include "devices/reboot.h"
#include "devices/version_status.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::devices {
namespace {
namespace fs = std::filesystem;

// A private configuration home, so that devices.json lands in a scratch directory.
class DevicesAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests from sharing a
    // directory.
    root = fs::temp_directory_path() /
           ("qv-devapi-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a crashed earlier run left under the same name, so each test starts without
    // a devices.json.
    fs::remove_all(root);
    fs::create_directories(root / "work");
    oldCwd = fs::current_path();
    // Any file the handlers create with a relative path lands in root/work; the injection test
    // checks for one there.
    fs::current_path(root / "work");
    // The optional tells "was unset" apart from "was set", so TearDown can restore either state
    // exactly.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedXDG = old;
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The location the handlers are expected to derive from XDG_CONFIG_HOME; the tests read and
    // stat this path directly.
    file = root / "config" / "quelvane-webui" / "devices.json";
  }
  void TearDown() override {
    // The working directory is restored before the root is removed, so the process is never left
    // inside a deleted directory.
    fs::current_path(oldCwd);
    if (savedXDG) {
      ::setenv("XDG_CONFIG_HOME", savedXDG->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root);
  }

  // Every handler is called with the /api/devices path; these tests vary only the method and body.
  // The recorder is returned by value, so each call gets a fresh one.
  static http::ResponseRecorder call(void (*handler)(http::Request&, http::ResponseWriter&),
                                     const std::string& method, const std::string& body = "") {
    http::Request req = http::makeRequest(method, "/api/devices", body);
    http::ResponseRecorder rec;
    handler(req, rec);
    return rec;
  }
  std::string fileText() const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root, oldCwd, file;
  std::optional<std::string> savedXDG;
};

TEST_F(DevicesAPITest, ListRoundTrip) {
  // With no file yet, GET answers with an empty JSON array rather than an error.
  auto missing = call(devicesHandler, "GET");
  EXPECT_EQ(missing.code, 200);
  EXPECT_EQ(missing.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, "[]");

  // An existing but empty file is also served as "[]".
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  EXPECT_EQ(call(devicesHandler, "GET").body, "[]");

  // The content is the front end's: unknown keys, nested values and big numbers stay as sent.
  auto saved =
      call(devicesHandler, "POST",
           R"([{"user":"root","host":"rp-1","config":{"dac":[1,2]},"n":12345678901234567890},{}])");
  // A successful save answers 200 with an empty body.
  EXPECT_EQ(saved.code, 200);
  EXPECT_EQ(saved.body, "");
  // The file is pretty-printed with two-space indentation and keys in sorted order, e.g. "config"
  // before "host" before "n" before "user". The number 12345678901234567890 is below 2^64, so it
  // is kept exactly rather than rounded.
  const std::string want =
      "[\n  {\n    \"config\": {\n      \"dac\": [\n        1,\n        2\n      ]\n    },\n"
      "    \"host\": \"rp-1\",\n    \"n\": 12345678901234567890,\n    \"user\": \"root\"\n  },\n"
      "  {}\n]";
  EXPECT_EQ(fileText(), want);
  // The saved file must come out with mode 0644, whatever was requested.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // GET serves back exactly the bytes that were saved.
  auto back = call(devicesHandler, "GET");
  EXPECT_EQ(back.code, 200);
  EXPECT_EQ(back.body, want);

  // A hand-edited file is served byte for byte.
  std::ofstream(file) << "[ {\"host\":\"x\"} ]  \n";
  EXPECT_EQ(call(devicesHandler, "GET").body, "[ {\"host\":\"x\"} ]  \n");

  // An empty array is saved as the three characters "[]", with no newline and no indentation.
  EXPECT_EQ(call(devicesHandler, "POST", "[]").code, 200);
  EXPECT_EQ(fileText(), "[]");
}

// Every refused body is checked against the same earlier file content, so a rejected POST never
// overwrites or truncates the stored list.
TEST_F(DevicesAPITest, BadListsAreRefusedAndLoseNothing) {
  ASSERT_EQ(call(devicesHandler, "POST", R"([{"host":"keep"}])").code, 200);
  const std::string before = fileText();
  struct Case {
    std::string body;
    std::string errorPart;
  } cases[] = {
      {R"({"host":"a"})", "must be a JSON array of objects, not object"},
      {R"([{"host":"a"}, 3])", "device 1 must be a JSON object, not number"},
      {R"([null])", "device 0 must be a JSON object, not null"},
      {R"([{"host":"a"})", "parse error"},
      {"", "parse error"},
      {R"([{}] [])", "parse error"},
  };
  for (const auto& c : cases) {
    auto rec = call(devicesHandler, "POST", c.body);
    EXPECT_EQ(rec.code, 400) << c.body;
    EXPECT_EQ(rec.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_NE(rec.body.find(c.errorPart), std::string::npos) << c.body << " -> " << rec.body;
    // The error text must not carry the JSON library's raw exception prefix.
    EXPECT_EQ(rec.body.find("[json.exception"), std::string::npos) << rec.body;
  }
  // A body one byte over kMaxDevicesBodyBytes is refused with a fixed message, whatever its
  // content.
  auto tooLarge = call(devicesHandler, "POST", std::string(kMaxDevicesBodyBytes + 1, ' '));
  EXPECT_EQ(tooLarge.code, 400);
  EXPECT_EQ(tooLarge.body, "http: request body too large\n");
  EXPECT_EQ(fileText(), before);

  // Methods other than GET and POST answer 405 and leave the file alone.
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    auto rec = call(devicesHandler, method);
    EXPECT_EQ(rec.code, 405) << method;
    EXPECT_EQ(rec.body, "Method Not Allowed\n");
  }
  EXPECT_EQ(fileText(), before);
}

TEST_F(DevicesAPITest, UnreadableOrUnwritableFileIsAServerError) {
  // A directory at the file's path makes both reading and writing fail, which the handler reports
  // as 500.
  fs::create_directories(file);  // a directory where the file should be
  auto get = call(devicesHandler, "GET");
  EXPECT_EQ(get.code, 500);
  // The GET error mentions the file name, so the cause is visible in the reply.
  EXPECT_NE(get.body.find("devices.json"), std::string::npos) << get.body;
  auto post = call(devicesHandler, "POST", "[]");
  EXPECT_EQ(post.code, 500);
  EXPECT_FALSE(post.body.empty());
}

// Check and reboot validate their JSON body before running ssh. The user and host rules reject a
// leading '-' and characters such as ';', so text like an ssh option or a shell command is refused
// with a 400 that quotes the rejected value.
TEST_F(DevicesAPITest, CheckAndRebootRefuseBadRequestsWithoutRunningAnything) {
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"host":"rp1"})", "Host and User are required\n"},
      {R"({"user":"root","host":""})", "Host and User are required\n"},
      {"null", "Host and User are required\n"},
      {R"({"host":"rp1","user":"-oProxyCommand=touch x"})",
       "invalid SSH user \"-oProxyCommand=touch x\": only letters, digits, '.', '_' and '-' are "
       "allowed (and the first character must not be '-')\n"},
      {R"({"host":"rp1;reboot","user":"root"})",
       "invalid SSH host \"rp1;reboot\": only letters, digits, '.', '_', '-' and an optional "
       "':port' are allowed (and the first character must not be '-')\n"},
      {R"({"host":"rp1","user":7})", "\"user\" must be text, not number\n"},
      {R"(["rp1","root"])", "expected a JSON object, not array\n"},
  };
  // Both handlers share the same validation and the same replies.
  for (auto handler : {checkDeviceHandler, rebootHandler}) {
    for (const auto& c : cases) {
      auto rec = call(handler, "POST", c.body);
      EXPECT_EQ(rec.code, 400) << c.body;
      EXPECT_EQ(rec.body, c.reply) << c.body;
    }
    auto garbled = call(handler, "POST", "{host");
    EXPECT_EQ(garbled.code, 400);
    EXPECT_NE(garbled.body.find("parse error"), std::string::npos) << garbled.body;
    auto get = call(handler, "GET");
    EXPECT_EQ(get.code, 405);
    EXPECT_EQ(get.body, "Method Not Allowed\n");
  }
  // The "touch x" in the bad user would have created root/work/x if any command had run.
  EXPECT_FALSE(fs::exists(root / "work" / "x"));
}

// A failed ssh connection counts as a finding about the board rather than a request error: the
// reply is 200 JSON with status offline and every remote field unknown.
TEST_F(DevicesAPITest, UnreachableBoardIsOfflineNotAnError) {
  // Nothing listens on port 1: ssh fails at once.
  auto rec = call(checkDeviceHandler, "POST", R"({"host":"127.0.0.1:1","user":"root"})");
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(rec.body);
  EXPECT_EQ(doc["status"], "offline");
  EXPECT_EQ(doc["tx_status"], "unknown");
  EXPECT_EQ(doc["observe_version"], "unknown");
  EXPECT_EQ(doc["observe_version_status"], "unknown");
  // The web UI's own version is reported even when the board cannot be reached.
  EXPECT_EQ(doc["webui_version"], currentObserveCompareVersion());
  std::string error = doc["error"];
  // The error joins ssh's exit status, 255 here, with ssh's own error output.
  EXPECT_TRUE(error.starts_with("exit status 255: ")) << error;
  EXPECT_NE(error.find("port 1: Connection refused"), std::string::npos) << error;
  // A check only reports its result; it never creates or updates devices.json.
  EXPECT_FALSE(fs::exists(file));  // the check never writes the list
}

// The reboot reply is 200 even though ssh failed, since the board may drop the connection while it
// reboots; the failure appears only in the stderr log, together with the target and the exit
// status.
TEST_F(DevicesAPITest, RebootOfAnUnreachableBoardIsSentAndLogged) {
  ::testing::internal::CaptureStderr();
  auto rec = call(rebootHandler, "POST", R"({"host":"127.0.0.1:1","user":"root"})");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.body, "Reboot command sent");
  EXPECT_NE(log.find("Reboot command sent to root@127.0.0.1:1. Note: SSH might disconnect: exit "
                     "status 255\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qv::devices
