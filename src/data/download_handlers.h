#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace qv::data {

// GET /api/data/file?session=&file=
void downloadFileDataHandler(http::Request& req, http::ResponseWriter& w);
// GET /api/data/download?session=
void downloadSessionDataHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/data/download-batch {"sessions": [...]} or GET ?sessions=a,b
void downloadBatchDataHandler(http::Request& req, http::ResponseWriter& w);

// Content-Disposition value for a download. Quotes and backslashes are escaped and control
// characters replaced, so that no name can end the header or start another one.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace qv::data
