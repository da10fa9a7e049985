/*
 * Drives the HTTP handlers that list, describe, download, upload and delete bitstream files,
 * against a directory prepared through the BitstreamDirTest base (put, get, exists, dir,
 * kRegistry). StoreTest calls a handler directly with a built request and a ResponseRecorder, and
 * the tests then read the recorded status, headers and body. Multipart bodies are assembled by
 * hand around the fixed boundary B, so the upload tests control every byte the parser sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "bitstream/store_api.h"
#include "bitstream_fixture.h"
#include "http/response.h"

namespace qv::bitstream {
namespace {

using nlohmann::json;

class StoreTest : public BitstreamDirTest {
 protected:
  // The Content-Type header is set only for a non-empty type, so requests without one can be sent
  // too.
  http::ResponseRecorder call(void (*handler)(http::Request&, http::ResponseWriter&),
                              const std::string& method, const std::string& target,
                              const std::string& body = "", const std::string& contentType = "") {
    auto req = http::makeRequest(method, target, body);
    if (!contentType.empty()) req.headers.set("Content-Type", contentType);
    http::ResponseRecorder w;
    handler(req, w);
    return w;
  }
  // Builds one multipart section with CRLF line ends. The closing --B-- marker is left to the
  // caller, which lets a test send an unterminated body.
  static std::string part(const std::string& field, const std::string& fileName,
                          const std::string& content) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
           "\"\r\n\r\n" + content + "\r\n";
  }
  http::ResponseRecorder upload(const std::string& parts) {
    return call(uploadBitstreamHandler, "POST", "/api/bitstreams/upload", parts + "--B--\r\n",
                "multipart/form-data; boundary=B");
  }
};

// Every handler answers a method it does not serve with 405 and this plain body.
// listBitstreamsHandler refuses HEAD as well, so HEAD is not treated as GET.
TEST_F(StoreTest, EveryEndpointChecksItsMethod) {
  struct Case {
    void (*handler)(http::Request&, http::ResponseWriter&);
    const char* wrong;
  } cases[] = {
      {listBitstreamsHandler, "POST"},    {listBitstreamProfilesHandler, "PUT"},
      {downloadBitstreamsHandler, "GET"}, {uploadBitstreamHandler, "GET"},
      {deleteBitstreamHandler, "DELETE"}, {getBitstreamConfigHandler, "POST"},
      {listBitstreamsHandler, "HEAD"},
  };
  for (const auto& c : cases) {
    auto w = call(c.handler, c.wrong, "/api/bitstreams");
    EXPECT_EQ(w.code, 405) << c.wrong;
    EXPECT_EQ(w.body, "Method Not Allowed\n");
  }
}

// Files are grouped by artifact name: a.json, a.bit.bin and a.source.json form one entry, and
// b.json forms another. index.json, notes.txt, x.bit copy.bin (ending in .bin, not .bit.bin) and
// the directory c.json give none, which leaves two.
TEST_F(StoreTest, DirectoryListing) {
  put("a.json", "{broken");
  put("a.bit.bin", "abc");
  put("b.json", R"({"device_type":"125-14","sampling_freq_hz":125e6,"cycle_count":64,"x":1})");
  put("x.bit copy.bin", "copy");
  put("index.json", kRegistry);
  put("a.source.json", R"({"url":"http://h/a.bit.bin","downloaded_at":"t"})");
  put("notes.txt", "ignored");
  std::filesystem::create_directories(dir() + "/c.json");
  auto w = call(listBitstreamsHandler, "GET", "/api/bitstreams");
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  auto out = json::parse(w.body);
  EXPECT_EQ(out["directory"], "redpitaya/bitstreams");
  EXPECT_TRUE(out.contains("server_url"));
  auto& list = out["artifacts"];
  ASSERT_EQ(list.size(), 2u);
  auto& a = list[0];
  EXPECT_EQ(a["artifact"], "a");
  EXPECT_EQ(a["has_json"], true);
  EXPECT_EQ(a["has_bin"], true);
  EXPECT_EQ(a["bin_size"], 3);
  // A manifest that fails to parse does not fail the listing. Its fields stay empty or zero, and
  // the error, prefixed with the relative path, lands in identity.manifest_error.
  EXPECT_EQ(a["device_type"], "");
  EXPECT_EQ(a["sampling_freq_hz"], 0);
  EXPECT_TRUE(a.contains("bin_mod_time"));
  EXPECT_TRUE(a["identity"]["manifest_error"].get<std::string>().starts_with(
      "redpitaya/bitstreams/a.json: parse error"));
  EXPECT_EQ(a["identity"]["source_url"], "http://h/a.bit.bin");
  // A SHA-256 digest written in hex has 64 characters.
  EXPECT_EQ(a["identity"]["sha256"].get<std::string>().size(), 64u);
  auto& b = list[1];
  EXPECT_EQ(b["artifact"], "b");
  EXPECT_EQ(b["device_type"], "125-14");
  EXPECT_EQ(b["cycle_count"], 64);
  EXPECT_EQ(b["has_bin"], false);
  // Without a .bit.bin file, the entry carries neither identity nor bin_mod_time.
  EXPECT_FALSE(b.contains("identity"));
  EXPECT_FALSE(b.contains("bin_mod_time"));
  // Keys in record order.
  std::vector<std::string> keys;
  // Plain json sorts keys on parse, while ordered_json keeps the body's order, which the key check
  // needs.
  auto first = nlohmann::ordered_json::parse(w.body)["artifacts"][0];
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "artifact", "device_type", "sampling_freq_hz", "fpga_type", "cycle_count",
                      "data_points", "data_width_bytes", "data_bits", "adc_bits", "voltage_scale_v",
                      "data_start_after_trigger", "output_file_count", "has_json", "has_bin",
                      "bin_size", "bin_mod_time", "identity"}));
}

// Without index.json, the listing is a 500. With it, the nine registry profiles are listed in
// registry order, each with its registry fields followed by five file fields. A profile with no
// files still gets an identity block naming its artifact.
TEST_F(StoreTest, ProfileListing) {
  auto missing = call(listBitstreamProfilesHandler, "GET", "/api/bitstreams/profiles");
  EXPECT_EQ(missing.code, 500);
  EXPECT_TRUE(missing.body.starts_with("bitstream registry (")) << missing.body;

  put("index.json", kRegistry);
  put("125-14-sum-64.bit.bin", "abc");
  put("125-14-sum-64.json", "{broken");
  auto w = call(listBitstreamProfilesHandler, "GET", "/api/bitstreams/profiles");
  ASSERT_EQ(w.code, 200);
  auto out = nlohmann::ordered_json::parse(w.body);
  EXPECT_EQ(out["schema_version"], 2);
  EXPECT_EQ(out["sources"]["125-14"]["sum"]["top"], "top");
  ASSERT_EQ(out["profiles"].size(), 9u);
  auto& p = out["profiles"][3];
  EXPECT_EQ(p["artifact"], "125-14-sum-64");
  EXPECT_EQ(p["define"]["CYCLES"], 64);
  EXPECT_EQ(p["has_json"], true);
  EXPECT_EQ(p["has_bin"], true);
  EXPECT_EQ(p["bin_size"], 3);
  EXPECT_EQ(p["identity"]["has_bin"], true);
  EXPECT_TRUE(p["identity"].contains("manifest_error"));
  auto& q = out["profiles"][0];
  EXPECT_EQ(q["has_json"], false);
  EXPECT_EQ(q["has_bin"], false);
  EXPECT_EQ(q["identity"]["artifact"], "125-14-sum-1");
  std::vector<std::string> tail;
  for (auto it = p.begin(); it != p.end(); ++it) tail.push_back(it.key());
  EXPECT_EQ(std::vector<std::string>(tail.end() - 5, tail.end()),
            (std::vector<std::string>{"artifact", "has_json", "has_bin", "bin_size", "identity"}));
}

// The short model 125 resolves to 125-14, as the messages show. A cycle_count that is not a whole
// number, a missing fpga_type, an unknown model or a combination with no profile gives a 400. A
// missing cycle_count counts as 0.
TEST_F(StoreTest, ConfigOfAProfile) {
  put("index.json", kRegistry);
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"device_type=125&fpga_type=sum&cycle_count=6x4", 400, "cycle_count must be an integer\n"},
      {"device_type=125&cycle_count=64", 400,
       "Missing observation profile (device_type, fpga_type)\n"},
      {"device_type=125&fpga_type=sum&cycle_count=3", 400,
       "no bitstream profile for device=125-14 mode=sum integration=3\n"},
      {"device_type=125&fpga_type=sum", 400,
       "no bitstream profile for device=125-14 mode=sum integration=0\n"},
      {"device_type=999&fpga_type=sum", 400, "unknown device model: 999\n"},
  };
  for (const auto& c : cases) {
    auto w = call(getBitstreamConfigHandler, "GET", "/api/bitstreams/config?" + c.query);
    EXPECT_EQ(w.code, c.status) << c.query;
    EXPECT_EQ(w.body, c.body) << c.query;
  }

  // Without a ".json" file the profile's own configuration stands in.
  auto w = call(getBitstreamConfigHandler, "GET",
                "/api/bitstreams/config?device_type=125-14&fpga_type=sum&cycle_count=64");
  ASSERT_EQ(w.code, 200) << w.body;
  auto out = nlohmann::ordered_json::parse(w.body);
  // The file name is the artifact plus .json. raw_json is the generated 13-key config printed with
  // a two-space indent and a final newline, so it parses back to the same object.
  EXPECT_EQ(out["file_name"], "125-14-sum-64.json");
  EXPECT_EQ(out["config"].size(), 13u);
  EXPECT_EQ(out["config"]["bitstream_path"],
            "/root/rp-fpga-project/bitstreams/125-14-sum-64.bit.bin");
  EXPECT_EQ(out["profile"]["artifact"], "125-14-sum-64");
  std::string raw = out["raw_json"];
  EXPECT_TRUE(raw.starts_with("{\n  \"device_type\": \"125-14\",\n")) << raw;
  EXPECT_TRUE(raw.ends_with("}\n"));
  EXPECT_EQ(nlohmann::json::parse(raw), nlohmann::json(out["config"]));

  // Once the file exists, its content is used. config is the parsed object, re-serialised with
  // sorted keys (alpha before zeta, config before file_name), while raw_json keeps the file's text
  // exactly.
  put("125-14-sum-64.json", "{\"zeta\": 1, \"alpha\": [2]}");
  w = call(getBitstreamConfigHandler, "GET",
           "/api/bitstreams/config?device_type=125&fpga_type=sum&cycle_count=64");
  EXPECT_TRUE(w.body.starts_with(R"({"config":{"alpha":[2],"zeta":1},"file_name")")) << w.body;
  EXPECT_EQ(json::parse(w.body)["raw_json"], "{\"zeta\": 1, \"alpha\": [2]}");

  // download=true sends the stored text itself as an attachment named after the file, without the
  // wrapping object.
  w = call(getBitstreamConfigHandler, "GET",
           "/api/bitstreams/config?device_type=125&fpga_type=sum&cycle_count=64&download=true");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"zeta\": 1, \"alpha\": [2]}");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=\"125-14-sum-64.json\"");

  put("125-14-sum-64.json", "[1,");
  w = call(getBitstreamConfigHandler, "GET",
           "/api/bitstreams/config?device_type=125&fpga_type=sum&cycle_count=64");
  // A stored file that does not parse gives a 500, not a 400.
  EXPECT_EQ(w.code, 500);
  EXPECT_TRUE(w.body.starts_with("Invalid JSON: ")) << w.body;
}

// Only the .bit.bin file is removed; the .json and .source.json files stay, and a second delete of
// the missing file still answers ok. Non-JSON text, a missing field and a cycle_count sent as a
// string all give the same missing-profile reply.
TEST_F(StoreTest, Delete) {
  put("index.json", kRegistry);
  put("125-14-sum-64.bit.bin", "abc");
  put("125-14-sum-64.json", "{}");
  put("125-14-sum-64.source.json", "{}");
  std::string body = R"({"device_type":"125","fpga_type":"sum","cycle_count":64})";
  for (int round = 0; round < 2; ++round) {  // the second time the file is already gone
    auto w = call(deleteBitstreamHandler, "POST", "/api/bitstreams/delete", body);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, R"({"status":"ok"})");
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  }
  EXPECT_FALSE(exists("125-14-sum-64.bit.bin"));
  EXPECT_TRUE(exists("125-14-sum-64.json"));
  EXPECT_TRUE(exists("125-14-sum-64.source.json"));

  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {"not json", "Missing observation profile\n"},
      {R"({"device_type":"125"})", "Missing observation profile\n"},
      {R"({"device_type":"125","fpga_type":"sum","cycle_count":"64"})",
       "Missing observation profile\n"},
      {R"({"device_type":"125","fpga_type":"sum","cycle_count":3})",
       "no bitstream profile for device=125-14 mode=sum integration=3\n"},
  };
  for (const auto& c : cases) {
    auto w = call(deleteBitstreamHandler, "POST", "/api/bitstreams/delete", c.body);
    EXPECT_EQ(w.code, 400) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
  }
}

// Parts are stored in order and nothing is rolled back. a.bit.bin, which comes before the refused
// index.json, is already written, and b.json, which comes after it, is never reached.
TEST_F(StoreTest, UploadStopsAtTheFirstRefusal) {
  auto w = upload(part("file", "a.bit.bin", "AAA") + part("file", "index.json", "{}") +
                  part("file", "b.json", "{}"));
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, "index.json is managed by the build; upload bitstream files only\n");
  EXPECT_EQ(get("a.bit.bin"), "AAA");
  EXPECT_FALSE(exists("b.json"));
  EXPECT_FALSE(exists("index.json"));
}

// Each name is cut to its last component after / or \, so relative, absolute and drive-letter
// paths land in the directory under their base names. An existing file is overwritten, parts not
// named file are ignored, and the reply lists stored names in order with a trailing newline.
TEST_F(StoreTest, UploadNamesStayInTheDirectory) {
  put("old.json", "old");
  auto w = upload(part("file", "../../escape.json", "1") + part("file", "/etc/x.bit.bin", "2") +
                  part("file", "C:\\Users\\op\\win.json", "3") + part("file", "old.json", "new") +
                  part("other", "ignored.json", "4"));
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body,
            R"({"status":"ok","uploaded":["escape.json","x.bit.bin","win.json","old.json"]})"
            "\n");
  EXPECT_EQ(get("escape.json"), "1");
  EXPECT_EQ(get("x.bit.bin"), "2");
  EXPECT_EQ(get("win.json"), "3");
  EXPECT_EQ(get("old.json"), "new");
  EXPECT_FALSE(exists("ignored.json"));
  EXPECT_FALSE(std::filesystem::exists("../escape.json"));
  // Nothing but the stored files is left behind.
  int count = 0;
  // old.json was overwritten, so exactly four regular files means no extra or temporary file is
  // left.
  for (auto& e : std::filesystem::directory_iterator(dir())) count += e.is_regular_file();
  EXPECT_EQ(count, 4);
}

// The extension is checked on the base name (dir/.. becomes ..), and .bin alone does not pass. A
// part under another field name or without a filename counts as no file. A non-multipart type or
// an unterminated body is reported after a fixed prefix, and no case writes a.json.
TEST_F(StoreTest, UploadRefusals) {
  struct Case {
    std::string body;
    std::string contentType;
    std::string reply;
  } cases[] = {
      {part("file", "a.txt", "x") + "--B--\r\n", "multipart/form-data; boundary=B",
       "Unsupported file extension: a.txt (only .bit.bin and .json allowed)\n"},
      {part("file", "dir/..", "x") + "--B--\r\n", "multipart/form-data; boundary=B",
       "Unsupported file extension: .. (only .bit.bin and .json allowed)\n"},
      {part("file", "a.bin", "x") + "--B--\r\n", "multipart/form-data; boundary=B",
       "Unsupported file extension: a.bin (only .bit.bin and .json allowed)\n"},
      {part("upload", "a.json", "x") + "--B--\r\n", "multipart/form-data; boundary=B",
       "No files uploaded\n"},
      {"--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nv\r\n--B--\r\n",
       "multipart/form-data; boundary=B", "No files uploaded\n"},
      {"{}", "application/json",
       "File too large or parse error: request Content-Type isn't multipart/form-data\n"},
      {part("file", "a.json", "x"), "multipart/form-data; boundary=B",
       "File too large or parse error: multipart: unexpected end of body\n"},
  };
  for (const auto& c : cases) {
    auto w = call(uploadBitstreamHandler, "POST", "/api/bitstreams/upload", c.body, c.contentType);
    EXPECT_EQ(w.code, 400) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
  }
  EXPECT_FALSE(exists("a.json"));
}

}  // namespace
}  // namespace qv::bitstream
