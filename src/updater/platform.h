/*
 * Compile-time identifiers that match this build to update packages. The operating system is
 * fixed, and the architecture comes from the compiler's predefined macros; an unlisted
 * architecture stops the build.
 */
#pragma once

#include <string_view>

namespace qv::updater {

// Identifiers of this build as the update server names its packages.
inline constexpr std::string_view kBuildOS = "linux";

#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kBuildArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// Only little-endian 64-bit PowerPC gets an identifier; a big-endian build reaches the error.
inline constexpr std::string_view kBuildArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kBuildArch = "s390x";
#else
#error "no update package identifier for this architecture"
#endif

}  // namespace qv::updater
