// CRC-32C (Castagnoli), hardware-accelerated with SSE4.2 where the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantu {

// Continues a CRC-32C: pass the previous result as `crc` (0 to start). The standard pre- and
// post-inversion is applied inside, so crc32c(crc32c(0, a), b) == crc32c(0, a + b).
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t len);
inline std::uint32_t crc32c(std::span<const std::uint8_t> bytes) { return crc32c(0, bytes.data(), bytes.size()); }

// The portable table-driven form; exposed so tests can compare both paths.
std::uint32_t crc32c_software(std::uint32_t crc, const void* data, std::size_t len);

}  // namespace vantu
