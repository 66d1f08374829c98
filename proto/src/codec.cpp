#include "proto/src/codec.hpp"

#include <fmt/format.h>

namespace vantu_proto {

bool is_valid_utf8(ByteView bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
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
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n;
  }
  return true;
}

std::string BodyReader::fault_message() const {
  switch (fault_) {
    case Fault::None: return {};
    case Fault::Eof: return "unexpected end of input";
    case Fault::BadBool: return fmt::format("invalid value {} for a boolean, expected 0 or 1", detail_);
    case Fault::BadTag: return fmt::format("invalid option tag {}, expected 0 or 1", detail_);
    case Fault::BadUtf8: return "invalid utf-8 in a text field";
    case Fault::KeyTooLong: return fmt::format("key too long: {} bytes (max {})", detail_, MAX_KEY_LEN);
    case Fault::Trailing: return std::string(TRAILING_BYTES_TEXT);
  }
  return {};
}

}  // namespace vantu_proto
