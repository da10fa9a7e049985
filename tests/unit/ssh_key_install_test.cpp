#include "devices/ssh_key_install.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/timings.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::devices {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SSHKeyInstall, DialAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rp1", "rp1:22"},
      {"rp1:2222", "rp1:2222"},
      {"192.168.1.10", "192.168.1.10:22"},
      {"fe80::1", "[fe80::1]:22"},
      {"[fe80::1]", "[fe80::1]:22"},
      {"[fe80::1]:2200", "[fe80::1]:2200"},
  };
  for (const auto& [host, address] : cases) EXPECT_EQ(sshDialAddress(host), address) << host;
}

TEST(SSHKeyInstall, ScriptAppendsTheQuotedKeyOnlyWhenAbsent) {
  EXPECT_EQ(keyInstallScript("ssh-ed25519 AAAA it's"),
            "\n"
            "mkdir -p ~/.ssh && chmod 700 ~/.ssh\n"
            "touch ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys\n"
            "if ! grep -q -F 'ssh-ed25519 AAAA it'\\''s' ~/.ssh/authorized_keys 2>/dev/null; "
            "then\n"
            "    echo 'ssh-ed25519 AAAA it'\\''s' >> ~/.ssh/authorized_keys\n"
            "fi\n");
}

// Requests that end before any connection, in a temporary $HOME.
class SSHKeyInstallHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    home_ = fs::path(::testing::TempDir()) / ("qv-install-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / ".ssh");
    std::ofstream(home_ / ".ssh" / "id_ed25519.pub") << kPubKey << "\n";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    fs::remove_all(home_);
  }

  http::ResponseRecorder post(const std::string& body, const std::string& method = "POST") {
    auto req = http::makeRequest(method, "/api/devices/sshkey", body);
    http::ResponseRecorder w;
    installSSHKeyHandler()(req, w);
    return w;
  }

  static constexpr const char* kPubKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA test";
  fs::path home_;
  std::optional<std::string> savedHome_;
};

TEST_F(SSHKeyInstallHandler, RequestsRefusedBeforeAnyConnection) {
  struct Case {
    std::string method, body;
    int status;
    std::string text;
  };
  const std::string badHost =
      "invalid SSH host \"rp1;reboot\": only letters, digits, '.', '_', '-' and an optional "
      "':port' are allowed (and the first character must not be '-')";
  const std::vector<Case> cases = {
      {"GET", "", 405, "Method Not Allowed\n"},
      {"PUT", R"({"host":"rp1"})", 405, "Method Not Allowed\n"},
      {"POST", "", 400, "Invalid JSON payload\n"},
      {"POST", "{", 400, "Invalid JSON payload\n"},
      {"POST", "[]", 400, "Invalid JSON payload\n"},
      {"POST", R"({"host": 5})", 400, "Invalid JSON payload\n"},
      {"POST", R"({"password": ["x"]})", 400, "Invalid JSON payload\n"},
      {"POST", "null", 400, "Host is required\n"},
      {"POST", R"({"host":"  \t ","user":"pi"})", 400, "Host is required\n"},
      {"POST", R"({"host":null})", 400, "Host is required\n"},
      {"POST", R"({"user":"-oProxyCommand=x","host":"rp1;reboot"})", 400,
       "invalid SSH user \"-oProxyCommand=x\": only letters, digits, '.', '_' and '-' are "
       "allowed (and the first character must not be '-')\n"},
      {"POST", R"({"host":"rp1;reboot"})", 400, badHost + "\n"},
      {"POST", R"({"HOST":"rp1;reboot","Extra":[1]})", 400, badHost + "\n"},
      {"POST", R"({"host":" rp1 ", "user":" a b "})", 400,
       "invalid SSH user \"a b\": only letters, digits, '.', '_' and '-' are allowed (and the "
       "first character must not be '-')\n"},
  };
  for (const auto& c : cases) {
    auto w = post(c.body, c.method);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.body;
    EXPECT_EQ(w.body, c.text) << c.method << " " << c.body;
  }
}

TEST_F(SSHKeyInstallHandler, LocalFilesUnavailable) {
  // No key can be found or made when ~/.ssh is a file.
  fs::remove_all(home_ / ".ssh");
  std::ofstream(home_ / ".ssh") << "not a directory";
  auto w = post(R"({"host":"127.0.0.1","password":"pw"})");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  auto body = nlohmann::ordered_json::parse(w.body);
  EXPECT_EQ(body["status"], "error");
  EXPECT_THAT(body["message"].get<std::string>(),
              StartsWith("ローカルSSH鍵の取得に失敗しました: could not create ~/.ssh directory: "));
  EXPECT_FALSE(body.contains("pub_key"));

  fs::remove(home_ / ".ssh");
  fs::create_directories(home_ / ".ssh" / "known_hosts");
  std::ofstream(home_ / ".ssh" / "id_ed25519.pub") << kPubKey << "\n";
  w = post(R"({"host":"127.0.0.1","password":"pw"})");
  EXPECT_EQ(w.code, 500);
  body = nlohmann::ordered_json::parse(w.body);
  EXPECT_THAT(body["message"].get<std::string>(),
              StartsWith("known_hosts の準備に失敗しました: could not create "));
}

TEST_F(SSHKeyInstallHandler, UnreachableBoardIsALoginFailureWithoutThePassword) {
  // Nothing listens on port 1 of the loopback address.
  auto w = post(R"({"host":"127.0.0.1:1","password":"hunter2-secret"})");
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  auto body = nlohmann::ordered_json::parse(w.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("status", "message"));
  EXPECT_EQ(body["status"], "error");
  EXPECT_THAT(body["message"].get<std::string>(),
              StartsWith("RedPitayaへのSSH接続（パスワード認証）に失敗しました: "));
  EXPECT_THAT(w.body, Not(HasSubstr("hunter2-secret")));
}

TEST_F(SSHKeyInstallHandler, PeerThatNeverSpeaksSSHRunsIntoTheLoginLimit) {
  // The kernel completes the TCP handshake for the listening socket; nobody ever answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto saved = timings().sshPasswordLogin;
  timings().sshPasswordLogin = std::chrono::milliseconds(300);

  auto w = post(fmt::format(R"({{"host":"127.0.0.1:{}","password":"pw"}})", ntohs(addr.sin_port)));
  timings().sshPasswordLogin = saved;
  ::close(fd);
  EXPECT_EQ(w.code, 401);
  auto body = nlohmann::ordered_json::parse(w.body);
  EXPECT_THAT(body["message"].get<std::string>(),
              StartsWith("RedPitayaへのSSH接続（パスワード認証）に失敗しました: "));
  EXPECT_THAT(body["message"].get<std::string>(), HasSubstr("timed out after 300ms")) << w.body;
}

}  // namespace
}  // namespace qv::devices
