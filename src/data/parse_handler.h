#pragma once

#include <string_view>

#include "data/sample_decode.h"
#include "http/request.h"
#include "http/response.h"

namespace qv::data {

// GET /api/data/parse?session=&file=: the decoded sample file as {"title", "data": [times,
// voltages]}.
void parseDataHandler(http::Request& req, http::ResponseWriter& w);

// Whether every number of the waveform can be written as JSON (no NaN or infinity).
bool waveformIsFinite(const Waveform& wave);

// Writes the JSON reply body in pieces of bounded size, each number in the shortest form
// that reads back to the same 32-bit float, followed by a line feed. Returns false when the
// client went away (the rest is not written). The waveform must be finite.
bool writeParseDataJSON(http::ResponseWriter& w, std::string_view title, const Waveform& wave);

}  // namespace qv::data
