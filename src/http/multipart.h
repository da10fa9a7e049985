#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/headers.h"
#include "http/request.h"

// multipart/form-data request bodies: a streaming part reader, and a whole-form parser that
// keeps small files in memory and spills the rest to anonymous temporary files.
namespace qv::http {

// A media type ("multipart/form-data; boundary=x", "form-data; name=\"f\"") split into its
// lower-cased type and its parameters (names lower-cased; quoted values unquoted; RFC 2231
// "name*=utf-8''%xx" values decoded).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> parseMediaType(std::string_view text);

// The boundary of a multipart/form-data Content-Type.
Result<std::string> multipartBoundary(std::string_view contentType);

// The headers of one part.
struct MultipartPart {
  Headers headers;
  std::string formName;  // "name" of a form-data Content-Disposition; empty otherwise
  std::string fileName;  // "filename" exactly as sent; empty for plain fields
};

// Reads a multipart body one part at a time without holding it in memory.
class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary);

  // The next part's headers (skipping what is left of the current part); nothing after the
  // closing boundary.
  Result<std::optional<MultipartPart>> nextPart();
  // Content of the current part; 0 at its end.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  Status fill();
  Result<std::string> readLine(std::size_t limit);
  Result<std::size_t> contentAvailable();
  int delimiterFollows(std::size_t afterPos) const;
  bool isBoundaryLine(std::string_view line, bool& final) const;
  Result<MultipartPart> readPartHeaders();

  BodyReader& body_;
  std::string boundary_;
  std::string delimiter_;  // line break, "--", boundary
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool inPart_ = false;
  bool partDone_ = false;
  bool finished_ = false;
};

// One uploaded file of a parsed form.
class FormFile {
 public:
  std::string fileName;  // as sent by the client
  Headers headers;
  long long size = 0;

  // A reader over the file's content from its start; each call gives a new reader.
  Result<std::unique_ptr<BodyReader>> open() const;

 private:
  friend struct FormBuilder;
  std::shared_ptr<const std::string> memory_;
  std::shared_ptr<const int> spill_;  // descriptor of an unlinked temporary file
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFile>> files;  // per field name, in body order
};

struct MultipartLimits {
  // Bytes of file content held in memory; larger files go to temporary files.
  std::size_t maxMemory = 32 << 20;
  // Plain field values beyond maxMemory (all of them together).
  std::size_t maxExtraValueBytes = 10 << 20;
  std::size_t maxParts = 1000;
};

// Parses the whole multipart/form-data body of the request. A body that is not such a form,
// is malformed or exceeds the limits gives an error and nothing is kept.
Result<MultipartForm> parseMultipartForm(Request& req, const MultipartLimits& limits);

}  // namespace qv::http
