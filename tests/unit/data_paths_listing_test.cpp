/*
 * Tests path validation, session date parsing, artifact extraction, the GET /api/data listing, and
 * recursive removal that does not follow symbolic links. validatePathSafe is checked against a
 * table of accepted and rejected session and file names. The listing tests build a session tree in
 * DataDirTest's temporary directory, set modification times with utimes, and read back the
 * handler's JSON. Sessions are ordered by the date and time taken from their name when it parses,
 * otherwise from the directory's time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "data/data_listing.h"
#include "data/path_safety.h"
#include "data/remove_tree.h"
#include "data_test_support.h"

namespace qv::data {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;

// The table implies each name is first normalised lexically: './run1/' becomes run1 and 'a/..'
// becomes '.'. A name is then an invalid name if it still holds a slash or backslash, any '..', a
// leading slash or a NUL, and an invalid path if it reduces to '.'.
TEST(ValidatePathSafe, Table) {
  using namespace std::string_literals;
  const std::string base = "/srv/data";
  struct Case {
    std::string session, file, result;  // result: the path, or "!" + error text
  } cases[] = {
      {"", "", "!session name cannot be empty"},
      {"", "f.bin", "!session name cannot be empty"},
      {"run1", "", "/srv/data/run1"},
      {"run1", "f.bin", "/srv/data/run1/f.bin"},
      {"my run", "a b.csv", "/srv/data/my run/a b.csv"},
      {"./run1/", "./f.bin", "/srv/data/run1/f.bin"},
      {"%2e%2e", "%2f", "/srv/data/%2e%2e/%2f"},  // escapes are not decoded twice
      {"..", "", "!invalid session name"},
      {"../x", "", "!invalid session name"},
      {"a/b", "", "!invalid session name"},
      {"a\\b", "", "!invalid session name"},
      {"..\\x", "", "!invalid session name"},
      {"x..y", "", "!invalid session name"},
      {"/etc", "", "!invalid session name"},
      {"/", "", "!invalid session name"},
      {"a\0b"s, "", "!invalid session name"},
      {"a/../../etc", "", "!invalid session name"},
      {".", "", "!invalid session path"},
      {"a/..", "", "!invalid session path"},
      {"run1", "../f", "!invalid file name"},
      {"run1", "f/../../x", "!invalid file name"},
      {"run1", "sub/f.bin", "!invalid file name"},
      {"run1", "sub\\f.bin", "!invalid file name"},
      {"run1", "/etc/passwd", "!invalid file name"},
      {"run1", "f..bin", "!invalid file name"},
      {"run1", "f.bin\0.txt"s, "!invalid file name"},
      {"run1", ".", "!invalid file path"},
      {"run1", "x/..", "!invalid file path"},
  };
  for (const Case& c : cases) {
    auto got = validatePathSafe(base, c.session, c.file);
    // Folds success and failure into one string, so a single column covers both.
    std::string text = got ? *got : "!" + got.error().message();
    EXPECT_EQ(text, c.result) << "session " << ::testing::PrintToString(c.session) << ", file "
                              << ::testing::PrintToString(c.file);
  }
}

// A name of the form YYYYMMDD-HHMMSS with a real calendar date and time gives the date and time
// directly. Anything else falls back to the directory time, read as local time. That includes
// 20230229 (not a leap year), hour 24, second 60, a wrong separator or a shifted dash.
TEST(ParseSessionDateTime, NameOrDirectoryTime) {
  std::tm tm{};
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto dirTime = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(parseSessionDateTime("20240315-101112", dirTime), P("2024-03-15", "10:11:12"));
  EXPECT_EQ(parseSessionDateTime("20240229-235959", dirTime), P("2024-02-29", "23:59:59"));
  for (const char* other :
       {"run1", "20230229-101112", "20240315-241112", "20240315_101112", "2024031-1011122",
        "20241315-101112", "20240315-10111x", "20240315-101160"}) {
    EXPECT_EQ(parseSessionDateTime(other, dirTime), P("2023-07-04", "05:06:07")) << other;
  }
}

// The artifact is the second underscore-separated field, with no split at the dot, so 'a_b.bin'
// gives 'b.bin'. A missing or empty second field gives an empty string.
TEST(ExtractArtifact, SecondField) {
  EXPECT_EQ(extractArtifact("Wave_A1_000.BIN"), "A1");
  EXPECT_EQ(extractArtifact("a_b.bin"), "b.bin");
  EXPECT_EQ(extractArtifact("data.bin"), "");
  EXPECT_EQ(extractArtifact("a__b"), "");
}

class DataListing : public DataDirTest {
 protected:
  // Sets both access and modification time, in whole seconds.
  void setTimes(const std::string& path, std::time_t t) {
    timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  // Runs GET /api/data and parses the body, checking the status, content type and trailing newline
  // on the way.
  nlohmann::json list() {
    http::ResponseRecorder w;
    auto req = http::makeRequest("GET", "/api/data");
    dataHandler(req, w);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(w.body.ends_with("\n"));
    return nlohmann::json::parse(w.body);
  }
};

// An empty data directory lists as [] plus a newline. A missing one gives kNotFound from
// listDataSessions. POST is refused with 405 and a plain-text body.
TEST_F(DataListing, EmptyAndMissing) {
  http::ResponseRecorder w;
  auto req = http::makeRequest("GET", "/api/data");
  dataHandler(req, w);
  EXPECT_EQ(w.body, "[]\n");

  auto missing = listDataSessions(dataDir + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kNotFound));

  http::ResponseRecorder post;
  auto postReq = http::makeRequest("POST", "/api/data");
  dataHandler(postReq, post);
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.body, "Method Not Allowed\n");
}

TEST_F(DataListing, SessionsNewestFirstWithFiles) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 15;
  tm.tm_hour = 10;
  tm.tm_min = 11;
  tm.tm_sec = 12;
  tm.tm_isdst = -1;
  std::time_t sameAsName = std::mktime(&tm);

  writeFile(dataDir + "/20240315-101112/Wave_A1_000.BIN", "12345678");
  writeFile(dataDir + "/20240315-101112/notes.txt", "ab");
  writeFile(dataDir + "/20240315-101112/sub/hidden.bin", "x");
  writeFile(dataDir + "/run2/a.csv", "1");
  setTimes(dataDir + "/run2", sameAsName);  // same date and time: name order decides
  writeFile(dataDir + "/20200101-000000/z_B7_1.bin", "1");
  writeFile(dataDir + "/20200101-000000/a.bin", "1");
  writeFile(dataDir + "/my run/a b.csv", "xyz");
  setTimes(dataDir + "/my run", sameAsName - 86400);
  fs::create_directories(dataDir + "/onlysub/inner");
  writeFile(dataDir + "/onlysub/inner/f.bin", "1");
  writeFile(dataDir + "/loose.bin", "not in a session");
  fs::create_symlink(dataDir + "/run2", dataDir + "/linked");

  auto sessions = list();
  std::vector<std::string> names;
  for (const auto& s : sessions) names.push_back(s["name"]);
  // On equal date and time, names sort descending: run2 comes before 20240315-101112 because 'r'
  // sorts after '2'.
  EXPECT_EQ(names,
            (std::vector<std::string>{"run2", "20240315-101112", "my run", "20200101-000000"}));

  const auto& first = sessions[1];
  EXPECT_EQ(first["date"], "2024-03-15");
  EXPECT_EQ(first["time"], "10:11:12");
  EXPECT_EQ(first["artifact"], "A1");
  // Only files directly inside the session count, 8 + 2 = 10 bytes; sub/hidden.bin is left out.
  EXPECT_EQ(first["totalSizeBytes"], 10);
  ASSERT_EQ(first["files"].size(), 2u);
  EXPECT_EQ(first["files"][0]["name"], "Wave_A1_000.BIN");
  EXPECT_EQ(first["files"][0]["type"], "bin");
  EXPECT_EQ(first["files"][0]["sizeBytes"], 8);
  // A .bin file links to the parse endpoint, and any other file links to the static /data path.
  EXPECT_EQ(first["files"][0]["url"],
            "/api/data/parse?session=20240315-101112&file=Wave_A1_000.BIN");
  EXPECT_EQ(first["files"][1]["type"], "other");
  EXPECT_EQ(first["files"][1]["url"], "/data/20240315-101112/notes.txt");

  EXPECT_EQ(sessions[0]["date"], "2024-03-15");
  EXPECT_EQ(sessions[0]["time"], "10:11:12");
  EXPECT_EQ(sessions[0]["artifact"], "");

  // 'my run' was set one day earlier than the other two, so its date is the 14th. A space becomes
  // %20 in the path URL but + in the query string.
  const auto& spaced = sessions[2];
  EXPECT_EQ(spaced["date"], "2024-03-14");
  EXPECT_EQ(spaced["files"][0]["url"], "/data/my%20run/a%20b.csv");
  EXPECT_EQ(spaced["files"][0]["downloadUrl"], "/api/data/file?session=my+run&file=a+b.csv");
  EXPECT_EQ(spaced["files"][0]["type"], "csv");

  // The first .bin file that names an artifact: a.bin names none.
  EXPECT_EQ(sessions[3]["artifact"], "B7");
}

// Key order shows only in the raw body, not in parsed JSON, so the test searches the text.
TEST_F(DataListing, FieldOrder) {
  writeFile(dataDir + "/s/x_A_1.png", "p");
  http::ResponseRecorder w;
  auto req = http::makeRequest("GET", "/api/data");
  dataHandler(req, w);
  std::string body = w.body;
  auto at = [&](const char* key) { return body.find(std::string("\"") + key + "\":"); };
  EXPECT_LT(at("name"), at("date"));
  EXPECT_LT(at("date"), at("time"));
  EXPECT_LT(at("time"), at("artifact"));
  EXPECT_LT(at("artifact"), at("totalSizeBytes"));
  EXPECT_LT(at("totalSizeBytes"), at("files"));
  std::string file = body.substr(at("files"));
  // modTime varies from run to run, so the text is checked up to the opening quote of that value
  // and again from its closing quote onward.
  EXPECT_NE(file.find(R"({"name":"x_A_1.png","type":"png","sizeBytes":1,"modTime":")"),
            std::string::npos)
      << file;
  EXPECT_NE(
      file.find(
          R"(","url":"/data/s/x_A_1.png","downloadUrl":"/api/data/file?session=s&file=x_A_1.png"}]}])"),
      std::string::npos)
      << file;
}

class RemoveTree : public DataDirTest {};

// Symbolic links are removed themselves and their targets are kept, whether the link is inside the
// tree or is the path given. A path that does not exist counts as success.
TEST_F(RemoveTree, NeverFollowsLinks) {
  writeFile(root + "/outside/keep.txt", "keep");
  writeFile(dataDir + "/s/a/b/c.txt", "x");
  fs::create_symlink(root + "/outside", dataDir + "/s/dirlink");
  fs::create_symlink(root + "/outside/keep.txt", dataDir + "/s/filelink");
  fs::create_symlink(root + "/outside", dataDir + "/toplink");

  EXPECT_TRUE(removeAllNoFollow(dataDir + "/s").has_value());
  EXPECT_TRUE(removeAllNoFollow(dataDir + "/toplink").has_value());
  EXPECT_TRUE(removeAllNoFollow(dataDir + "/never-there").has_value());
  EXPECT_FALSE(fs::exists(dataDir + "/s"));
  EXPECT_FALSE(fs::is_symlink(dataDir + "/toplink"));
  EXPECT_EQ(readAll(root + "/outside/keep.txt"), "keep");
}

}  // namespace
}  // namespace qv::data
