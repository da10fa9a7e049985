/*
 * Parses multipart/form-data bodies. MultipartReader keeps a buffer of body bytes and a read
 * position. nextPart skips the preamble or the rest of the current part, checks the boundary line
 * and reads the part headers; read then hands out content only up to the next delimiter.
 * parseMultipartForm drives the reader, collecting plain values under one byte budget and passing
 * file parts to FormBuilder. FormBuilder keeps a file in memory until a second budget runs out,
 * then moves it to an unlinked temporary file.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/go_format.h"
#include "core/text.h"

namespace qv::http {
namespace {

// kReadChunk sizes each body read and each file copy chunk. The other three bound how many bytes
// readLine lets pile up without a line feed in part headers, boundary lines and the preamble.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxBoundaryLine = 1024;
constexpr std::size_t kMaxPreambleLine = 64 * 1024;

// strchr also finds the terminating NUL of its set, hence the explicit check.
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// Token characters are printable ASCII other than space and the special characters; control bytes
// and bytes above 0x7e end a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string. Inside quotes a backslash escapes only special characters, so
// that Windows paths sent unescaped keep their backslashes.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  // Starts after the opening quote; at the closing quote, s is advanced past it and the unescaped
  // text is returned.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Example: a quoted C:\dir keeps its backslash because d is no special character, whereas \"
    // inside quotes gives a bare quote.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;  // unterminated
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded (RFC 2231); only UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  // The language between the two quotes is ignored. Example: utf-8''a%20b decodes to "a b"; a
  // percent sign without two hex digits after it rejects the whole value.
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = asciiLower(v.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  std::string_view enc = v.substr(second + 1);
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out.push_back(enc[i]);
      continue;
    }
    if (i + 2 >= enc.size()) return std::nullopt;
    int hi = hexValue(enc[i + 1]), lo = hexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Reads from a descriptor at its own offset, so that several readers may share it.
class SpillReader : public BodyReader {
 public:
  explicit SpillReader(std::shared_ptr<const int> fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      // pread leaves the descriptor's shared file offset untouched, which lets several readers
      // keep separate offsets on one descriptor.
      ssize_t got = ::pread(*fd_, buf, n, offset_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("read uploaded file", errno));
      }
      offset_ += got;
      return static_cast<std::size_t>(got);
    }
  }

 private:
  std::shared_ptr<const int> fd_;
  off_t offset_ = 0;
};

class SharedStringReader : public BodyReader {
 public:
  explicit SharedStringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0.
    std::size_t k = std::min(n, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

// Loops because write may accept fewer bytes than asked for; interrupted writes are retried.
Status writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write temporary file", errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// A temporary file that is unlinked at once: it vanishes with its last descriptor.
Result<std::shared_ptr<const int>> createSpillFile() {
  std::string dir =
      std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string pattern = dir + "/multipart-XXXXXX";
  // mkostemp fills in the XXXXXX in place, so pattern holds the real path for unlink; O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoError("create temporary file in " + dir, errno));
  ::unlink(pattern.c_str());
  // The deleter closes the descriptor once the last holder of this pointer, whether file or
  // reader, is gone.
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

}  // namespace

// Example: ' Form-Data; name="f"; filename*=UTF-8''a%20b' gives the type form-data, with name f
// and filename "a b", and the star dropped from the key.
Result<MediaType> parseMediaType(std::string_view text) {
  MediaType mt;
  std::string_view s = skipSpace(text);
  auto semi = s.find(';');
  std::string_view type = trimSpace(s.substr(0, semi));
  if (type.empty()) return fail("mime: no media type");
  mt.type = asciiLower(type);
  // s keeps its leading ';' so that each loop pass reads one group of ';', name, '=' and value.
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  while (true) {
    s = skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return fail("mime: expected ';' after a media type parameter");
    s = skipSpace(s.substr(1));
    if (s.empty()) break;  // a trailing semicolon
    std::string key = asciiLower(consumeToken(s));
    s = skipSpace(s);
    if (key.empty() || s.empty() || s.front() != '=') return fail("mime: invalid media parameter");
    s = skipSpace(s.substr(1));
    auto value = consumeValue(s);
    if (!value) return fail("mime: invalid media parameter");
    if (key.ends_with('*')) {
      auto decoded = decodeExtendedValue(*value);
      // An extended value in another charset, or with bad escapes, is dropped without failing the
      // parse.
      if (!decoded) continue;
      key.pop_back();
      mt.params[key] = *decoded;  // the extended form wins over the plain one
      continue;
    }
    if (mt.params.contains(key)) {
      if (mt.params[key] != *value) return fail("mime: duplicate parameter name");
      continue;
    }
    mt.params[key] = *value;
  }
  return mt;
}

// Only multipart/form-data is accepted, after lower-casing; other multipart subtypes are refused.
Result<std::string> multipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") {
    return fail("request Content-Type isn't multipart/form-data");
  }
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) {
    return fail("no multipart boundary param in Content-Type");
  }
  // 70 characters is the multipart format's limit on boundary length.
  if (it->second.size() > 70) return fail("multipart: boundary longer than 70 characters");
  return it->second;
}

// delimiter_ starts as CRLF, "--" and the boundary; nextPart may switch it to a form with a bare
// line feed.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), boundary_(std::move(boundary)), delimiter_("\r\n--" + boundary_) {}

// Appends up to kReadChunk bytes after the buffered data. Consumed bytes are erased only once they
// make up at least half the buffer. Callers holding indexes into buf_ must shift those indexes by
// the change in pos_. A zero-byte read sets eof_, after which fill does nothing.
Status MultipartReader::fill() {
  if (eof_) return {};
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = body_.read(buf_.data() + old, kReadChunk);
  if (!n) {
    buf_.resize(old);
    return fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return {};
}

// Returns the bytes from pos_ to the next line feed, without the line feed and without one
// trailing CR. from marks where the search resumes, so bytes already scanned aren't searched
// again.
Result<std::string> MultipartReader::readLine(std::size_t limit) {
  std::size_t from = pos_;
  for (;;) {
    std::size_t nl = buf_.find('\n', from);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > limit) return fail("multipart: line too long");
    from = buf_.size();
    if (eof_) return fail("multipart: unexpected end of body");
    std::size_t before = pos_;
    if (auto s = fill(); !s) return fail(s.error());
    // Example: pos_ 40000 and from 70000 before a fill that erases 40000 bytes leave pos_ at 0 and
    // from at 30000.
    from -= before - pos_;  // fill() may have moved the buffer's start
  }
}

// +1 when the bytes at afterPos complete a delimiter ("--" or white space or a line break),
// -1 when they do not, 0 when more bytes are needed to tell.
int MultipartReader::delimiterFollows(std::size_t afterPos) const {
  if (afterPos >= buf_.size()) return eof_ ? -1 : 0;
  char c = buf_[afterPos];
  // A space or tab starts padding, which isBoundaryLine later trims from the boundary line.
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (afterPos + 1 >= buf_.size()) return eof_ ? -1 : 0;
    return buf_[afterPos + 1] == '-' ? 1 : -1;
  }
  return -1;
}

// Bytes of content certain to lie before the next delimiter; 0 with partDone_ set at its end.
Result<std::size_t> MultipartReader::contentAvailable() {
  for (;;) {
    std::size_t from = pos_;
    bool undecided = false;
    for (;;) {
      std::size_t i = buf_.find(delimiter_, from);
      if (i == std::string::npos) break;
      int match = delimiterFollows(i + delimiter_.size());
      if (match < 0) {  // the boundary text inside the content
        from = i + 1;
        continue;
      }
      if (i > pos_) return i - pos_;
      if (match > 0) {
        partDone_ = true;
        return std::size_t{0};
      }
      undecided = true;
      break;
    }
    if (!undecided) {
      // A delimiter may still begin in the last bytes; everything before them is content.
      std::size_t keep = delimiter_.size() - 1;
      // Example: a 10-byte delimiter, 100 buffered bytes, pos_ 0 and no match give 91 bytes, since
      // the last 9 could begin a delimiter.
      std::size_t safeEnd = buf_.size() > keep ? buf_.size() - keep : 0;
      if (safeEnd > pos_) return safeEnd - pos_;
    }
    // A body that ends before a closing delimiter is malformed; otherwise fill adds bytes and the
    // search restarts from pos_.
    if (eof_) return fail("multipart: unexpected end of body");
    if (auto s = fill(); !s) return fail(s.error());
  }
}

// Copies only content that certainly lies before the delimiter, so one call may return fewer than
// n bytes with more still to come.
Result<std::size_t> MultipartReader::read(char* buf, std::size_t n) {
  if (!inPart_ || partDone_ || n == 0) return std::size_t{0};
  auto avail = contentAvailable();
  if (!avail) return avail;
  std::size_t k = std::min(n, *avail);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Accepts "--", the boundary, an optional "--" marking the closing line, then only white space.
// final is meaningful only when true is returned.
bool MultipartReader::isBoundaryLine(std::string_view line, bool& final) const {
  std::string_view dash = "--";
  if (!line.starts_with(dash) || line.substr(2, boundary_.size()) != boundary_) return false;
  std::string_view rest = line.substr(2 + boundary_.size());
  final = rest.starts_with("--");
  if (final) rest.remove_prefix(2);
  return trimSpace(rest).empty();
}

Result<std::optional<MultipartPart>> MultipartReader::nextPart() {
  if (finished_) return std::optional<MultipartPart>();
  if (inPart_) {
    // Drains the rest of the current part so that pos_ lands on the delimiter. The step below then
    // skips its 2-byte CRLF, or 1-byte LF, leaving the boundary line for readLine.
    char sink[8192];
    for (;;) {
      auto n = read(sink, sizeof sink);
      if (!n) return fail(n.error());
      if (*n == 0) break;
    }
    // At the delimiter: step over its line break to reach the boundary line.
    pos_ += delimiter_.size() - 2 - boundary_.size();
  }
  bool final = false;
  if (!started_) {
    for (;;) {  // skip the preamble
      auto line = readLine(kMaxPreambleLine);
      if (!line) return fail(line.error());
      if (isBoundaryLine(*line, final)) break;
    }
    // readLine left pos_ just past the line feed, so the byte at pos_ - 2 shows whether a CR
    // preceded it.
    started_ = true;
    // A body whose first boundary line ends in a bare line feed uses bare line feeds throughout.
    if (pos_ >= 2 && buf_[pos_ - 2] != '\r') delimiter_ = "\n--" + boundary_;
  } else {
    // Later boundary lines must follow the delimiter directly; any other line fails the read.
    auto line = readLine(kMaxBoundaryLine);
    if (!line) return fail(line.error());
    if (!isBoundaryLine(*line, final)) {
      return fail("multipart: expecting a new Part; got line " + quote(*line));
    }
  }
  if (final) {
    finished_ = true;
    inPart_ = false;
    return std::optional<MultipartPart>();
  }
  auto part = readPartHeaders();
  if (!part) return fail(part.error());
  // Clearing partDone_ lets read hand out the new part's content.
  inPart_ = true;
  partDone_ = false;
  return std::optional<MultipartPart>(std::move(*part));
}

// Reads header lines up to the blank line. total counts line bytes, without line breaks, against
// kMaxHeaderBytes. Fields are gathered first so that folded lines can still extend the previous
// value.
Result<MultipartPart> MultipartReader::readPartHeaders() {
  MultipartPart part;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t total = 0;
  for (;;) {
    auto line = readLine(kMaxHeaderBytes);
    if (!line) return fail(line.error());
    if (line->empty()) break;
    total += line->size();
    if (total > kMaxHeaderBytes) return fail("multipart: part header too large");
    std::string_view text = *line;
    if ((text.front() == ' ' || text.front() == '\t') && !fields.empty()) {
      // An obsolete folded line continues the previous field.
      std::string& value = fields.back().second;
      value.push_back(' ');
      value.append(trimSpace(text));
      continue;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail("multipart: malformed part header " + quote(text));
    }
    fields.emplace_back(trimSpace(text.substr(0, colon)), trimSpace(text.substr(colon + 1)));
  }
  for (auto& [name, value] : fields) part.headers.add(name, std::move(value));
  // name and filename are taken only when Content-Disposition parses with the type form-data.
  // Otherwise formName stays empty, and parseMultipartForm skips the part.
  if (auto cd = part.headers.find("Content-Disposition")) {
    if (auto mt = parseMediaType(*cd); mt && mt->type == "form-data") {
      if (auto it = mt->params.find("name"); it != mt->params.end()) part.formName = it->second;
      if (auto it = mt->params.find("filename"); it != mt->params.end()) {
        part.fileName = it->second;
      }
    }
  }
  return part;
}

// Each call makes a new reader at offset 0 over the shared storage, so readers never move one
// another's position. A FormFile with neither storage reads as empty.
Result<std::unique_ptr<BodyReader>> FormFile::open() const {
  if (spill_) return std::unique_ptr<BodyReader>(std::make_unique<SpillReader>(spill_));
  if (memory_) return std::unique_ptr<BodyReader>(std::make_unique<SharedStringReader>(memory_));
  return std::unique_ptr<BodyReader>(std::make_unique<StringBodyReader>(""));
}

// Fills a FormFile's private storage while the form is parsed.
struct FormBuilder {
  // Counts every byte into size. The first chunk that would take the in-memory copy past
  // memoryLeft creates the spill file, copies the buffered bytes into it and drops the string.
  // Only files kept in memory reduce memoryLeft, which the whole form's in-memory files share.
  static Result<FormFile> readFile(MultipartReader& reader, MultipartPart& part,
                                   std::size_t& memoryLeft) {
    FormFile file;
    file.fileName = part.fileName;
    file.headers = std::move(part.headers);
    auto content = std::make_shared<std::string>();
    std::shared_ptr<const int> spill;
    std::vector<char> chunk(kReadChunk);
    char* buf = chunk.data();
    for (;;) {
      auto n = reader.read(buf, chunk.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;
      file.size += static_cast<long long>(*n);
      // Example: with memoryLeft 100, 60 bytes buffered and a 50-byte chunk, 110 exceeds 100, so
      // all 110 bytes end up in the temporary file and memoryLeft stays 100.
      if (!spill && content->size() + *n > memoryLeft) {
        auto created = createSpillFile();
        if (!created) return fail(created.error());
        spill = *created;
        if (auto s = writeAll(*spill, content->data(), content->size()); !s) return fail(s.error());
        content.reset();
      }
      if (spill) {
        if (auto s = writeAll(*spill, buf, *n); !s) return fail(s.error());
      } else {
        content->append(buf, *n);
      }
    }
    if (spill) {
      file.spill_ = std::move(spill);
    } else {
      memoryLeft -= content->size();
      file.memory_ = std::move(content);
    }
    return file;
  }
};

// Walks the parts in body order. Parts without a form name are skipped, and the next nextPart call
// drains their content. Plain values share valueBytesLeft across the whole form.
Result<MultipartForm> parseMultipartForm(Request& req, const MultipartLimits& limits) {
  auto boundary = multipartBoundary(req.header("Content-Type"));
  if (!boundary) return fail(boundary.error());
  MultipartReader reader(*req.body, *boundary);
  MultipartForm form;
  std::size_t memoryLeft = limits.maxMemory;
  std::size_t valueBytesLeft = limits.maxMemory + limits.maxExtraValueBytes;
  std::size_t parts = 0;
  for (;;) {
    auto next = reader.nextPart();
    if (!next) return fail(next.error());
    if (!*next) break;
    // Skipped parts count toward maxParts as well.
    if (++parts > limits.maxParts) return fail("multipart: message too large");
    MultipartPart& part = **next;
    if (part.formName.empty()) continue;
    if (part.fileName.empty()) {
      std::string value;
      char buf[8192];
      for (;;) {
        auto n = reader.read(buf, sizeof buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        // Example: with the default limits, 42 MiB of plain values may arrive; the chunk that
        // would go past what is left fails the form.
        if (*n > valueBytesLeft) return fail("multipart: message too large");
        valueBytesLeft -= *n;
        value.append(buf, *n);
      }
      form.values[part.formName].push_back(std::move(value));
      continue;
    }
    std::string name = part.formName;
    auto file = FormBuilder::readFile(reader, part, memoryLeft);
    if (!file) return fail(file.error());
    form.files[name].push_back(std::move(*file));
  }
  return form;
}

}  // namespace qv::http
