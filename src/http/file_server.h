#pragma once

#include <ctime>
#include <string>

#include "http/handler.h"

namespace qv::http {

// Serves the files below root: content type by extension, conditional and range requests,
// index.html or a listing for directories, a redirect for paths naming index.html. The prefix
// is removed from the request path before the lookup. No path leaves root.
Handler fileServer(std::string root, std::string stripPrefix = "");

// Sends one open file (conditional and range requests honoured). The name chooses the
// content type unless the handler has set one.
void serveOpenFile(Request& req, ResponseWriter& w, int fd, const std::string& name, long long size,
                   std::time_t modified);

}  // namespace qv::http
