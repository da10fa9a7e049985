#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "remote/host_port.h"
#include "remote/known_hosts.h"
#include "remote/libssh_util.h"
#include "remote/process.h"
#include "remote/ssh_key.h"

namespace qv::remote {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs an OpenSSH tool; standard output, or the failure with its standard error.
std::string openssh(std::vector<std::string> argv) {
  auto r = captureOutput(makeCommand(argv.front(), {argv.begin() + 1, argv.end()}));
  EXPECT_TRUE(r.status) << argv.front() << ": " << r.err;
  return r.out;
}

// A temporary $HOME for the key functions; the real one is put back afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    home_ = fs::path(::testing::TempDir()) / ("qv-home-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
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
  fs::path ssh() const { return home_ / ".ssh"; }

  // An OpenSSH key pair made by ssh-keygen under the given name in ~/.ssh.
  std::string keygen(const std::string& type, const std::string& name,
                     const std::string& passphrase = "") {
    fs::create_directories(ssh());
    auto file = (ssh() / name).string();
    openssh({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "someone@host", "-f", file});
    return std::string(trimSpace(readText(file + ".pub")));
  }

  fs::path home_;
  std::optional<std::string> savedHome_;
};

using LocalKeyPair = TempHome;

TEST_F(LocalKeyPair, ExistingPublicKeysWinInOrderAndNothingIsGenerated) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::string expected;
  };
  const std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ rsa@host";
  const std::string ecdsa = "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY ecdsa@host";
  const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA ed@host";
  std::vector<Case> cases = {
      {"only rsa", {{"id_rsa.pub", "  " + rsa + "\n\n"}}, rsa},
      {"empty ed25519 falls through to ecdsa",
       {{"id_ed25519.pub", " \n"}, {"id_ecdsa.pub", ecdsa + "\n"}},
       ecdsa},
      {"ed25519 before rsa and ecdsa",
       {{"id_ecdsa.pub", ecdsa}, {"id_rsa.pub", rsa}, {"id_ed25519.pub", ed + "\r\n"}},
       ed},
      {"rsa before ecdsa", {{"id_ecdsa.pub", ecdsa}, {"id_rsa.pub", rsa}}, rsa},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh());
    fs::create_directories(ssh());
    for (const auto& [name, content] : c.files) writeText(ssh() / name, content);
    auto got = getOrGenerateLocalSSHKey();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
    EXPECT_FALSE(fs::exists(ssh() / "id_ed25519")) << c.name;
  }
}

TEST_F(LocalKeyPair, UnreadablePublicKeyIsSkipped) {
  fs::create_directories(ssh() / "id_ed25519.pub");  // a directory cannot be read as a file
  const std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ rsa@host";
  writeText(ssh() / "id_rsa.pub", rsa);
  auto got = getOrGenerateLocalSSHKey();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, rsa);
}

TEST_F(LocalKeyPair, GeneratesAnEd25519PairThatOpenSSHLoads) {
  auto got = getOrGenerateLocalSSHKey();
  ASSERT_TRUE(got) << got.error().message();

  EXPECT_EQ(modeOf(ssh()), 0700u);
  EXPECT_EQ(modeOf(ssh() / "id_ed25519"), 0600u);
  EXPECT_EQ(modeOf(ssh() / "id_ed25519.pub"), 0644u);
  std::string pubFile = readText(ssh() / "id_ed25519.pub");
  EXPECT_EQ(pubFile, *got + "\n");
  EXPECT_THAT(*got, StartsWith("ssh-ed25519 AAAA"));
  EXPECT_THAT(*got, EndsWith(" quelvane-webui"));
  std::string priv = readText(ssh() / "id_ed25519");
  EXPECT_THAT(priv, StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_THAT(priv, EndsWith("\n-----END OPENSSH PRIVATE KEY-----\n"));
  for (const auto& line : splitString(priv, '\n')) EXPECT_LE(line.size(), 70u);
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(ssh())) {
    leftovers.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(leftovers, ::testing::UnorderedElementsAre("id_ed25519", "id_ed25519.pub"));

  // OpenSSH derives the same public key from the private file.
  std::string derived(trimSpace(openssh({"ssh-keygen", "-y", "-f", ssh() / "id_ed25519"})));
  EXPECT_EQ(derived + " quelvane-webui", *got);

  // A second call reads the pair back and writes nothing.
  auto again = getOrGenerateLocalSSHKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(readText(ssh() / "id_ed25519"), priv);
}

TEST_F(LocalKeyPair, ExistingPrivateKeyWithoutPublicFileIsNeverReplaced) {
  keygen("ed25519", "id_ed25519");
  fs::remove(ssh() / "id_ed25519.pub");
  std::string before = readText(ssh() / "id_ed25519");
  // The public key without the comment that only the private file holds.
  auto fields =
      splitString(trimSpace(openssh({"ssh-keygen", "-y", "-f", ssh() / "id_ed25519"})), ' ');
  ASSERT_GE(fields.size(), 2u);
  std::string expected = fields[0] + " " + fields[1];

  auto got = getOrGenerateLocalSSHKey();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(readText(ssh() / "id_ed25519"), before);
  EXPECT_FALSE(fs::exists(ssh() / "id_ed25519.pub"));
}

TEST_F(LocalKeyPair, PassphraseProtectedPrivateKeyWithoutPublicFileIsAnError) {
  keygen("ed25519", "id_ed25519", "secret phrase");
  fs::remove(ssh() / "id_ed25519.pub");
  std::string before = readText(ssh() / "id_ed25519");

  auto got = getOrGenerateLocalSSHKey();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr((ssh() / "id_ed25519").string()));
  EXPECT_EQ(readText(ssh() / "id_ed25519"), before);
  EXPECT_FALSE(fs::exists(ssh() / "id_ed25519.pub"));
}

TEST_F(LocalKeyPair, MissingHomeOrUncreatableDirectory) {
  ::unsetenv("HOME");
  auto noHome = getOrGenerateLocalSSHKey();
  ASSERT_FALSE(noHome);
  EXPECT_THAT(noHome.error().message(), StartsWith("could not determine user home directory: "));
  auto noHomeHosts = knownHostsPath();
  ASSERT_FALSE(noHomeHosts);
  EXPECT_THAT(noHomeHosts.error().message(),
              StartsWith("could not determine user home directory: "));

  ::setenv("HOME", home_.c_str(), 1);
  writeText(ssh(), "a file where the directory belongs");
  auto blocked = getOrGenerateLocalSSHKey();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("could not create ~/.ssh directory: "));
}

// ---------------------------------------------------------------- known_hosts

KeyPtr newKey(ssh_keytypes_e type = SSH_KEYTYPE_ED25519) {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, type == SSH_KEYTYPE_ECDSA_P256 ? 256 : 0, &key), SSH_OK);
  return KeyPtr(key);
}

std::string keyLine(const KeyPtr& key) { return *authorizedKeyLine(key.get()); }

using KnownHosts = TempHome;

TEST_F(KnownHosts, PathCreatesDirectoryAndFileWithoutTruncating) {
  auto path = knownHostsPath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (ssh() / "known_hosts").string());
  EXPECT_EQ(modeOf(ssh()), 0700u);
  EXPECT_EQ(modeOf(*path), 0600u);
  writeText(*path, "rp1 ssh-ed25519 AAAA\n");
  ASSERT_TRUE(knownHostsPath());
  EXPECT_EQ(readText(*path), "rp1 ssh-ed25519 AAAA\n");

  fs::remove(*path);
  fs::create_directories(*path);
  auto blocked = knownHostsPath();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("could not create " + *path + ": "));
  EXPECT_FALSE(newHostKeyCallback());
}

TEST_F(KnownHosts, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rp1:22", "rp1"},
      {"RP-F01.Local:22", "rp-f01.local"},
      {"192.168.1.10:22", "192.168.1.10"},
      {"[fe80::1]:22", "fe80::1"},
      {"rp1:2222", "[rp1]:2222"},
      {"[fe80::1]:2200", "[fe80::1]:2200"},
      {"rp1", "rp1"},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(knownHostsName(address), name) << address;
}

TEST_F(KnownHosts, FirstContactIsRecordedOnceInOpenSSHForm) {
  auto check = newHostKeyCallback();
  ASSERT_TRUE(check) << check.error().message();
  auto path = ssh() / "known_hosts";
  auto key = newKey();

  ASSERT_TRUE((*check)("10.0.0.2:22", "10.0.0.2:22", key.get()));
  EXPECT_EQ(readText(path), "10.0.0.2 " + keyLine(key) + "\n");
  ASSERT_TRUE((*check)("10.0.0.2:22", "10.0.0.2:22", key.get()));
  EXPECT_EQ(readText(path), "10.0.0.2 " + keyLine(key) + "\n");

  // Another port is another host for known_hosts.
  ASSERT_TRUE((*check)("10.0.0.2:2222", "10.0.0.2:2222", key.get()));
  ASSERT_TRUE((*check)("[fe80::1]:22", "[fe80::1]:22", key.get()));
  EXPECT_EQ(readText(path), "10.0.0.2 " + keyLine(key) + "\n[10.0.0.2]:2222 " + keyLine(key) +
                                "\nfe80::1 " + keyLine(key) + "\n");

  // OpenSSH finds each entry under the name it looks up.
  for (std::string host : {"10.0.0.2", "[10.0.0.2]:2222", "fe80::1"}) {
    EXPECT_THAT(openssh({"ssh-keygen", "-F", host, "-f", path}), HasSubstr(keyLine(key))) << host;
  }
}

TEST_F(KnownHosts, ChangedKeyIsRefusedAndTheFileKeepsTheOldLine) {
  auto check = newHostKeyCallback();
  ASSERT_TRUE(check);
  auto path = ssh() / "known_hosts";
  auto oldKey = newKey();
  ASSERT_TRUE((*check)("10.0.0.2:2222", "10.0.0.2:2222", oldKey.get()));
  std::string before = readText(path);

  for (auto type : {SSH_KEYTYPE_ED25519, SSH_KEYTYPE_ECDSA_P256}) {
    auto newer = newKey(type);
    auto refused = (*check)("10.0.0.2:2222", "10.0.0.2:2222", newer.get());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                StartsWith("host key verification failed for 10.0.0.2:2222: knownhosts: key "
                           "mismatch"));
    EXPECT_TRUE(refused.error().is(kHostKeyMismatch));
    EXPECT_EQ(readText(path), before);
  }
}

TEST_F(KnownHosts, HashedEntriesWrittenByOpenSSHAreRecognised) {
  auto path = ssh() / "known_hosts";
  auto known = newKey();
  auto knownOnPort = newKey();
  fs::create_directories(ssh());
  writeText(path, "# hashed by ssh-keygen -H\n10.0.0.7 " + keyLine(known) + "\n[10.0.0.8]:2222 " +
                      keyLine(knownOnPort) + "\n");
  openssh({"ssh-keygen", "-H", "-f", path});
  fs::remove(path.string() + ".old");
  std::string hashed = readText(path);
  ASSERT_THAT(hashed, HasSubstr("|1|"));
  ASSERT_THAT(hashed, ::testing::Not(HasSubstr("10.0.0.")));

  auto check = newHostKeyCallback();
  ASSERT_TRUE(check);
  EXPECT_TRUE((*check)("10.0.0.7:22", "10.0.0.7:22", known.get()));
  EXPECT_TRUE((*check)("10.0.0.8:2222", "10.0.0.8:2222", knownOnPort.get()));
  EXPECT_EQ(readText(path), hashed);

  auto impostor = newKey();
  auto refused = (*check)("10.0.0.7:22", "10.0.0.7:22", impostor.get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kHostKeyMismatch));
  EXPECT_FALSE((*check)("10.0.0.8:2222", "10.0.0.8:2222", impostor.get()));
  EXPECT_EQ(readText(path), hashed);
}

TEST_F(KnownHosts, RevokedKeysAndOddLines) {
  auto path = ssh() / "known_hosts";
  auto revoked = newKey();
  auto other = newKey();
  fs::create_directories(ssh());
  // Comments, blank lines, broken lines and a certificate authority are skipped; the file's
  // last line has no line feed.
  writeText(path,
            "\n# comment\n   \nnot a valid line\n10.0.0.9 ssh-ed25519 !!notbase64\n"
            "@cert-authority * " +
                keyLine(other) + "\n@revoked * " + keyLine(revoked) + "\n10.0.0.3 " +
                keyLine(revoked));
  std::string before = readText(path);

  auto check = newHostKeyCallback();
  ASSERT_TRUE(check);
  auto refused = (*check)("10.0.0.3:22", "10.0.0.3:22", revoked.get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kHostKeyRevoked));
  EXPECT_FALSE((*check)("10.0.0.4:22", "10.0.0.4:22", revoked.get()));
  EXPECT_EQ(readText(path), before);

  ASSERT_TRUE((*check)("10.0.0.9:22", "10.0.0.9:22", other.get()));
  EXPECT_EQ(readText(path), before + "\n10.0.0.9 " + keyLine(other) + "\n");
}

TEST(HostPort, Split) {
  struct Case {
    std::string address, host, port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"rp1:22", "rp1", "22", true}, {"[fe80::1]:22", "fe80::1", "22", true},
      {"rp1:", "rp1", "", true},     {"[rp1]:2222", "rp1", "2222", true},
      {"rp1", "", "", false},        {"fe80::1", "", "", false},
      {"[fe80::1]", "", "", false},  {"[fe80::1", "", "", false},
      {"[a]b:22", "", "", false},    {"a]:22", "", "", false},
      {"a[b:22", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    if (got) {
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
    }
  }
}

}  // namespace
}  // namespace qv::remote
