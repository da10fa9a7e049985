#pragma once

#include <string>
#include <string_view>

#include "http/headers.h"

namespace qv::http {

// Where a handler writes its answer. Headers may change until the status is sent; the status
// is sent with the first write or flush (200 unless writeHeader chose another).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // False once the client has gone away.
  virtual bool write(std::string_view data) = 0;
  // Sends everything written so far at once; false once the client has gone away.
  virtual bool flush() = 0;
  // Whether flush() reaches the client (event streams need it).
  virtual bool canFlush() const { return true; }
  // Sends length bytes of an open file from offset as (part of) the body; false when the
  // client went away or the file could not be read.
  virtual bool writeFile(int fd, long long offset, long long length);
  // The status chosen so far (0 before writeHeader or the first write).
  virtual int status() const = 0;
};

// A response kept in memory, for handler tests.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  bool write(std::string_view data) override {
    if (code == 0) code = 200;
    body.append(data);
    return true;
  }
  bool flush() override {
    if (code == 0) code = 200;
    ++flushes;
    return true;
  }
  int status() const override { return code; }

  Headers headers;
  std::string body;
  int code = 0;
  int flushes = 0;
};

}  // namespace qv::http
