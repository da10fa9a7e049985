#pragma once

#include "http/request.h"
#include "http/response.h"

namespace qv::data {

// POST /api/data/delete?session= or with a body {"sessions": [...]}
void deleteDataHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/data/delete_all
void deleteAllDataHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::data
