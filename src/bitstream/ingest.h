#pragma once

#include <string>

#include "bitstream/identity.h"
#include "http/event_stream.h"

namespace qv::bitstream {

// Decides whether a freshly fetched bitstream is kept, writing one verdict line: accepted when
// its digest matches the manifest or there is no expected digest; a file whose digest differs
// is deleted.
bool verifyIngestedBitstream(http::EventWriter& events, const std::string& dir,
                             const std::string& artifact, const std::string& label,
                             const BitstreamIdentity& identity);

}  // namespace qv::bitstream
