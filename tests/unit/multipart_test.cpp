/*
 * Tests the multipart/form-data parser end to end. formRequest builds a POST request whose body
 * comes from TrickleReader in fixed-size slices, parseMultipartForm turns that body into named
 * values and files, and readAll drains a file through the reader that FormFile::open returns. The
 * cases cover delimiters split across reads, bare line feeds, files larger than the memory limit
 * and the exact error messages. Content-Disposition parameters are checked by running
 * MultipartReader directly.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace qv::http {
namespace {

// Hands out the body a few bytes at a time, so that delimiters straddle reads.
class TrickleReader : public BodyReader {
 public:
  TrickleReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  // Returns at most step_ bytes per call and returns 0 once pos_ reaches the end, which callers
  // take as the end of the body. With step_ 1, every delimiter is split across calls.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

Request formRequest(const std::string& body, std::size_t step,
                    const std::string& type = "multipart/form-data; boundary=XyZ") {
  Request req = makeRequest("POST", "/upload");
  req.headers.set("Content-Type", type);
  req.body = std::make_shared<TrickleReader>(body, step);
  return req;
}

// Loops until a read returns 0 or fails. A failed read records a test failure and stops the loop,
// so a broken reader cannot make it spin forever.
std::string readAll(const FormFile& f) {
  auto r = f.open();
  EXPECT_TRUE(r);
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The preamble before the first delimiter and the epilogue after "--XyZ--" are ignored. The first
// file's content holds lines that only resemble the delimiter ("--XyZZ", "--Xy") and must stay
// content. "--XyZ  " with trailing spaces still counts as a delimiter. The last part has a
// filename but no name and is dropped.
const std::string kForm =
    "preamble line\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
    "hello\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a.bit.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n--XyZZ not a boundary\r\n--Xy\r\n\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"b.json\"\r\n\r\n"
    "{}\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; filename=\"nameless\"\r\n\r\n"
    "skipped\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, PartsSurviveAnyReadSize) {
  // Steps 1, 2, 3 and 7 put read boundaries inside every delimiter and header. 100000 is larger
  // than the whole body, so the body arrives in one read.
  for (std::size_t step : {1, 2, 3, 7, 64, 100000}) {
    auto req = formRequest(kForm, step);
    auto form = parseMultipartForm(req, {});
    ASSERT_TRUE(form) << step << ": " << form.error().message();
    EXPECT_EQ(form->values["note"], std::vector<std::string>{"hello"});
    auto& files = form->files["file"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].fileName, "dir/a.bit.bin");
    EXPECT_EQ(files[0].headers.get("Content-Type"), "application/octet-stream");
    // The CRLF right before a delimiter belongs to the delimiter, so only one pair of the trailing
    // "\r\n\r\n" stays in the content: 2 + 21 + 2 + 4 + 2 = 31 bytes, the size checked next.
    EXPECT_EQ(readAll(files[0]), "\r\n--XyZZ not a boundary\r\n--Xy\r\n");
    EXPECT_EQ(files[0].size, 31);
    EXPECT_EQ(files[1].fileName, "b.json");
    EXPECT_EQ(readAll(files[1]), "{}");
    // There is only one key, because the nameless part added no entry.
    EXPECT_EQ(form->files.size(), 1u);
  }
}

TEST(Multipart, BareLineFeeds) {
  std::string body =
      "--b\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\n\nline1\nline2\n--b--\n";
  auto req = formRequest(body, 5, "multipart/form-data; boundary=b");
  auto form = parseMultipartForm(req, {});
  ASSERT_TRUE(form) << form.error().message();
  // With LF-only line ends, the single "\n" before "--b--" counts as part of the delimiter and is
  // removed from the content.
  EXPECT_EQ(readAll(form->files["f"][0]), "line1\nline2");
}

TEST(Multipart, LargeFilesSpillToDisk) {
  std::string big(300000, '\0');
  // Casting i * 7 to char cycles through all 256 byte values. The content therefore contains CR,
  // LF and '-' bytes that the delimiter search must not mistake for a delimiter.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" + big +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; " +
      "filename=\"b\"\r\n\r\nsmall\r\n--XyZ--\r\n";
  auto req = formRequest(body, 4096);
  MultipartLimits limits;
  // 1000 bytes is far below the 300000-byte file, so the first file cannot stay within the memory
  // limit while the small one can.
  limits.maxMemory = 1000;
  auto form = parseMultipartForm(req, limits);
  ASSERT_TRUE(form) << form.error().message();
  auto& files = form->files["file"];
  EXPECT_EQ(files[0].size, 300000);
  EXPECT_EQ(readAll(files[0]), big);
  EXPECT_EQ(readAll(files[0]), big);  // every open starts at the beginning
  EXPECT_EQ(readAll(files[1]), "small");
}

TEST(Multipart, Failures) {
  std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n";
  struct Case {
    std::string type;
    std::string body;
    std::string error;
  } cases[] = {
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=XyZ", part + "no end", "multipart: unexpected end of body"},
      {"multipart/form-data; boundary=XyZ", "", "multipart: unexpected end of body"},
      {"multipart/form-data; boundary=XyZ", part + "x\r\n--XyZ\r\nno colon\r\n\r\n",
       "multipart: malformed part header \"no colon\""},
      {"multipart/form-data; boundary=XyZ", part + std::string(200, 'v') + "\r\n--XyZ--",
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    auto req = formRequest(c.body, 3, c.type);
    MultipartLimits limits;
    // Both limits are small enough that the 200-byte value in the last case exceeds them and
    // yields "message too large". The short values in the other cases stay within them.
    limits.maxMemory = 50;
    limits.maxExtraValueBytes = 50;
    auto form = parseMultipartForm(req, limits);
    ASSERT_FALSE(form) << c.type << " " << c.body;
    EXPECT_EQ(form.error().message(), c.error);
  }
  std::string many;
  // Five parts against a maxParts of 4 fail with the same message as an oversized value.
  for (int i = 0; i < 5; ++i) many += part + "x\r\n";
  many += "--XyZ--";
  auto req = formRequest(many, 100);
  MultipartLimits limits;
  limits.maxParts = 4;
  auto form = parseMultipartForm(req, limits);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message(), "multipart: message too large");
}

TEST(Multipart, DispositionParameters) {
  struct Case {
    std::string header;
    std::string name, fileName;
  } cases[] = {
      {R"(form-data; name="file"; filename="a b.json")", "file", "a b.json"},
      {R"(form-data; name=file; filename=a.json)", "file", "a.json"},
      {R"(form-data; name="file"; filename="C:\dir\x.json")", "file", R"(C:\dir\x.json)"},
      {R"(form-data; name="file"; filename="q\"uote.json")", "file", "q\"uote.json"},
      {R"(form-data; name="file"; filename="plain"; filename*=UTF-8''%E8%A8%AD%E5%AE%9A.json)",
       "file", "設定.json"},
      {R"(FORM-DATA; NAME="file")", "file", ""},
      {R"(attachment; name="file"; filename="a")", "", ""},
      {R"(form-data; name="file"; filename="unterminated)", "", ""},
  };
  // The cases show quoted and bare values, and backslashes kept except before a quote. They also
  // show filename* overriding filename and case-insensitive type and parameter names. A
  // non-form-data type or an unterminated quote gives empty results.
  for (const auto& c : cases) {
    std::string body =
        "--XyZ\r\nContent-Disposition: " + c.header + "\r\n\r\ncontent\r\n--XyZ--\r\n";
    auto req = formRequest(body, 1000);
    // Parses with MultipartReader over the raw body rather than parseMultipartForm, so the part's
    // formName and fileName are visible even when they are empty.
    StringBodyReader reader(body);
    MultipartReader r(reader, "XyZ");
    auto part = r.nextPart();
    ASSERT_TRUE(part && *part) << c.header;
    EXPECT_EQ((*part)->formName, c.name) << c.header;
    EXPECT_EQ((*part)->fileName, c.fileName) << c.header;
    // After the single part, the closing delimiter gives a successful but empty result, which
    // marks the end of the parts.
    auto end = r.nextPart();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

}  // namespace
}  // namespace qv::http
