/*
 * Tests the bitstream store end to end. The program runs with a five-profile registry in
 * redpitaya/bitstreams, and BITSTREAM_BASE_URL points at a local FileHttpServer. Tests drive the
 * download, listing, upload, delete and config routes through a logged-in session. Download
 * answers are event streams that eventLines turns into plain lines for exact comparison. Served
 * files get fixed modification times so conditional requests and stored times are predictable, and
 * expected digests come from the program's own sha256FileOf. DownloadFileTest calls
 * downloadBitstreamFile in this process, where the global timings() can be shortened and is reset
 * afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "bitstream/digest_cache.h"
#include "bitstream/download.h"
#include "core/go_format.h"
#include "core/timings.h"
#include "file_http_server.h"
#include "auth_session.h"
#include "http_client.h"
#include "server_process.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Five profiles; the raw ones use cycle_count 0, and only the first has data_bits. Artifact names
// follow device-mode-count, for example 125-14-sum-64.
constexpr const char* kRegistry = R"({
  "schema_version": 2,
  "profiles": [
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 64, "data_bits": 14},
    {"device_type": "125-14", "fpga_type": "sum", "cycle_count": 4},
    {"device_type": "125-14", "fpga_type": "raw", "cycle_count": 0},
    {"device_type": "250-12", "fpga_type": "raw", "cycle_count": 0},
    {"device_type": "250-12", "fpga_type": "sum", "cycle_count": 8}
  ]
})";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses the program's own digest function, so expected strings match its format.
std::string digestOf(const std::string& path) { return bitstream::sha256FileOf(path).value(); }

// Both the access and the modification time are set to sec; a failure is ignored.
void setMTime(const std::string& path, time_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The event lines of a stream ("data: <line>\n\n" each).
std::vector<std::string> eventLines(const std::string& body) {
  // Example: "data: a\n\ndata: b\n\n" gives {"a","b"}. A trailing piece without a blank line is
  // kept, marked "(unterminated)".
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      lines.push_back("(unterminated) " + body.substr(pos));
      break;
    }
    std::string event = body.substr(pos, end - pos);
    // Six characters are removed, the length of the "data: " prefix; any other event is kept,
    // marked "(bad)".
    lines.push_back(event.starts_with("data: ") ? event.substr(6) : "(bad) " + event);
    pos = end + 2;
  }
  return lines;
}

// The program started in a working directory with redpitaya/bitstreams, and a real file
// server playing the bitstream server.
class BitstreamStoreTest : public ::testing::Test {
 protected:
  // The registry must exist before the server starts. The trailing slash on the base URL is
  // dropped by the server, as the expected "Server base URL" line shows.
  void SetUp() override {
    work = makeTempDir("qv-bs-work");
    served = makeTempDir("qv-bs-served");
    fs::create_directories(work + "/redpitaya/bitstreams");
    dir = work + "/redpitaya/bitstreams";
    writeFile(dir + "/index.json", kRegistry);
    files = std::make_unique<FileHttpServer>(served);
    ServerProcess::Options o;
    o.workDir = work;
    o.env["BITSTREAM_BASE_URL"] = files->baseURL() + "/";
    server = std::make_unique<ServerProcess>(withTestPassword(o));
    cookie = loginCookie(*server);
    ASSERT_FALSE(cookie.empty());
  }
  void TearDown() override {
    // The log is taken before the server stops. Both servers stop before their directories are
    // removed.
    std::string log = server->stderrText();
    server.reset();
    files.reset();
    EXPECT_TRUE(unexpectedLogLines(log, {"[AUDIT] event=login_success"}).empty()) << log;
    removeTree(work);
    removeTree(served);
  }

  // A file on the bitstream server, with a fixed modification time.
  void serve(const std::string& name, const std::string& content, time_t mtime = 1'750'000'000) {
    writeFile(served + "/" + name, content);
    setMTime(served + "/" + name, mtime);
  }
  static std::string manifestFor(const std::string& digest) {
    return R"({"device_type":"125-14","fpga_type":"sum","cycle_count":64,"data_bits":14,)"
           R"("sha256":")" +
           digest + R"(","built_at":"2026-01-01T00:00:00Z","git":{"short":"abc1234"}})";
  }

  // The session cookie is appended after the caller's headers, so every call is authenticated.
  HttpResponse post(const std::string& path, const std::string& body,
                    std::vector<std::string> headers = {}) {
    HttpRequest req;
    req.method = "POST";
    req.url = server->baseURL() + path;
    req.body = body;
    req.headers = std::move(headers);
    req.headers.push_back(cookie);
    return httpDo(req);
  }
  HttpResponse get(const std::string& path) { return httpGet(server->baseURL() + path, {cookie}); }
  // The stream answers 200 even when single files fail; outcomes are only in its lines.
  std::vector<std::string> download(const std::string& body) {
    auto res = post("/api/bitstreams/download", body);
    EXPECT_EQ(res.status, 200) << res.body << res.error;
    EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
    return eventLines(res.body);
  }

  std::string work, served, dir;
  std::unique_ptr<FileHttpServer> files;
  std::unique_ptr<ServerProcess> server;
  std::string cookie;
};

TEST_F(BitstreamStoreTest, DownloadVerdicts) {
  // good.tmp is served only to get the digest of good, then removed so it cannot be fetched.
  const std::string good = "good bitstream", plain = "plain bitstream", lone = "lone bitstream";
  serve("good.tmp", good);
  std::string goodDigest = digestOf(served + "/good.tmp");
  fs::remove(served + "/good.tmp");
  serve("125-14-sum-64.bit.bin", good);
  serve("125-14-sum-64.json", manifestFor(goodDigest));
  serve("125-14-sum-4.bit.bin", plain);
  serve("125-14-sum-4.json", R"({"device_type":"125-14","fpga_type":"sum","cycle_count":4})");
  serve("125-14-raw-0.bit.bin", lone);
  serve("250-12-raw-0.bit.bin", "tampered");
  serve("250-12-raw-0.json", manifestFor(goodDigest));

  auto lines = download("");
  std::string base = files->baseURL();
  std::string plainDigest = digestOf(dir + "/125-14-sum-4.bit.bin");
  std::string loneDigest = digestOf(dir + "/125-14-raw-0.bit.bin");
  std::string badDigest = digestOf(served + "/250-12-raw-0.bit.bin");
  // Five outcomes: a match; a manifest without a hash (still ready); a missing .json (binary only,
  // counted as failure); a mismatch (binary deleted, failure); and nothing served (failure). That
  // gives 2 successes and 3 failures out of 5.
  std::vector<std::string> want = {
      "[INFO] Bitstream directory: redpitaya/bitstreams",
      "[INFO] Server base URL: " + base,
      "[INFO] Found 5 profile(s)",
      "[125-14 / sum / 64回] ビットストリーム取得中 (artifact=125-14-sum-64)...",
      "✓ [125-14 / sum / 64回] SHA-256 一致 " + shortDigest(goodDigest),
      "✓ [125-14 / sum / 64回] 準備完了 (.bit.bin + .json)",
      "[125-14 / sum / 4回] ビットストリーム取得中 (artifact=125-14-sum-4)...",
      "⚠️ [125-14 / sum / 4回] 期待ハッシュがありません（manifest "
      "未配布）。ローカル: " +
          shortDigest(plainDigest),
      "✓ [125-14 / sum / 4回] 準備完了 (.bit.bin + .json) — manifest 未配布",
      "[125-14 / raw] ビットストリーム取得中 (artifact=125-14-raw-0)...",
      "✗ 125-14-raw-0.json の取得失敗: HTTP 404: 404 Not Found",
      "⚠️ [125-14 / raw] 期待ハッシュがありません（manifest "
      "未配布）。ローカル: " +
          shortDigest(loneDigest),
      "⚠️ [125-14 / raw] バイナリのみ取得（設定.jsonがありません）",
      "[250-12 / raw] ビットストリーム取得中 (artifact=250-12-raw-0)...",
      "✗ [250-12 / raw] SHA-256 不一致（期待 " + shortDigest(goodDigest) + " / 実際 " +
          shortDigest(badDigest) + "）。壊れたファイルを削除しました",
      "✗ [250-12 / raw] 取得失敗",
      "[250-12 / sum / 8回] ビットストリーム取得中 (artifact=250-12-sum-8)...",
      "✗ 250-12-sum-8.bit.bin の取得失敗: HTTP 404: 404 Not Found",
      "✗ 250-12-sum-8.json の取得失敗: HTTP 404: 404 Not Found",
      "✗ [250-12 / sum / 8回] 取得失敗",
      "=== ダウンロード完了: 2 成功, 3 失敗 / 5 全体 ===",
  };
  EXPECT_EQ(lines, want);

  // Accepted files carry the server's time and a source record; rejected ones leave no bitstream.
  EXPECT_EQ(readText(dir + "/125-14-sum-64.bit.bin"), good);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/125-14-sum-64.bit.bin").c_str(), &st), 0);
  // The stored file keeps the served modification time.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'750'000'000);
  auto record = json::parse(readText(dir + "/125-14-sum-64.source.json"));
  EXPECT_EQ(record["url"], base + "/125-14-sum-64.bit.bin");
  EXPECT_EQ(record["sha256"], goodDigest);
  // 20 characters is the length of a second-precision UTC stamp ending in Z.
  EXPECT_EQ(record["downloaded_at"].get<std::string>().size(), 20u);
  EXPECT_TRUE(fs::exists(dir + "/125-14-raw-0.source.json"));  // kept, though counted as failure
  // The tampered binary is gone, its manifest stays, and no source record is written.
  EXPECT_FALSE(fs::exists(dir + "/250-12-raw-0.bit.bin"));
  EXPECT_TRUE(fs::exists(dir + "/250-12-raw-0.json"));
  EXPECT_FALSE(fs::exists(dir + "/250-12-raw-0.source.json"));
  for (auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }

  // The profile listing shows what arrived.
  auto res = get("/api/bitstreams/profiles");
  ASSERT_EQ(res.status, 200);
  auto profiles = json::parse(res.body)["profiles"];
  // Entry 0 is 125-14-sum-64. Entry 3 is 250-12-raw-0, whose binary was deleted.
  EXPECT_EQ(profiles[0]["identity"]["sha256_match"], true);
  EXPECT_EQ(profiles[0]["identity"]["source_url"], base + "/125-14-sum-64.bit.bin");
  EXPECT_EQ(profiles[3]["has_bin"], false);
}

TEST_F(BitstreamStoreTest, UnchangedFilesAreKeptAndChangedOnesReplaced) {
  serve("good.tmp", "v1");
  std::string v1 = digestOf(served + "/good.tmp");
  serve("125-14-sum-64.bit.bin", "v1");
  serve("125-14-sum-64.json", manifestFor(v1));
  // The short model 125 resolves to 125-14, as the error test's message shows.
  std::string one = R"({"device_type":"125","fpga_type":"sum","cycle_count":64})";
  ASSERT_EQ(download(one).back(), "=== ダウンロード完了: 1 成功, 0 失敗 / 1 全体 ===");
  // A stale record is written so the next run must replace it.
  writeFile(dir + "/125-14-sum-64.source.json", R"({"url":"old","downloaded_at":"old"})");

  // Unchanged on the server: 304 for both, the local file is verified and recorded again.
  std::size_t before = files->requests().size();
  auto lines = download(one);
  EXPECT_EQ(lines[lines.size() - 2], "✓ [125-14 / sum / 64回] 準備完了 (.bit.bin + .json)");
  auto seen = files->requests();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before].path, "/125-14-sum-64.bit.bin");
  EXPECT_EQ(seen[before].ifModifiedSince, "Sun, 15 Jun 2025 15:06:40 GMT");
  EXPECT_EQ(seen[before + 1].ifModifiedSince, "Sun, 15 Jun 2025 15:06:40 GMT");
  auto record = json::parse(readText(dir + "/125-14-sum-64.source.json"));
  EXPECT_NE(record["downloaded_at"], "old");
  EXPECT_EQ(record["url"], files->baseURL() + "/125-14-sum-64.bit.bin");

  // Newer on the server (same size): fetched again, and the digest follows the new content.
  serve("good.tmp", "v2");
  std::string v2 = digestOf(served + "/good.tmp");
  serve("125-14-sum-64.bit.bin", "v2", 1'760'000'000);
  serve("125-14-sum-64.json", manifestFor(v2), 1'760'000'000);
  lines = download(one);
  EXPECT_EQ(lines[lines.size() - 3], "✓ [125-14 / sum / 64回] SHA-256 一致 " + shortDigest(v2));
  EXPECT_EQ(readText(dir + "/125-14-sum-64.bit.bin"), "v2");
  auto listing = json::parse(get("/api/bitstreams").body);
  EXPECT_EQ(listing["artifacts"][0]["identity"]["sha256"], v2);
}

TEST_F(BitstreamStoreTest, ConcurrentDownloadsOfOneArtifactDoNotCorruptIt) {
  // 8 << 20 is 8 MiB. The bytes vary, so any mix of two writes would change the digest.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  serve("big.tmp", big);
  std::string digest = digestOf(served + "/big.tmp");
  serve("125-14-sum-64.bit.bin", big);
  serve("125-14-sum-64.json", manifestFor(digest));
  std::string one = R"({"device_type":"125","fpga_type":"sum","cycle_count":64})";
  std::vector<std::future<std::vector<std::string>>> runs;
  // Four downloads of one artifact run at once; each must report success, and the final file must
  // match.
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return download(one); }));
  }
  for (auto& r : runs) {
    auto lines = r.get();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "=== ダウンロード完了: 1 成功, 0 失敗 / 1 全体 ===");
  }
  EXPECT_EQ(digestOf(dir + "/125-14-sum-64.bit.bin"), digest);
}

// Checks request errors: each bad body gets its status and message, an undecodable body still
// downloads every profile, and a missing registry gives 500.
TEST_F(BitstreamStoreTest, DownloadRequestErrors) {
  struct Case {
    std::string body;
    long status;
    std::string reply;
  } cases[] = {
      {R"({"device_type":"125"})", 400, "device_type and fpga_type are required\n"},
      {R"({"fpga_type":"sum"})", 400, "device_type and fpga_type are required\n"},
      {R"({"device_type":"125","fpga_type":"sum","cycle_count":5})", 400,
       "no bitstream profile for device=125-14 mode=sum integration=5\n"},
      {R"({"device_type":"122","fpga_type":"sum"})", 400, "unknown device model: 122\n"},
  };
  for (const auto& c : cases) {
    auto res = post("/api/bitstreams/download", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
  }
  // A body that does not decode asks for every profile; the request's address wins.
  auto res = post("/api/bitstreams/download", "not json");
  auto lines = eventLines(res.body);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[INFO] Found 5 profile(s)");
  lines = download(R"({"device_type":"250","fpga_type":"raw","url":")" + files->baseURL() +
                   "/elsewhere//\"}");
  EXPECT_EQ(lines[1], "[INFO] Server base URL: " + files->baseURL() + "/elsewhere");
  EXPECT_EQ(lines[4], "✗ 250-12-raw-0.bit.bin の取得失敗: HTTP 404: 404 Not Found");

  // Without the registry the route answers 500 with the open error and the relative path.
  fs::remove(dir + "/index.json");
  res = post("/api/bitstreams/download", "{}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "bitstream registry (redpitaya/bitstreams/index.json): open "
            "redpitaya/bitstreams/index.json: no such file or directory\n");
}

TEST_F(BitstreamStoreTest, UploadDeleteAndConfig) {
  // Builds one multipart part under the boundary bnd.
  auto part = [](const std::string& name, const std::string& content) {
    return "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  };
  std::string big(3 << 20, 'b');  // more than one read of the server, less than the memory limit
  // The "../" in the second filename is reduced to the base name, so the file lands in dir, not
  // its parent.
  auto res = post("/api/bitstreams/upload",
                  part("125-14-sum-64.bit.bin", big) + part("../125-14-sum-64.json", "{\"a\":1}") +
                      "--bnd--\r\n",
                  {"Content-Type: multipart/form-data; boundary=bnd"});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"status":"ok","uploaded":["125-14-sum-64.bit.bin","125-14-sum-64.json"]})"
                      "\n");
  EXPECT_EQ(readText(dir + "/125-14-sum-64.bit.bin"), big);
  EXPECT_FALSE(fs::exists(work + "/redpitaya/125-14-sum-64.json"));

  // Parts are handled in order: a.bit.bin is saved, index.json stops the upload, and b.json is
  // never written. The registry stays unchanged.
  res =
      post("/api/bitstreams/upload",
           part("a.bit.bin", "A") + part("index.json", "{}") + part("b.json", "{}") + "--bnd--\r\n",
           {"Content-Type: multipart/form-data; boundary=bnd"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "index.json is managed by the build; upload bitstream files only\n");
  EXPECT_TRUE(fs::exists(dir + "/a.bit.bin"));
  EXPECT_FALSE(fs::exists(dir + "/b.json"));
  EXPECT_EQ(readText(dir + "/index.json"), kRegistry);

  // With download=true the manifest comes back verbatim as an attachment.
  res =
      get(
              "/api/bitstreams/config?device_type=125&fpga_type=sum&cycle_count=64&download=true");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"a\":1}");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"125-14-sum-64.json\"");
  // Without download, the configuration is wrapped under the key config.
  res = get("/api/bitstreams/config?device_type=250&fpga_type=raw");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body)["config"].size(), 13u);

  std::string key = R"({"device_type":"125","fpga_type":"sum","cycle_count":64})";
  // Deleting twice succeeds both times, so an already missing binary is not an error. The manifest
  // is kept.
  for (int round = 0; round < 2; ++round) {
    res = post("/api/bitstreams/delete", key);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"status":"ok"})");
  }
  EXPECT_FALSE(fs::exists(dir + "/125-14-sum-64.bit.bin"));
  EXPECT_TRUE(fs::exists(dir + "/125-14-sum-64.json"));
}

// A broken manifest, a broken source record and an odd file name must not stop either listing from
// answering 200.
TEST_F(BitstreamStoreTest, BrokenFilesNeverBreakTheListings) {
  writeFile(dir + "/125-14-sum-64.bit.bin", "bin");
  writeFile(dir + "/125-14-sum-64.json", "{\"sha256\": ");
  writeFile(dir + "/125-14-sum-64.source.json", "[");
  // This name does not follow the artifact pattern and must not be listed.
  writeFile(dir + "/x.bit copy.bin", "copy");
  auto res = get("/api/bitstreams");
  ASSERT_EQ(res.status, 200);
  auto out = json::parse(res.body);
  ASSERT_EQ(out["artifacts"].size(), 1u);
  auto& entry = out["artifacts"][0];
  EXPECT_EQ(entry["has_json"], true);
  EXPECT_EQ(entry["has_bin"], true);
  EXPECT_EQ(entry["identity"]["sha256"], digestOf(dir + "/125-14-sum-64.bit.bin"));
  // The manifest error starts with the file's relative path.
  EXPECT_TRUE(entry["identity"]["manifest_error"].get<std::string>().starts_with(
      "redpitaya/bitstreams/125-14-sum-64.json: "));
  EXPECT_EQ(out["server_url"], files->baseURL());
  EXPECT_EQ(get("/api/bitstreams/profiles").status, 200);
}

// downloadBitstreamFile in this process, where the time limit may be shortened.
class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = makeTempDir("qv-dl-served");
    dir = makeTempDir("qv-dl-dir");
    files = std::make_unique<FileHttpServer>(served);
  }
  // timings() is reset first so a shortened limit cannot carry over into other tests.
  void TearDown() override {
    timings() = Timings{};
    files.reset();
    removeTree(served);
    removeTree(dir);
  }
  std::string served, dir;
  std::unique_ptr<FileHttpServer> files;
};

TEST_F(DownloadFileTest, StalledAnswerRunsIntoTheTimeLimit) {
  timings().bitstreamDownloadTimeout = std::chrono::milliseconds(700);
  writeFile(dir + "/a.bit.bin", "old");
  files->stall("/a.bit.bin");
  auto st = bitstream::downloadBitstreamFile(files->baseURL(), "a.bit.bin", dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("Get \"" + files->baseURL() + "/a.bit.bin\": "))
      << st.error().message();
  EXPECT_EQ(readText(dir + "/a.bit.bin"), "old");
  EXPECT_FALSE(fs::exists(dir + "/a.bit.bin.tmp"));
}

TEST_F(DownloadFileTest, OnlyWebAddressesAreFetched) {
  writeFile(served + "/secret.json", "secret");
  auto st = bitstream::downloadBitstreamFile("file://" + served, "secret.json", dir);
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(dir + "/secret.json"));
  st = bitstream::downloadBitstreamFile("http://127.0.0.1:1", "x.json", dir);
  EXPECT_FALSE(st);
}

// An empty body still creates the file, with zero bytes.
TEST_F(DownloadFileTest, EmptyBodyGivesAnEmptyFile) {
  writeFile(served + "/e.json", "");
  ASSERT_TRUE(bitstream::downloadBitstreamFile(files->baseURL(), "e.json", dir));
  EXPECT_TRUE(fs::exists(dir + "/e.json"));
  EXPECT_EQ(fs::file_size(dir + "/e.json"), 0u);
}

}  // namespace
}  // namespace qv::testing
