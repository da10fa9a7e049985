/*
 * Tests application configuration loading and saving, the .env reader and atomic file writes. The
 * fixture gives each test a fresh temporary root holding a working directory (made current) and an
 * XDG configuration home, clears the environment variables these tests touch, and resets the
 * settings. It also installs seams so password hashing and the storage of the hash and presets go
 * through fixture fields that tests can inspect. TearDown restores the working directory, the
 * saved environment and the settings, so tests do not leak state into each other.
 */
#include "core/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/atomic_file.h"
#include "core/dotenv.h"
#include "core/fs_util.h"
#include "core/paths.h"

namespace qv {
namespace {
namespace fs = std::filesystem;

// A scratch working directory and configuration home; the environment is restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep directories apart across parallel runs and tests; any
    // leftover from an earlier run is removed first.
    root = fs::temp_directory_path() /
           ("qv-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "work");
    oldCwd = fs::current_path();
    fs::current_path(root / "work");
    for (const char* v : {"BIND_ADDRESS", "WEBUI_PORT", "PORT", "AUTH_PASSWORD", "UPDATE_URL",
                          "BITSTREAM_BASE_URL", "DOCS_URL", "XDG_CONFIG_HOME", "QV_TEST_VAR"}) {
      // Only variables that were set are saved, so unset ones stay unset after TearDown.
      if (const char* old = std::getenv(v)) saved[v] = old;
      ::unsetenv(v);
    }
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    resetAppSettings();
    // The hasher returns "hashed:" plus the password, and the getters and setters read and write
    // the fixture's hash and presets, so tests check those fields directly.
    installAppConfigSeams(AppConfigSeams{
        [](const std::string& p) -> Result<std::string> { return "hashed:" + p; },
        [this] { return hash; }, [this](const std::string& h) { hash = h; },
        [this] { return presets; }, [this](const nlohmann::ordered_json& p) { presets = p; }});
  }
  void TearDown() override {
    fs::current_path(oldCwd);
    fs::remove_all(root);
    for (const char* v : {"BIND_ADDRESS", "WEBUI_PORT", "PORT", "AUTH_PASSWORD", "UPDATE_URL",
                          "BITSTREAM_BASE_URL", "DOCS_URL", "XDG_CONFIG_HOME", "QV_TEST_VAR"}) {
      ::unsetenv(v);
    }
    for (auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
    resetAppSettings();
  }
  // The file under XDG_CONFIG_HOME, used when the working directory has no config.json.
  std::string configPath() { return (root / "config/quelvane-webui/config.json").string(); }
  void writeConfig(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  fs::path root, oldCwd;
  std::map<std::string, std::string> saved;
  std::string hash;
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
};

// With no file, loading gives defaults and creates nothing; saving then creates the file with
// owner read and write only.
TEST_F(ConfigTest, NoFileGivesDefaultsAndWritesNothing) {
  loadAppConfig();
  AppSettings s = appSettings();
  EXPECT_EQ(s.webUIPort, "3334");
  EXPECT_EQ(s.bindAddress, "");
  EXPECT_EQ(s.sessionDays, 30);
  EXPECT_TRUE(s.updateBaseURL.ends_with('/'));
  EXPECT_EQ(hash, "");
  EXPECT_FALSE(fs::exists(configPath()));
  ASSERT_TRUE(saveAppConfig());
  EXPECT_TRUE(fs::exists(configPath()));
  EXPECT_EQ(fs::status(configPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigTest, SaveWritesEffectiveValuesInFieldOrder) {
  ::setenv("UPDATE_URL", "http://updates.test/x", 1);
  loadAppConfig();
  ASSERT_TRUE(saveAppConfig());
  auto text = readFile(configPath());
  ASSERT_TRUE(text);
  // Saved text has no trailing newline, keys follow field order without an empty bind, URLs gain a
  // trailing slash and authEnabled is not written.
  EXPECT_FALSE(text->ends_with('\n'));
  auto doc = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionDays", "port", "updateURL", "bitstreamURL",
                                            "docsURL"}));
  EXPECT_EQ(doc["updateURL"], "http://updates.test/x/");
  EXPECT_FALSE(doc.contains("authEnabled"));
}

// A plaintext authPassword is hashed through the seam and the file is rewritten with passwordHash
// instead.
TEST_F(ConfigTest, LegacyPasswordIsMigratedAndRemovedFromTheFile) {
  writeConfig(configPath(), R"({"authPassword": "correct horse battery"})");
  loadAppConfig();
  EXPECT_EQ(hash, "hashed:correct horse battery");
  auto doc = nlohmann::json::parse(*readFile(configPath()));
  EXPECT_EQ(doc["passwordHash"], "hashed:correct horse battery");
  EXPECT_FALSE(doc.contains("authPassword"));
}

// The environment beats the file for bind, port and docs URL; a sessionDays of 0 yields 30, a file
// URL gains its slash, and an unknown key is tolerated.
TEST_F(ConfigTest, LayersOverrideInOrder) {
  writeConfig(configPath(), R"({"bind": "10.0.0.1", "port": "4000", "sessionDays": 0,
      "updateURL": "http://u.test", "docsURL": "http://d.test", "unknown": [1]})");
  ::setenv("BIND_ADDRESS", "0.0.0.0", 1);
  ::setenv("PORT", "5000", 1);
  ::setenv("DOCS_URL", "http://docs.env", 1);
  loadAppConfig();
  AppSettings s = appSettings();
  EXPECT_EQ(s.bindAddress, "0.0.0.0");
  EXPECT_EQ(s.webUIPort, "5000");
  EXPECT_EQ(s.sessionDays, 30);
  EXPECT_EQ(s.updateBaseURL, "http://u.test/");
  EXPECT_EQ(s.docsURL, "http://docs.env/");
  EXPECT_EQ(getDocsURL(), "http://docs.env/");
}

// A bind address marked as coming from the flag survives loading over both environment and file.
TEST_F(ConfigTest, BindFlagBeatsEnvironmentAndFile) {
  writeConfig(configPath(), R"({"bind": "10.0.0.1"})");
  ::setenv("BIND_ADDRESS", "0.0.0.0", 1);
  updateAppSettings([](AppSettings& s) {
    s.bindAddress = "::1";
    s.bindFromFlag = true;
  });
  loadAppConfig();
  EXPECT_EQ(appSettings().bindAddress, "::1");
}

// A config.json in the working directory is read first and saved back there, leaving the XDG path
// untouched.
TEST_F(ConfigTest, WorkingDirectoryFileIsReadAndSavedBack) {
  writeConfig((root / "work/config.json").string(), R"({"port": "4100"})");
  loadAppConfig();
  EXPECT_EQ(appSettings().webUIPort, "4100");
  ASSERT_TRUE(saveAppConfig());
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_NE(readFile("config.json")->find("\"port\": \"4100\""), std::string::npos);
}

TEST_F(ConfigTest, InvalidFilesAreRefused) {
  // Refused: trailing garbage, wrong value types, a non-object top level, presets that are not an
  // array and fractional days; "null" is accepted.
  for (const char* text : {R"({"port": "1"} x)", R"({"sessionDays": "x"})", R"([1])",
                           R"({"observationPresets": {}})", R"({"sessionDays": 1.5})"}) {
    EXPECT_FALSE(parseAppConfig(text)) << text;
  }
  EXPECT_TRUE(parseAppConfig("null"));
}

TEST_F(ConfigTest, InvalidFileEndsTheProcessWithTheFatalLine) {
  writeConfig(configPath(), R"({"sessionDays": "x"})");
  // EXPECT_EXIT runs the load in a child process and matches the fatal message against the
  // pattern.
  EXPECT_EXIT(loadAppConfig(), ::testing::ExitedWithCode(1),
              "refusing to start: .*config.json is not valid JSON \\(.*\\)\\. Restore or remove "
              "the file, then retry\\.");
}

TEST_F(ConfigTest, DotEnvRules) {
  // Covers a comment, an export prefix, quotes, '#' inside quotes, surrounding blanks, CR and a
  // line without '='; an empty QV_OTHER is overwritten, while a set QV_TEST_VAR is kept on the
  // second load.
  std::ofstream(".env")
      << "# comment\nexport QV_TEST_VAR=\"4000\"\nNOEQUALS\n QV_OTHER = 'x#y' \r\n";
  ::setenv("QV_OTHER", "", 1);
  loadDotEnvFile(".env");
  EXPECT_STREQ(std::getenv("QV_TEST_VAR"), "4000");
  EXPECT_STREQ(std::getenv("QV_OTHER"), "x#y");
  ::setenv("QV_TEST_VAR", "real", 1);
  loadDotEnvFile(".env");
  EXPECT_STREQ(std::getenv("QV_TEST_VAR"), "real");
  ::unsetenv("QV_OTHER");
}

TEST_F(ConfigTest, WriteFileAtomicReplacesAndLeavesNoTemporary) {
  // Missing parent directories are created, the second write replaces the first and only one
  // regular file remains; a path below a regular file fails.
  std::string path = (root / "sub/dir/file.json").string();
  ASSERT_TRUE(writeFileAtomic(path, "one", 0644));
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600));
  EXPECT_EQ(*readFile(path), "two");
  int files = 0;
  for (auto& e : fs::directory_iterator(root / "sub/dir")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(writeFileAtomic((root / "sub/dir/file.json/x").string(), "x", 0600));
}

}  // namespace
}  // namespace qv
