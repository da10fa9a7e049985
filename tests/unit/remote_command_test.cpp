/*
 * Tests the SSH target validators, shellQuote, and the builders of ssh, scp and rsync command
 * lines. The user and host are validated before any argument vector is built, and every builder
 * and runner returns the same validation error for a bad target. Random inputs checked against
 * regular expressions and round trips through a real sh back up the table cases. The ssh vectors
 * are also checked against the real ssh program's -G output.
 */
#include "remote/remote_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "remote/process.h"
#include "remote/ssh_target.h"

namespace qv::remote {
namespace {

using ::testing::ElementsAre;

template <typename T>
std::string errorText(const std::expected<T, Error>& s) {
  return s ? "" : s.error().message();
}

const std::string kUserPatternError =
    ": only letters, digits, '.', '_' and '-' are allowed (and the first character must not be "
    "'-')";

TEST(SSHTarget, Users) {
  struct Case {
    std::string user;
    std::string error;
  };
  // Builds the full rejection message. quoted is the user as it appears in the message, with
  // control characters escaped, as the newline case shows.
  auto badUser = [](const std::string& quoted) {
    return "invalid SSH user " + quoted +
           ": only letters, digits, '.', '_' and '-' are allowed (and the first character must "
           "not be '-')";
  };
  // Length is checked before the pattern, so 33 '-' characters get the length message, not the
  // pattern one. Non-ASCII letters are rejected, and so is a leading '-', so the user cannot be
  // read as an ssh option.
  std::vector<Case> cases = {
      {"root", ""},
      {"pi_user.2", ""},
      {"_x-y", ""},
      {"9", ""},
      {std::string(32, 'a'), ""},
      {"", "SSH user is required"},
      {std::string(33, 'a'), "invalid SSH user: must be 32 characters or fewer"},
      {std::string(33, '-'), "invalid SSH user: must be 32 characters or fewer"},
      {"-oProxyCommand=x", badUser("\"-oProxyCommand=x\"")},
      {".hidden", badUser("\".hidden\"")},
      {"a b", badUser("\"a b\"")},
      {"root@rp", badUser("\"root@rp\"")},
      {"a\nb", badUser("\"a\\nb\"")},
      {"ユーザ", badUser("\"ユーザ\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(validateSSHUser(c.user)), c.error) << c.user;
  }
}

TEST(SSHTarget, Hosts) {
  struct Case {
    std::string host;
    bool ok;
  };
  // A host is a name or a bracketed address, with at most one ':port' of one to five digits. An
  // unbracketed IPv6 address fails, because its colons cannot be told apart from a port separator.
  std::vector<Case> cases = {
      {"192.168.1.10", true}, {"rp-f01234.local", true},
      {"rp:2222", true},      {"[fe80::1]:22", true},
      {"[fe80::1]", true},    {"[::ffff:10.0.0.1]", true},
      {"host:12345", true},   {"_h", true},
      {"-h", false},          {".h", false},
      {"a b", false},         {"host;reboot", false},
      {"host:", false},       {"host:123456", false},
      {"host:22:22", false},  {"[]", false},
      {"[fe80::1", false},    {"[fe80::g]", false},
      {"[fe80::1]x", false},  {"rp$(id)", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) {
    auto s = validateSSHHost(c.host);
    EXPECT_EQ(bool(s), c.ok) << c.host;
    if (!c.ok) {
      EXPECT_EQ(s.error().message(),
                "invalid SSH host \"" + c.host +
                    "\": only letters, digits, '.', '_', '-' and an optional ':port' are allowed "
                    "(and the first character must not be '-')")
          << c.host;
    }
  }
  EXPECT_EQ(errorText(validateSSHHost("")), "SSH host is required");
  // The limit is 253 characters and is checked before the pattern, so 254 semicolons get the
  // length message.
  EXPECT_TRUE(validateSSHHost(std::string(253, 'h')));
  EXPECT_EQ(errorText(validateSSHHost(std::string(254, 'h'))),
            "invalid SSH host: must be 253 characters or fewer");
  EXPECT_EQ(errorText(validateSSHHost(std::string(254, ';'))),
            "invalid SSH host: must be 253 characters or fewer");
}

TEST(SSHTarget, CredentialsCheckTheUserFirst) {
  // Both fields are bad here, and the user error is reported, which shows the user is validated
  // first.
  EXPECT_EQ(errorText(validateSSHCredentials("", "a b")), "SSH user is required");
  EXPECT_EQ(errorText(validateSSHCredentials("root", "")), "SSH host is required");
  EXPECT_TRUE(validateSSHCredentials("root", "rp1"));
}

// The validators against the documented patterns, on random texts drawn mostly from the
// characters that matter to them.
TEST(SSHTarget, ValidatorsAgreeWithThePatterns) {
  // These patterns match the validators' error messages and are combined with the length limits
  // below. Any disagreement fails at the first string where they differ.
  const std::regex userPattern("^[A-Za-z0-9_][A-Za-z0-9._-]*$");
  const std::regex hostPattern(
      "^(?:[A-Za-z0-9_][A-Za-z0-9._-]*|\\[[0-9A-Fa-f:.]+\\])(?::[0-9]{1,5})?$");
  const std::string alphabet = "aZ09_.-:[]@ ;$'\"\\\n\t/fF";
  std::mt19937 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Lengths 0 to 13 include the empty string. About one character in eight is an arbitrary byte;
    // the rest come from characters that matter to the patterns.
    std::size_t len = rng() % 14;
    for (std::size_t k = 0; k < len; ++k) {
      s.push_back(rng() % 8 == 0 ? static_cast<char>(rng() % 256)
                                 : alphabet[rng() % alphabet.size()]);
    }
    bool userOk = !s.empty() && s.size() <= 32 && std::regex_match(s, userPattern);
    bool hostOk = !s.empty() && s.size() <= 253 && std::regex_match(s, hostPattern);
    ASSERT_EQ(bool(validateSSHUser(s)), userOk) << ::testing::PrintToString(s);
    ASSERT_EQ(bool(validateSSHHost(s)), hostOk) << ::testing::PrintToString(s);
    if (userOk || hostOk) {
      // Both patterns forbid a leading '-', so no accepted value can be taken for a command-line
      // option.
      ASSERT_NE(s[0], '-');
    }
  }
}

TEST(ShellQuote, Forms) {
  // Each single quote closes the quoting, adds an escaped quote and reopens it. "it's" becomes
  // 'it' + \' + 's', which is 4 + 2 + 3 = 9 characters.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("it's").size(), 9u);
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  // Two quotes give the outer pair plus two '\'' groups: 1 + 4 + 4 + 1 = 10 characters.
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

// Random values, quoted, must reach a real shell's printf unchanged. Values are checked in
// batches, each value followed by a NUL in the output.
TEST(ShellQuote, RoundTripsThroughAShell) {
  std::mt19937 rng(7);
  const std::string special = "'\"\\$`!*?[]{}()<>|&;#~ \t\n\r%-=";
  // The fixed values cover an empty argument, quotes, command substitution, a leading '-' and
  // printf directives; the shell must interpret none of them.
  std::vector<std::string> values = {"",     "'",    "''", "\\",   "$(touch x)",
                                     "`id`", "a\nb", "-n", "%s%d", "x' ; echo pwned; '"};
  for (int i = 0; i < 4000; ++i) {
    std::string v;
    std::size_t len = rng() % 24;
    for (std::size_t k = 0; k < len; ++k) {
      switch (rng() % 3) {
        case 0:
          v.push_back(special[rng() % special.size()]);
          break;
        case 1:
          // Values 1 to 255 exclude NUL, because an argv entry ends at its first NUL byte.
          v.push_back(static_cast<char>(1 + rng() % 255));  // argv cannot carry NUL
          break;
        default:
          v.push_back(static_cast<char>('a' + rng() % 26));
      }
    }
    values.push_back(std::move(v));
  }
  for (std::size_t start = 0; start < values.size(); start += 100) {
    std::size_t end = std::min(values.size(), start + 100);
    // printf reuses its format for each argument, so each value is followed by a NUL that marks
    // where it ends, even for empty values and embedded newlines.
    std::string script = "printf '%s\\0'";
    for (std::size_t i = start; i < end; ++i) script += " " + shellQuote(values[i]);
    auto result = captureOutput(makeCommand("sh", {"-c", script}));
    ASSERT_TRUE(result.status) << result.err;
    std::string expected;
    for (std::size_t i = start; i < end; ++i) expected += values[i] + '\0';
    // On a batch mismatch each value is rerun alone, so the failure names the value that broke.
    if (result.out != expected) {
      for (std::size_t i = start; i < end; ++i) {
        auto single =
            captureOutput(makeCommand("sh", {"-c", "printf %s " + shellQuote(values[i])}));
        ASSERT_EQ(single.out, values[i]) << ::testing::PrintToString(values[i]);
      }
      FAIL() << "batch differs";
    }
  }
}

TEST(RemoteCommand, OptionSets) {
  // StrictHostKeyChecking=accept-new appears in every set. The probe and reboot sets add
  // BatchMode=yes, and the probe set appends ConnectTimeout with the given number of seconds.
  EXPECT_THAT(standardSSHOptions(), ElementsAre("-o", "StrictHostKeyChecking=accept-new"));
  EXPECT_THAT(probeSSHOptions(5),
              ElementsAre("-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o",
                          "ConnectTimeout=5"));
  EXPECT_THAT(probeSSHOptions(3).back(), "ConnectTimeout=3");
  EXPECT_THAT(rebootSSHOptions(),
              ElementsAre("-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new"));
  EXPECT_THAT(recursiveDownloadOptions(),
              ElementsAre("-r", "-o", "StrictHostKeyChecking=accept-new"));
  EXPECT_EQ(kRsyncRemoteShell, "ssh -o StrictHostKeyChecking=accept-new");
}

TEST(RemoteCommand, ArgumentVectors) {
  auto ctx = Context::background();
  auto ssh = sshCommandContext(ctx, "root", "rp1", standardSSHOptions(), "echo ok");
  ASSERT_TRUE(ssh);
  // "--" ends ssh's option parsing, so neither the destination nor the remote command can be taken
  // as an option.
  EXPECT_THAT(ssh->argv, ElementsAre("ssh", "-o", "StrictHostKeyChecking=accept-new", "--",
                                     "root@rp1", "echo ok"));
  EXPECT_EQ(ssh->context, ctx);

  auto up = scpCommand("root", "rp:2222", standardSSHOptions(), "/root/dir", {"-a", "b c"});
  ASSERT_TRUE(up);
  // The port in "rp:2222" becomes scp's -P option. Sources such as "-a" come after "--", so scp
  // treats them as file names.
  EXPECT_THAT(up->argv, ElementsAre("scp", "-o", "StrictHostKeyChecking=accept-new", "-P", "2222",
                                    "--", "-a", "b c", "root@rp:/root/dir"));
  // Only sshCommandContext sets a context; the other builders leave it null.
  EXPECT_EQ(up->context, nullptr);

  auto down = scpDownloadCommand("pi", "[fe80::1]", recursiveDownloadOptions(), "/r/data", "out");
  ASSERT_TRUE(down);
  EXPECT_THAT(down->argv, ElementsAre("scp", "-r", "-o", "StrictHostKeyChecking=accept-new", "--",
                                      "pi@[fe80::1]:/r/data", "out"));
  EXPECT_EQ(*rsyncRemoteShell("root", "rp1"), kRsyncRemoteShell);

  auto sources =
      scpDownloadSourcesCommand("root", "rp1", standardSSHOptions(), "dest", {"/a", "/b"});
  ASSERT_TRUE(sources);
  EXPECT_THAT(sources->argv, ElementsAre("scp", "-o", "StrictHostKeyChecking=accept-new", "--",
                                         "root@rp1:/a", "root@rp1:/b", "dest"));

  auto path = rsyncRemotePath("root", "10.0.0.2", "/root/x y/");
  ASSERT_TRUE(path);
  // The remote path is joined as user@host:path without quoting, so the space stays as written.
  EXPECT_EQ(*path, "root@10.0.0.2:/root/x y/");
}

// A port written with the host is not part of the destination: ssh and scp would look up
// "rp:2222" as a host name, and scp would read the port as the start of the remote path.
TEST(RemoteCommand, PortOfTheHostBecomesTheProgramsPortOption) {
  struct Case {
    std::string host;
    std::vector<std::string> sshTail;  // after the options
    std::vector<std::string> scpTail;
    std::string rsyncShell;
  };
  // ssh takes the port as -p, scp takes it as -P, and rsync's remote shell string gets " -p PORT"
  // appended. ssh gets a bare IPv6 address, while scp keeps the brackets so the address's colons
  // are not confused with the one before the path. Brackets around an IPv4 address are dropped for
  // both programs.
  const std::string shell(kRsyncRemoteShell);
  std::vector<Case> cases = {
      {"rp:2222", {"-p", "2222", "--", "root@rp", "true"}, {"-P", "2222", "--", "root@rp:/d"},
       shell + " -p 2222"},
      {"10.0.0.2:22", {"-p", "22", "--", "root@10.0.0.2", "true"},
       {"-P", "22", "--", "root@10.0.0.2:/d"}, shell + " -p 22"},
      {"[fe80::1]:2200", {"-p", "2200", "--", "root@fe80::1", "true"},
       {"-P", "2200", "--", "root@[fe80::1]:/d"}, shell + " -p 2200"},
      {"[fe80::1]", {"--", "root@fe80::1", "true"}, {"--", "root@[fe80::1]:/d"}, shell},
      {"[10.0.0.3]:2022", {"-p", "2022", "--", "root@10.0.0.3", "true"},
       {"-P", "2022", "--", "root@10.0.0.3:/d"}, shell + " -p 2022"},
  };
  for (const auto& c : cases) {
    auto ssh = sshCommandContext(nullptr, "root", c.host, {}, "true");
    ASSERT_TRUE(ssh) << c.host;
    EXPECT_EQ(std::vector<std::string>(ssh->argv.begin() + 1, ssh->argv.end()), c.sshTail)
        << c.host;
    auto scp = scpDownloadCommand("root", c.host, {}, "/d", "out");
    ASSERT_TRUE(scp) << c.host;
    auto scpTail = c.scpTail;
    scpTail.push_back("out");
    EXPECT_EQ(std::vector<std::string>(scp->argv.begin() + 1, scp->argv.end()), scpTail)
        << c.host;
    EXPECT_EQ(*rsyncRemoteShell("root", c.host), c.rsyncShell) << c.host;

    // The real ssh program reads the vector as meant (-G prints its settings, connects nowhere).
    Command settings = *ssh;
    // -G goes right after the program name so ssh reads it as an option. ssh then prints its
    // resolved settings without connecting.
    settings.argv.insert(settings.argv.begin() + 1, "-G");
    CapturedOutput run = captureOutput(settings);
    ASSERT_TRUE(run.status) << run.err;
    // The second-to-last element of sshTail is "root@host". The port defaults to 22 when no -p is
    // given.
    std::string host = c.sshTail[c.sshTail.size() - 2].substr(5);  // after "root@"
    std::string port = c.sshTail[0] == "-p" ? c.sshTail[1] : "22";
    // The leading and trailing line feeds make each check match a whole settings line.
    EXPECT_THAT(run.out, ::testing::HasSubstr("\nhostname " + host + "\n")) << c.host;
    EXPECT_THAT(run.out, ::testing::HasSubstr("\nport " + port + "\n")) << c.host;
  }
}

TEST(RemoteCommand, EveryBuilderRefusesABadTarget) {
  struct Target {
    std::string user, host, error;
  };
  // The last target is bad in both fields and must report the user error, because the user is
  // validated first.
  std::vector<Target> targets = {
      {"", "rp1", "SSH user is required"},
      {"-oProxyCommand=sh", "rp1", "invalid SSH user \"-oProxyCommand=sh\"" + kUserPatternError},
      {"root", "", "SSH host is required"},
      {"", "a b", "SSH user is required"},
  };
  for (const auto& t : targets) {
    auto ctx = Context::background();
    std::vector<std::string> errors = {
        errorText(sshCommandContext(ctx, t.user, t.host, standardSSHOptions(), "true")),
        errorText(scpCommand(t.user, t.host, {}, "/d", {"f"})),
        errorText(scpDownloadCommand(t.user, t.host, {}, "/p", "d")),
        errorText(scpDownloadSourcesCommand(t.user, t.host, {}, "d", {"/p"})),
        errorText(rsyncRemotePath(t.user, t.host, "/p")),
        errorText(rsyncRemoteShell(t.user, t.host)),
        errorText(runRemoteCommand(ctx, t.user, t.host, "true").status),
        errorText(sshCaptureOutput(t.user, t.host, "true").status),
    };
    EXPECT_THAT(errors, ::testing::Each(t.error)) << t.user << "@" << t.host;
    // A refused target runs nothing, so no output is collected.
    EXPECT_EQ(runRemoteCommand(ctx, t.user, t.host, "true").output, "");
  }
}

}  // namespace
}  // namespace qv::remote
