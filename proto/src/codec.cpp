/*
 * Checks text fields for valid UTF-8 and turns the first fault a BodyReader recorded into the
 * sentence that finish() hands back.
 */
#include "proto/src/codec.hpp"
#include "common/src/text.hpp"

#include <fmt/format.h>

namespace vantu_proto {

bool is_valid_utf8(ByteView bytes) noexcept {
  return vantu::text::valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string BodyReader::fault_message() const {
  // Only faults whose text shows a number use detail_: a boolean byte of 7 gives "invalid value 7
  // for a boolean, expected 0 or 1".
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
