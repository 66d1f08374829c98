/*
 * Checks and renders text without keeping state. valid_utf8() skips ASCII in blocks and decodes
 * the rest one code point at a time, while debug_quote() and binary_size() build strings for
 * messages.
 */
#include "common/src/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vantu::text {

bool valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Keys and names are mostly ASCII: eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in some byte means non-ASCII, which the code below decodes before the block
      // loop resumes.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Check the length before touching the continuation bytes, since a sequence may be cut off by
    // the end.
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    // A value that fits a shorter form is overlong: C0 AF decodes to 0x2F, below 0x80.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n;
  }
  return true;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out += "\"";
  return out;
}

std::string binary_size(std::uint64_t bytes) {
  static constexpr char kUnits[] = "KMGTPE";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // For 1536, e stays 1, whole is 1 and rest is 512, giving "1.5 KiB". The e < 6 bound keeps the
  // shift at 60 or less.
  int e = 1;
  while (e < 6 && bytes >> (10 * (e + 1)) != 0) ++e;
  const std::uint64_t unit = std::uint64_t{1} << (10 * e);
  const std::uint64_t whole = bytes / unit;
  const std::uint64_t rest = bytes % unit;
  if (rest == 0) return fmt::format("{} {}iB", whole, kUnits[e - 1]);
  // Tenths in integer arithmetic: exact, and truncated rather than rounded up.
  const std::uint64_t tenth = static_cast<std::uint64_t>(static_cast<unsigned __int128>(rest) * 10 / unit);
  return fmt::format("{}.{} {}iB", whole, tenth, kUnits[e - 1]);
}

}  // namespace vantu::text
