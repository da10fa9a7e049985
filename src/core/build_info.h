#pragma once

#include <string_view>

// Values fixed when the program is built (CMake cache variables).
namespace qv {

inline constexpr std::string_view kVersion = QV_VERSION;
inline constexpr std::string_view kDefaultUpdateBaseURL = QV_DEFAULT_UPDATE_URL;
inline constexpr std::string_view kDefaultBitstreamURL = QV_DEFAULT_BITSTREAM_URL;
inline constexpr std::string_view kDefaultDocsURL = QV_DEFAULT_DOCS_URL;
// The documentation site root used when no other source names one.
inline constexpr std::string_view kBuiltinDocsURL = "https://docs.quelvane.example/";
// The bitstream server used when the build names none (kDefaultBitstreamURL empty).
inline constexpr std::string_view kBuiltinBitstreamURL = QV_BUILTIN_BITSTREAM_URL;

}  // namespace qv
