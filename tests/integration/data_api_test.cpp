/*
 * Drives a running server over HTTP to test the data endpoints: the session listing, single-file
 * download, session and batch zip downloads, deletion, mock sessions and waveform parsing. For
 * each test the DataAPI fixture starts a fresh server and logs in. The test writes files straight
 * into the server's data directory with put, then compares the status, headers and body of each
 * reply. Zip replies are unpacked with libarchive through readZip, where it matters both through
 * the central directory and through the local headers. After every test the server's stderr must
 * hold only allowed lines.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "auth_session.h"
#include "http_client.h"
#include "server_process.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// One unpacked zip member as readZip saw it; mode and mtime stay 0 unless the entry header carries
// them.
struct ZipEntry {
  std::string name;
  std::string data;
  mode_t mode = 0;
  std::time_t mtime = 0;
};

// Reads a zip with libarchive: through its central directory (seekable) or front to back
// through the local headers (streamable), so both halves of the archive are checked.
std::vector<ZipEntry> readZip(const std::string& bytes, bool streamable = false) {
  std::vector<ZipEntry> entries;
  // UTF-8 entry names can then be read as they are.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_read_new();
  if (streamable) {
    archive_read_support_format_zip_streamable(a);
  } else {
    archive_read_support_format_zip_seekable(a);
  }
  // A reply that is not a zip records a failure and yields no entries, so the name comparisons
  // that follow fail as well.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << "not a zip: " << archive_error_string(a);
    archive_read_free(a);
    return entries;
  }
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ZipEntry z;
    const char* name = archive_entry_pathname_utf8(e);
    // A name that cannot be given as UTF-8 gets a placeholder, which then shows up in the name
    // comparisons.
    z.name = name != nullptr ? name : "(unreadable name)";
    z.mode = archive_entry_mode(e);
    z.mtime = archive_entry_mtime(e);
    // Member data is copied in 64 KiB reads. archive_read_data returns 0 at the member's end and a
    // negative value on a corrupt or cut-off member, which the check below reports with the
    // member's name.
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      z.data.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << z.name << ": " << archive_error_string(a);
    entries.push_back(std::move(z));
  }
  // The header loop must stop at ARCHIVE_EOF; any other code means the archive broke off partway.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return entries;
}

// Member names in archive order, so a whole listing, order included, is compared in one
// expectation.
std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Content of the viewer page that start(true) writes; zips are expected to carry it unchanged as
// viewer.html.
const std::string kViewer = "<!doctype html><title>viewer</title>";

// Fixture that gives each test its own work directory, server, data directory and login cookie.
// allowedLog holds the log lines a test may add beyond the defaults; TearDown checks the server's
// stderr against it.
class DataAPI : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override {
    if (!server) return;
    // Stderr is read first, then the server is stopped, so its process is gone before its work
    // tree is removed.
    std::string log = server->stderrText();
    server.reset();
    // This is appended here rather than set in SetUp, so tests that overwrite allowedLog, like
    // ZipWithoutViewerPage, still accept the login line.
    allowedLog.push_back("[AUDIT] event=login_success");
    EXPECT_TRUE(unexpectedLogLines(log, allowedLog).empty()) << log;
    removeTree(work);
  }
  // Builds a fresh work directory and server. With withViewer the page is written to
  // webui/static/viewer.html under the work directory, and the zip endpoints then add it. data is
  // set to the server's data directory, which put writes into.
  void start(bool withViewer) {
    work = makeTempDir("qv-data-work");
    if (withViewer) {
      fs::create_directories(work + "/webui/static");
      std::ofstream(work + "/webui/static/viewer.html") << kViewer;
    }
    ServerProcess::Options o;
    o.workDir = work;
    server = std::make_unique<ServerProcess>(withTestPassword(o));
    data = server->dataDir();
    cookie = loginCookie(*server);
    // cookie is later used as a whole request header line. A fatal failure here during SetUp keeps
    // the test body from running.
    ASSERT_FALSE(cookie.empty());
  }
  // Writes content byte for byte to data/rel and creates the parent directories, so a rel such as
  // s1/x.csv also creates the session directory s1.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(data + "/" + rel).parent_path());
    std::ofstream(data + "/" + rel, std::ios::binary) << content;
  }
  std::string url(const std::string& pathAndQuery) { return server->baseURL() + pathAndQuery; }
  // Every POST carries the login cookie and a JSON content type, even with the default empty body.
  HttpResponse post(const std::string& pathAndQuery, const std::string& body = "") {
    HttpRequest req;
    req.method = "POST";
    req.url = url(pathAndQuery);
    req.body = body;
    req.headers = {cookie, "Content-Type: application/json"};
    return httpDo(req);
  }
  // Error replies are plain text: the message plus one trailing newline, sent as UTF-8 text with
  // nosniff.
  static void expectPlainError(const HttpResponse& res, long status, const std::string& text) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.body, text + "\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }

  std::string work;
  std::string data;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> allowedLog;
  std::string cookie;
};

// A fresh data directory lists as an empty JSON array with a newline.
TEST_F(DataAPI, ListsSessions) {
  auto empty = httpGet(url("/api/data"), {cookie});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  put("20240315-101112/Wave_A1_000.BIN", "12345678");
  put("my run/a b.csv", "1,2\n");
  put("bitstreams/250-12-sum-1024.json", "{}");  // the default bitstreams directory is no session
  fs::create_directories(data + "/only-subdirs/sub");
  // Only directories with files directly inside count as sessions. bitstreams and only-subdirs are
  // left out, so two entries remain.
  auto res = httpGet(url("/api/data"), {cookie});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  auto list = nlohmann::json::parse(res.body);
  ASSERT_EQ(list.size(), 2u);
  // date is built from the name's first eight digits (20240315 gives 2024-03-15); artifact is the
  // middle part of Wave_A1_000.BIN.
  EXPECT_EQ(list[1]["name"], "20240315-101112");
  EXPECT_EQ(list[1]["date"], "2024-03-15");
  EXPECT_EQ(list[1]["artifact"], "A1");
  // Spaces in both the session name and the file name are percent-encoded in the listed URL.
  EXPECT_EQ(list[0]["files"][0]["url"], "/data/my%20run/a%20b.csv");

  // The URLs of the listing work.
  auto viaData = httpGet(url(list[0]["files"][0]["url"].get<std::string>()), {cookie});
  EXPECT_EQ(viaData.body, "1,2\n");
  auto viaFile = httpGet(url(list[0]["files"][0]["downloadUrl"].get<std::string>()), {cookie});
  EXPECT_EQ(viaFile.body, "1,2\n");

  expectPlainError(post("/api/data"), 405, "Method Not Allowed");
}

TEST_F(DataAPI, DownloadsOneFile) {
  put("s1/x.JSON", "{}");
  put("s1/w.csv", "a,b\n");
  put("s1/p.PNG", "png");
  put("s1/noext", "raw");
  put("s1/日本語 file.bin", "bin");
  fs::create_directories(data + "/s1/sub");
  // param is the query form of file. The last case uses percent-encoded UTF-8 and + for the space,
  // and Content-Disposition must carry the decoded name.
  struct Case {
    std::string file, param, type, body;
  } ok[] = {
      {"x.JSON", "x.JSON", "application/json", "{}"},
      {"w.csv", "w.csv", "text/csv; charset=utf-8", "a,b\n"},
      {"p.PNG", "p.PNG", "image/png", "png"},
      {"noext", "noext", "application/octet-stream", "raw"},
      {"日本語 file.bin", "%E6%97%A5%E6%9C%AC%E8%AA%9E+file.bin", "application/octet-stream",
       "bin"},
  };
  // The content type follows the extension regardless of case (.JSON, .PNG). A missing or unlisted
  // extension gives octet-stream.
  for (const Case& c : ok) {
    auto res = httpGet(url("/api/data/file?session=s1&file=" + c.param), {cookie});
    EXPECT_EQ(res.status, 200) << c.file;
    EXPECT_EQ(res.header("Content-Type"), c.type) << c.file;
    EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(res.body, c.body);
  }

  // Parameters are decoded before they are checked, so %2f, %5c and %00 are caught as well as a
  // literal ../. %252e%252e decodes once to the literal name %2e%2e, which passes and simply does
  // not exist. A session of . passes the name check but fails the path check.
  struct Bad {
    std::string query;
    long status;
    std::string text;
  } bad[] = {
      {"session=s1", 400, "Missing session or file parameter"},
      {"file=w.csv", 400, "Missing session or file parameter"},
      {"session=s1&file=missing.csv", 404, "File not found"},
      {"session=s1&file=sub", 400, "Requested path is a directory"},
      {"session=s1&file=../s1/w.csv", 400, "invalid file name"},
      {"session=s1&file=..%2fs1%2fw.csv", 400, "invalid file name"},
      {"session=%2e%2e&file=etc", 400, "invalid session name"},
      {"session=s1%00x&file=w.csv", 400, "invalid session name"},
      {"session=s1&file=w.csv%00.txt", 400, "invalid file name"},
      {"session=s1%5c..&file=w.csv", 400, "invalid session name"},
      {"session=%2Fetc&file=passwd", 400, "invalid session name"},
      {"session=%252e%252e&file=w.csv", 404, "File not found"},  // a literal name inside
      {"session=.&file=w.csv", 400, "invalid session path"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    expectPlainError(httpGet(url("/api/data/file?" + b.query), {cookie}), b.status, b.text);
  }
  expectPlainError(post("/api/data/file?session=s1&file=w.csv"), 405, "Method Not Allowed");
}

TEST_F(DataAPI, SessionZipIsStreamedWithTimesAndModes) {
  // Varied bytes, so that even compressed the archive outgrows one response buffer.
  std::string samples;
  // Pseudo-random bytes, 400000 in all, each taken from the top byte of a linear congruential
  // state.
  for (std::uint32_t i = 0, x = 1; i < 400000; ++i) {
    x = x * 1103515245u + 12345u;
    samples.push_back(static_cast<char>(x >> 24));
  }
  put("s1/b_A1_000.bin", samples);
  put("s1/a.csv", "Time(us),Voltage(V)\n");
  put("s1/波形.png", "png");
  // The zip does not descend into subdirectories, so this file must not appear.
  put("s1/sub/ignored.txt", "not part of the zip");
  ::chmod((data + "/s1/a.csv").c_str(), 0640);
  ::chmod((data + "/s1/b_A1_000.bin").c_str(), 0755);
  // Sets both the access time and the modification time of a.csv to 1700000000 seconds, which is
  // read back as the entry's mtime.
  timeval t[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimes((data + "/s1/a.csv").c_str(), t);

  auto res = httpGet(url("/api/data/download?session=s1"), {cookie});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/zip");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"session_s1.zip\"");
  EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");  // sent while it is built

  // Both readings must agree on the names in order, with viewer.html last, and on the contents.
  // Modes are compared only through the central directory, where zip keeps the Unix permission
  // bits.
  for (bool streamable : {false, true}) {
    SCOPED_TRACE(streamable ? "local headers" : "central directory");
    auto entries = readZip(res.body, streamable);
    ASSERT_EQ(names(entries),
              (std::vector<std::string>{"a.csv", "b_A1_000.bin", "波形.png", "viewer.html"}));
    EXPECT_EQ(entries[0].data, "Time(us),Voltage(V)\n");
    EXPECT_EQ(entries[0].mtime, 1700000000);
    // EXPECT_TRUE instead of EXPECT_EQ keeps gtest from printing 400000 bytes on a mismatch.
    EXPECT_TRUE(entries[1].data == samples);
    EXPECT_EQ(entries[2].data, "png");
    EXPECT_EQ(entries[3].data, kViewer);
    if (!streamable) {
      EXPECT_EQ(entries[0].mode, S_IFREG | 0640);
      EXPECT_EQ(entries[1].mode, S_IFREG | 0755);
    }
  }

  // A missing session, an unknown session and a traversal name each get their own status and
  // message.
  expectPlainError(httpGet(url("/api/data/download"), {cookie}), 400, "Missing session parameter");
  expectPlainError(httpGet(url("/api/data/download?session=nope"), {cookie}), 404,
                   "Session directory not found");
  expectPlainError(httpGet(url("/api/data/download?session=.."), {cookie}), 400,
                   "invalid session name");
  expectPlainError(post("/api/data/download?session=s1"), 405, "Method Not Allowed");
}

TEST_F(DataAPI, BatchZip) {
  put("a/1.csv", "one");
  put("b/2.csv", "two");
  put("b/3.bin", "three");
  put("c/4.csv", "four");
  put("outside.csv", "not a session");

  // In the comma list, the empty item, the ../a traversal and the unknown session are skipped and
  // the request still succeeds. Members are prefixed with their session directory. outside.csv at
  // the top level is never included.
  auto viaGet = httpGet(url("/api/data/download-batch?sessions=a,,b,../a,missing"), {cookie});
  ASSERT_EQ(viaGet.status, 200);
  EXPECT_EQ(viaGet.header("Content-Type"), "application/zip");
  // The name carries an eight-digit and six-digit timestamp, so only its shape is checked.
  EXPECT_TRUE(
      std::regex_match(viaGet.header("Content-Disposition"),
                       std::regex(R"(attachment; filename="quelvane_batch_\d{8}-\d{6}\.zip")")))
      << viaGet.header("Content-Disposition");
  EXPECT_EQ(names(readZip(viaGet.body)),
            (std::vector<std::string>{"a/1.csv", "b/2.csv", "b/3.bin", "viewer.html"}));

  // The JSON form keeps the given order, c before a, and trims the spaces around names.
  auto viaPost = post("/api/data/download-batch", R"({"sessions":[" c ","a"]})");
  ASSERT_EQ(viaPost.status, 200);
  auto entries = readZip(viaPost.body);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"c/4.csv", "a/1.csv", "viewer.html"}));
  EXPECT_EQ(entries[0].data, "four");

  expectPlainError(httpGet(url("/api/data/download-batch"), {cookie}), 400,
                   "No sessions specified");
  expectPlainError(post("/api/data/download-batch", R"({"sessions":[]})"), 400,
                   "No sessions specified");
  // A body that is not JSON and a sessions value that is not an array both count as invalid JSON.
  expectPlainError(post("/api/data/download-batch", "{not json"), 400, "Invalid JSON body");
  expectPlainError(post("/api/data/download-batch", R"({"sessions":"a"})"), 400,
                   "Invalid JSON body");
  // This local put hides the fixture's put helper for the rest of the test.
  HttpRequest put;
  put.method = "PUT";
  put.url = url("/api/data/download-batch");
  put.headers = {cookie};
  expectPlainError(httpDo(put), 405, "Method Not Allowed");
}

// Replaces the fixture's server with one started without the viewer page. The zip then holds only
// the session's files, and the server logs a warning that names the failed open.
TEST_F(DataAPI, ZipWithoutViewerPage) {
  server.reset();
  removeTree(work);
  start(false);
  put("s/1.csv", "one");
  auto res = httpGet(url("/api/data/download?session=s"), {cookie});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(names(readZip(res.body)), std::vector<std::string>{"1.csv"});
  std::string log = server->stderrText();
  EXPECT_NE(log.find("viewer.html not found, skipping inclusion in zip: open "), std::string::npos)
      << log;
  // This is set after the check so TearDown accepts the warning; TearDown still adds the login
  // line.
  allowedLog = {"viewer.html not found, skipping inclusion in zip"};
}

// A symlink inside a session and a session that is itself a symlink both point at a directory
// outside the data root. Deleting them must remove only the links.
TEST_F(DataAPI, DeletesSessionsButNothingOutside) {
  fs::path outside = server->root() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  put("good/1.csv", "1");
  put("linked/1.csv", "1");
  fs::create_symlink(outside, data + "/linked/out");
  fs::create_symlink(outside, data + "/toplink");
  put("other/1.csv", "1");

  // Names are trimmed and the empty name is dropped without an error. The one invalid name makes
  // success false, but the valid deletions still happen.
  auto res = post("/api/data/delete", R"({"sessions":["good","../bad"," linked ",""]})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(
      res.body,
      R"({"deleted":["good","linked"],"errors":["../bad: invalid session name"],"success":false})"
      "\n");
  // With no errors, errors is null rather than an empty array.
  auto one = post("/api/data/delete?session=toplink");
  EXPECT_EQ(one.body, R"({"deleted":["toplink"],"errors":null,"success":true})"
                      "\n");
  EXPECT_FALSE(fs::exists(data + "/good"));
  EXPECT_FALSE(fs::exists(data + "/linked"));
  EXPECT_FALSE(fs::is_symlink(data + "/toplink"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(data + "/other/1.csv"));

  // A missing body and a body that is not JSON give the same error as an empty list.
  expectPlainError(post("/api/data/delete"), 400, "No sessions specified");
  expectPlainError(post("/api/data/delete", "garbage"), 400, "No sessions specified");
  expectPlainError(httpGet(url("/api/data/delete?session=other"), {cookie}), 405,
                   "Method Not Allowed");

  // delete_all removes every entry, links included, except the bitstreams directory, and touches
  // nothing outside the data root.
  fs::create_symlink(outside, data + "/toplink2");
  put("bitstreams/250-12-sum-1024.bit.bin", "bits");  // the default bitstreams directory stays
  auto all = post("/api/data/delete_all");
  EXPECT_EQ(all.status, 200);
  // Unlike the other replies, this body has no trailing newline.
  EXPECT_EQ(all.body, "All data deleted");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"bitstreams"});
  EXPECT_TRUE(fs::exists(data + "/bitstreams/250-12-sum-1024.bit.bin"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  expectPlainError(httpGet(url("/api/data/delete_all"), {cookie}), 405, "Method Not Allowed");
}

// The mock endpoint writes one session named by a timestamp, holding an 8192-byte bin file. At 4
// bytes per sample in the config written below, that makes 2048 samples.
TEST_F(DataAPI, MockSessionDecodesThroughTheParseEndpoint) {
  auto res = post("/api/data/mock");
  ASSERT_EQ(res.status, 200) << res.body;
  auto reply = nlohmann::json::parse(res.body);
  std::string session = reply["session"];
  std::string bin = reply["files"][0];
  EXPECT_TRUE(std::regex_match(session, std::regex(R"(\d{8}-\d{6})")));
  EXPECT_TRUE(std::regex_match(bin, std::regex(R"(\d{17}_250-12-sum-1024_000\.bin)")));
  EXPECT_EQ(fs::file_size(data + "/" + session + "/" + bin), 8192u);

  auto list = nlohmann::json::parse(httpGet(url("/api/data"), {cookie}).body);
  ASSERT_EQ(list.size(), 1u);
  // artifact is the bin name's middle part, the bitstream ID that parsing later looks up as
  // bitstreams/<ID>.json.
  EXPECT_EQ(list[0]["artifact"], "250-12-sum-1024");
  EXPECT_EQ(list[0]["date"],
            session.substr(0, 4) + "-" + session.substr(4, 2) + "-" + session.substr(6, 2));
  EXPECT_EQ(list[0]["files"].size(), 3u);

  std::string parseURL = list[0]["files"][0]["url"];
  // Parsing needs that config. Without it the error names the ID and the directory searched.
  expectPlainError(httpGet(url(parseURL), {cookie}), 404,
                   "bitstream config not found: '250-12-sum-1024' in " + data + "/bitstreams");

  fs::create_directories(data + "/bitstreams");
  std::ofstream(data + "/bitstreams/250-12-sum-1024.json")
      << R"({"sampling_freq_hz":250000000,"data_width_bytes":4,"data_bits":32,"adc_bits":14,"voltage_scale_v":1.0})";
  auto parsed = httpGet(url(parseURL), {cookie});
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  EXPECT_EQ(parsed.header("Content-Type"), "application/json");
  auto wave = nlohmann::json::parse(parsed.body);
  EXPECT_EQ(wave["title"], bin);
  ASSERT_EQ(wave["data"][0].size(), 2048u);
  ASSERT_EQ(wave["data"][1].size(), 2048u);
  // Times are in microseconds: at 250000000 Hz one sample lasts 0.004 µs, so the times begin 0,
  // 0.004, 0.008.
  EXPECT_TRUE(parsed.body.starts_with(R"({"title":")" + bin + R"(","data":[[0,0.004,0.008,)"))
      << parsed.body.substr(0, 100);
  EXPECT_EQ(wave["data"][1][0], 0);
}

// The cases show the order of checks. The .bin suffix is checked first and is case-sensitive, so
// x.BIN fails. Then come the file and session names, then the ID taken from the name's middle
// part, then whether the file exists, then the config. A config with data_width_bytes 3 fails only
// while decoding, with status 500.
TEST_F(DataAPI, ParseErrors) {
  fs::create_directories(data + "/bitstreams");
  std::ofstream(data + "/bitstreams/W3.json") << R"({"sampling_freq_hz":1e6,"data_width_bytes":3})";
  put("s/data.bin", "1234");
  put("s/x_W3_0.bin", "1234");
  put("s/x_NOPE_0.bin", "1234");
  put("s/notes.txt", "text");
  struct Case {
    std::string query;
    long status;
    std::string text;
  } cases[] = {
      {"session=s", 400, "Missing session or file parameter"},
      {"session=s&file=notes.txt", 400, "Only .bin files are allowed"},
      {"session=s&file=x.BIN", 400, "Only .bin files are allowed"},
      {"session=s&file=../x.bin", 400, "invalid file name"},
      {"session=a/b&file=x.bin", 400, "invalid session name"},
      {"session=s&file=data.bin", 400, "invalid filename format, cannot determine bitstream ID"},
      {"session=s&file=gone_A_1.bin", 404, "File not found"},
      {"session=s&file=x_NOPE_0.bin", 404,
       "bitstream config not found: 'NOPE' in " + data + "/bitstreams"},
      {"session=s&file=x_W3_0.bin", 500, "Error parsing data: unsupported data_width_bytes: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    expectPlainError(httpGet(url("/api/data/parse?" + c.query), {cookie}), c.status, c.text);
  }
  expectPlainError(post("/api/data/parse?session=s&file=x_W3_0.bin"), 405, "Method Not Allowed");
}

TEST_F(DataAPI, LargeParseIsStreamed) {
  fs::create_directories(data + "/bitstreams");
  std::ofstream(data + "/bitstreams/BIG.json")
      << R"({"sampling_freq_hz":125e6,"data_width_bytes":2,"data_bits":14,"adc_bits":14,"voltage_scale_v":1.0})";
  // 2^18 = 262144 samples of 2 bytes each, stored low byte first.
  const std::size_t n = 1 << 18;
  std::string bytes(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    auto word = static_cast<std::uint16_t>(i * 7919);
    bytes[2 * i] = static_cast<char>(word & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(word >> 8);
  }
  put("s/x_BIG_0.bin", bytes);
  std::size_t pieces = 0;
  std::string body;
  HttpRequest req;
  req.url = url("/api/data/parse?session=s&file=x_BIG_0.bin");
  req.headers = {cookie};
  // Each piece delivered is counted; more than ten pieces shows that the reply was streamed and
  // not sent in one block.
  req.onData = [&](const std::string& piece) {
    ++pieces;
    body += piece;
    return true;
  };
  auto res = httpDo(req);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
  EXPECT_GT(pieces, 10u);
  auto wave = nlohmann::json::parse(body);
  ASSERT_EQ(wave["data"][0].size(), n);
  ASSERT_EQ(wave["data"][1].size(), n);
  // Sample 1000 at 125e6 Hz lies at 1000 / 125 = 8 µs.
  EXPECT_EQ(wave["data"][0][1000].get<float>(), 8.0f);
  for (std::size_t i : {0u, 1u, 2u, 12345u, 262143u}) {
    std::int32_t word = static_cast<std::uint16_t>(i * 7919);
    // Bit 13 is the sign of the 14-bit value. For i = 1 the word is 7919, below 8192, and is kept,
    // giving 7919/8192. For i = 2 the word is 15838 with bit 13 set, giving 15838 − 16384 = −546,
    // scaled to −546/8192.
    std::int32_t raw = (word >> 13) & 1 ? word - 16384 : word;
    EXPECT_EQ(wave["data"][1][i].get<float>(), static_cast<float>(raw) * (1.0f / 8192)) << i;
  }
}

}  // namespace
}  // namespace qv::testing
