/*
 * Computes CRC-32C eight bytes at a time, with the SSE4.2 instruction when the processor reports
 * it and with lookup tables otherwise. The public functions invert the value before and after, so
 * the inner loops work on the raw register and either path can continue the other's result.
 */
#include "common/src/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace vantu {

namespace {

constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // 0x82F63B78 is the Castagnoli polynomial with its bits reversed, matching the shift to the
    // right.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  // t[s][i] is the effect of byte i followed by s zero bytes, so each table builds on the previous
  // one.
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr auto kTables = make_tables();

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc_hw(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool have_sse42() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSE4_2) != 0;
}
// A call made before this is initialised reads false and takes the table path, with the same
// result.
const bool kHaveSse42 = have_sse42();
#endif

std::uint32_t crc_sw(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The running CRC overlaps only the first four bytes. On a little-endian host the low byte of
    // lo comes first and has seven bytes after it, hence table 7.
    lo ^= crc;
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
          kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

}  // namespace

std::uint32_t crc32c_software(std::uint32_t crc, const void* data, std::size_t len) {
  return ~crc_sw(~crc, static_cast<const std::uint8_t*>(data), len);
}

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t len) {
#if defined(__x86_64__)
  if (kHaveSse42) return ~crc_hw(~crc, static_cast<const std::uint8_t*>(data), len);
#endif
  return crc32c_software(crc, data, len);
}

}  // namespace vantu
