#pragma once

#include "http/request.h"
#include "http/response.h"

// The bitstream store endpoints under /api/bitstreams.
namespace qv::bitstream {

// GET /api/bitstreams: the files of the bitstreams directory, one entry per artifact.
void listBitstreamsHandler(http::Request& req, http::ResponseWriter& w);
// GET /api/bitstreams/profiles: the registry's profiles with the state of their files.
void listBitstreamProfilesHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/bitstreams/download: fetches one or every profile, progress as an event stream.
void downloadBitstreamsHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/bitstreams/upload: stores ".bit.bin" and ".json" files of a multipart form.
void uploadBitstreamHandler(http::Request& req, http::ResponseWriter& w);
// POST /api/bitstreams/delete: removes a profile's ".bit.bin".
void deleteBitstreamHandler(http::Request& req, http::ResponseWriter& w);
// GET /api/bitstreams/config: a profile's configuration object, or the file itself.
void getBitstreamConfigHandler(http::Request& req, http::ResponseWriter& w);

}  // namespace qv::bitstream
