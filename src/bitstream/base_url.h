#pragma once

#include <string>

namespace qv::bitstream {

// Base address of the bitstream download server without trailing "/": the bitstreamBaseURL
// setting, else $BITSTREAM_BASE_URL, else the build's default address (or the built-in one when
// the build names none).
std::string getBitstreamBaseURL();

}  // namespace qv::bitstream
