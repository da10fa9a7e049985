#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth_session.h"
#include "board_sim.h"
#include "core/text.h"
#include "http_client.h"
#include "remote/process.h"
#include "server_process.h"

// The key installation endpoint of the real binary against simulated boards with a root
// password. The binary runs under the simulator's client wrapper with an ssh directory of the
// test's own, so key generation and known_hosts start empty and the machine's ~/.ssh is never
// touched.
namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPassword = "board-pass-7f3a";
const std::string kDone = "✓ SSH公開鍵の登録と接続確認が正常に完了しました。";
const std::string kLoginFailed = "RedPitayaへのSSH接続（パスワード認証）に失敗しました: ";

std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : splitString(text, '\n')) {
    if (!trimSpace(line).empty()) out.push_back(line);
  }
  return out;
}

// "type base64" of a public key line, without its comment.
std::string keyPart(const std::string& line) {
  auto fields = splitString(trimSpace(line), ' ');
  return fields.size() >= 2 ? fields[0] + " " + fields[1] : line;
}

class SSHKeyInstallOnBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BoardSim::available()) {
      if (::geteuid() != 0) GTEST_SKIP() << BoardSim::unavailableReason();
      FAIL() << BoardSim::unavailableReason();
    }
    sshDir_ = fs::path(::testing::TempDir()) / fmt::format("qv-keyinst-{}", ::getpid());
    fs::remove_all(sshDir_);
    fs::create_directories(sshDir_);
    fs::permissions(sshDir_, fs::perms::owner_all);

    ServerProcess::Options options;
    options.launcher = BoardSim::command({"client", "--ssh-dir", sshDir_.string(), "--"}).argv;
    if (const char* state = std::getenv("BOARDSIM_STATE")) options.env["BOARDSIM_STATE"] = state;
    server_ = std::make_unique<ServerProcess>(withTestPassword(options));
    cookie_ = loginCookie(*server_);
    ASSERT_FALSE(cookie_.empty());
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      log_ = server_->stderrText();
      EXPECT_THAT(log_, Not(HasSubstr(kPassword)));
      server_.reset();
    }
    for (const auto& name : boards_) EXPECT_TRUE(BoardSim::down(name)) << name;
    boardsUsed_ = boardsUsed_ || !boards_.empty();
    std::error_code ec;
    if (!sshDir_.empty()) fs::remove_all(sshDir_, ec);
  }

  // Looking for leftovers takes a while: once, after the last test.
  static void TearDownTestSuite() {
    if (!boardsUsed_) return;
    auto left = BoardSim::checkClean();
    EXPECT_TRUE(left.status) << "left behind: " << left.out << left.err;
  }

  Board up(const std::string& name, std::vector<std::string> args) {
    if (std::find(boards_.begin(), boards_.end(), name) == boards_.end()) boards_.push_back(name);
    auto board = BoardSim::up(name, args);
    if (!board) {
      ADD_FAILURE() << board.error().message();
      return Board{};
    }
    // The board's public host key, read while the board's files exist.
    board->fields["HOST_KEY"] = keyPart(readLocal(board->fields["BOARD_HOST_KEY_PUB"]));
    return *board;
  }

  struct Reply {
    long status = 0;
    std::string raw;
    nlohmann::ordered_json json;
  };
  Reply install(const std::string& host, const std::string& user, const std::string& password) {
    nlohmann::json body = {{"host", host}, {"user", user}, {"password", password}};
    HttpRequest req;
    req.method = "POST";
    req.url = server_->baseURL() + "/api/devices/sshkey";
    req.body = body.dump();
    req.headers = {cookie_, "Content-Type: application/json"};
    req.timeoutMs = 60000;
    auto resp = httpDo(req);
    EXPECT_EQ(resp.error, "");
    Reply r{resp.status, resp.body, nlohmann::ordered_json::parse(resp.body, nullptr, false)};
    EXPECT_THAT(resp.body, Not(HasSubstr(password.empty() ? std::string("\x01") : password)));
    if (resp.status != 405 && resp.status != 400) {
      EXPECT_EQ(resp.header("Content-Type"), "application/json");
    }
    return r;
  }

  // The real ssh as the operator, with the test's ssh directory and no password prompt.
  remote::CombinedOutput sshAsOperator(std::vector<std::string> args) {
    std::vector<std::string> all = {"client", "--ssh-dir", sshDir_.string(), "--",
                                    "ssh",    "-o",        "BatchMode=yes"};
    all.insert(all.end(), args.begin(), args.end());
    return remote::combinedOutput(BoardSim::command(all));
  }

  std::string knownHosts() const { return readLocal(sshDir_ / "known_hosts"); }
  static std::string authorizedKeys(const Board& board) {
    return readLocal(fs::path(board.home) / ".ssh" / "authorized_keys");
  }
  std::string serverLog() const { return server_ ? server_->stderrText() : log_; }

  fs::path sshDir_;
  std::unique_ptr<ServerProcess> server_;
  std::string cookie_;
  std::vector<std::string> boards_;
  std::string log_;
  static inline bool boardsUsed_ = false;
};

TEST_F(SSHKeyInstallOnBoard, InstallsTheKeyOnceThenKeyLoginWorks) {
  Board board = up("keyinst", {"--password", kPassword, "--no-authorized-key", "--no-trust"});
  ASSERT_FALSE(board.host.empty());
  ASSERT_FALSE(sshAsOperator({"root@" + board.host, "true"}).status)
      << "the board must not let the operator in before the installation";

  // An empty user installs for root.
  auto first = install(board.host, "", kPassword);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.json.dump(),
            nlohmann::ordered_json(
                {{"status", "ok"}, {"message", kDone}, {"pub_key", first.json["pub_key"]}})
                .dump());
  std::string pubKey = first.json["pub_key"].get<std::string>();

  // A new pair was generated in the operator's ssh directory and OpenSSH loads it.
  EXPECT_EQ(readLocal(sshDir_ / "id_ed25519.pub"), pubKey + "\n");
  EXPECT_THAT(pubKey, ::testing::EndsWith(" quelvane-webui"));
  auto derived = remote::captureOutput(
      remote::makeCommand("ssh-keygen", {"-y", "-f", sshDir_ / "id_ed25519"}));
  ASSERT_TRUE(derived.status) << derived.err;
  EXPECT_EQ(keyPart(derived.out), keyPart(pubKey));

  // The host key was recorded on first contact, the public key installed.
  EXPECT_EQ(nonEmptyLines(knownHosts()),
            std::vector<std::string>{board.host + " " + board.fields["HOST_KEY"]});
  EXPECT_EQ(nonEmptyLines(authorizedKeys(board)), std::vector<std::string>{pubKey});
  std::string hostsAfterFirst = knownHosts();

  // Again, with the user given: still one line, nothing new in known_hosts.
  auto second = install(" " + board.host + " ", "root", kPassword);
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.json["pub_key"], pubKey);
  EXPECT_EQ(nonEmptyLines(authorizedKeys(board)), std::vector<std::string>{pubKey});
  EXPECT_EQ(knownHosts(), hostsAfterFirst);

  // The ssh program now logs in without a password, trusting the recorded host key.
  auto login = sshAsOperator({"root@" + board.host, "echo key-login-ok"});
  ASSERT_TRUE(login.status) << login.output;
  EXPECT_EQ(login.output, "key-login-ok\n");

  server_->stop();
  auto unexpected = unexpectedLogLines(
      serverLog(), {"Server is running on", "[AUDIT] event=login_success", "shutting down Web UI",
                    "[SSH] No SSH key found in /root/.ssh, generating a new Ed25519 key pair...",
                    "[SSH] Generated new Ed25519 SSH key at /root/.ssh/id_ed25519"});
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
}

TEST_F(SSHKeyInstallOnBoard, WrongPasswordIsRefusedWithoutTouchingTheBoard) {
  Board board = up("keyinst", {"--password", kPassword, "--no-authorized-key", "--no-trust"});
  ASSERT_FALSE(board.host.empty());

  auto reply = install(board.host, "root", "not-the-password");
  EXPECT_EQ(reply.status, 401) << reply.raw;
  EXPECT_EQ(reply.json["status"], "error");
  EXPECT_THAT(reply.json["message"].get<std::string>(), StartsWith(kLoginFailed));
  EXPECT_FALSE(reply.json.contains("pub_key"));
  EXPECT_EQ(nonEmptyLines(authorizedKeys(board)), std::vector<std::string>{});

  // A user the board does not know fares the same.
  auto nobody = install(board.host, "nobody_here", kPassword);
  EXPECT_EQ(nobody.status, 401) << nobody.raw;
  EXPECT_THAT(nobody.json["message"].get<std::string>(), StartsWith(kLoginFailed));
}

TEST_F(SSHKeyInstallOnBoard, ChangedHostKeyIsRefusedAndKnownHostsKeepsTheOldLine) {
  Board board = up("keyinst", {"--password", kPassword, "--no-authorized-key", "--no-trust"});
  ASSERT_FALSE(board.host.empty());
  auto first = install(board.host, "root", kPassword);
  ASSERT_EQ(first.status, 200) << first.raw;
  std::string recorded = knownHosts();
  ASSERT_EQ(nonEmptyLines(recorded).size(), 1u);

  ASSERT_TRUE(BoardSim::down(board.name));
  Board impostor = up("keyinst", {"--password", kPassword, "--no-authorized-key", "--no-trust",
                                  "--new-host-key", "--addr", board.host});
  ASSERT_EQ(impostor.host, board.host);
  ASSERT_NE(impostor.fields["HOST_KEY"], board.fields["HOST_KEY"]);

  auto refused = install(board.host, "root", kPassword);
  EXPECT_EQ(refused.status, 401) << refused.raw;
  EXPECT_THAT(refused.json["message"].get<std::string>(),
              StartsWith(kLoginFailed + "ssh: handshake failed: host key verification failed for " +
                         board.host + ":22: knownhosts: key mismatch"));
  EXPECT_EQ(knownHosts(), recorded);
  // The password never reached the impostor: nothing was installed there.
  EXPECT_EQ(nonEmptyLines(authorizedKeys(impostor)), std::vector<std::string>{});
}

TEST_F(SSHKeyInstallOnBoard, BoardOnAnotherPortIsRecordedInBracketedForm) {
  Board board = up("keyinst2222", {"--port", "2222", "--password", kPassword, "--no-authorized-key",
                                   "--no-trust"});
  ASSERT_FALSE(board.host.empty());
  std::string target = board.host + ":2222";

  auto reply = install(target, "root", kPassword);
  ASSERT_EQ(reply.status, 200) << reply.raw;
  std::string pubKey = reply.json["pub_key"].get<std::string>();
  EXPECT_EQ(nonEmptyLines(knownHosts()),
            std::vector<std::string>{"[" + board.host + "]:2222 " + board.fields["HOST_KEY"]});
  EXPECT_EQ(nonEmptyLines(authorizedKeys(board)), std::vector<std::string>{pubKey});

  // OpenSSH recognises the bracketed entry: key login on the port works in batch mode.
  auto login = sshAsOperator({"-p", "2222", "root@" + board.host, "echo port-ok"});
  ASSERT_TRUE(login.status) << login.output;
  EXPECT_EQ(login.output, "port-ok\n");

  // The password-less test after the installation reaches the board on its port too.
  EXPECT_THAT(serverLog(), Not(HasSubstr("passwordless verification test returned")));
}

TEST_F(SSHKeyInstallOnBoard, HostKeyRecordedByOpenSSHIsRecognised) {
  Board board = up("keyinst", {"--password", kPassword, "--no-authorized-key", "--no-trust"});
  ASSERT_FALSE(board.host.empty());
  // The ssh program records the host (hashed, as Debian configures it) even though the login
  // itself fails without a key.
  auto attempt = sshAsOperator({"-o", "StrictHostKeyChecking=accept-new", "-o",
                                "HashKnownHosts=yes", "root@" + board.host, "true"});
  ASSERT_FALSE(attempt.status);
  std::string hashed = knownHosts();
  ASSERT_THAT(hashed, StartsWith("|1|"));
  ASSERT_EQ(nonEmptyLines(hashed).size(), 1u);

  auto reply = install(board.host, "root", kPassword);
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(knownHosts(), hashed);
}

}  // namespace
}  // namespace qv::testing
