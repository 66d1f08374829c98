/*
 * Maps type codes to message types and names, checks the header at the front of a message, and
 * renders authentication and protocol errors as text. One table built at compile time decides both
 * whether a code is known and what it is called, so header parsing and naming cannot disagree. An
 * error holds a kind plus the data that kind needs: message() gives a readable sentence, debug() a
 * structural form, and source() the text of the error beneath. A ProtoError delegates to its
 * AuthError, which delegates to its HexError.
 */
#include "proto/src/message.hpp"

#include <fmt/format.h>

#include <array>

namespace vantu_proto {

namespace {

struct TypeInfo {
  std::string_view name;  // empty: not a message type
};

// One slot for each value of a byte, so a lookup by code needs no bounds check. Slots not set here
// keep an empty name, which means a message type missing from this list is refused by
// parse_message_header even if the enum declares it.
constexpr std::array<TypeInfo, 256> make_table() {
  std::array<TypeInfo, 256> t{};
  // A second entry with the same code would silently replace the first.
  auto set = [&t](MessageType m, std::string_view n) { t[static_cast<std::uint8_t>(m)] = TypeInfo{n}; };
  set(MessageType::Allocate, "Allocate");
  set(MessageType::Lookup, "Lookup");
  set(MessageType::Delete, "Delete");
  set(MessageType::Commit, "Commit");
  set(MessageType::Connect, "Connect");
  set(MessageType::NodeInfo, "NodeInfo");
  set(MessageType::Read, "Read");
  set(MessageType::Write, "Write");
  set(MessageType::BatchRead, "BatchRead");
  set(MessageType::BatchWrite, "BatchWrite");
  set(MessageType::Exists, "Exists");
  set(MessageType::TcpPut, "TcpPut");
  set(MessageType::TcpGet, "TcpGet");
  set(MessageType::TcpDelete, "TcpDelete");
  set(MessageType::TcpPutBegin, "TcpPutBegin");
  set(MessageType::TcpPutChunk, "TcpPutChunk");
  set(MessageType::TcpPutCommit, "TcpPutCommit");
  set(MessageType::TcpGetBegin, "TcpGetBegin");
  set(MessageType::TcpGetChunk, "TcpGetChunk");
  set(MessageType::TcpAttach, "TcpAttach");
  set(MessageType::TcpDetach, "TcpDetach");
  set(MessageType::TcpBatchRead, "TcpBatchRead");
  set(MessageType::TcpBatchWrite, "TcpBatchWrite");
  set(MessageType::AllocateOk, "AllocateOk");
  set(MessageType::LookupOk, "LookupOk");
  set(MessageType::DeleteOk, "DeleteOk");
  set(MessageType::CommitOk, "CommitOk");
  set(MessageType::ConnectOk, "ConnectOk");
  set(MessageType::NodeInfoOk, "NodeInfoOk");
  set(MessageType::ReadOk, "ReadOk");
  set(MessageType::WriteOk, "WriteOk");
  set(MessageType::BatchReadOk, "BatchReadOk");
  set(MessageType::BatchWriteOk, "BatchWriteOk");
  set(MessageType::ExistsOk, "ExistsOk");
  set(MessageType::TcpPutOk, "TcpPutOk");
  set(MessageType::TcpGetOk, "TcpGetOk");
  set(MessageType::TcpDeleteOk, "TcpDeleteOk");
  set(MessageType::TcpPutBeginOk, "TcpPutBeginOk");
  set(MessageType::TcpPutChunkOk, "TcpPutChunkOk");
  set(MessageType::TcpPutCommitOk, "TcpPutCommitOk");
  set(MessageType::TcpGetBeginOk, "TcpGetBeginOk");
  set(MessageType::TcpGetChunkOk, "TcpGetChunkOk");
  set(MessageType::TcpAttachOk, "TcpAttachOk");
  set(MessageType::TcpDetachOk, "TcpDetachOk");
  set(MessageType::TcpBatchReadOk, "TcpBatchReadOk");
  set(MessageType::TcpBatchWriteOk, "TcpBatchWriteOk");
  set(MessageType::NotFound, "NotFound");
  set(MessageType::NoSpace, "NoSpace");
  set(MessageType::InvalidRequest, "InvalidRequest");
  set(MessageType::ServerError, "ServerError");
  set(MessageType::PayloadTooLarge, "PayloadTooLarge");
  return t;
}

constexpr auto TYPES = make_table();

// Rust-style debug rendering of a character: quoted, with the usual escapes.
std::string char_debug(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        // From here on the character is encoded as UTF-8 by hand, six bits to each trailing byte.
        // U+00E9 gives C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        // Four bytes carry 3, 6, 6 and 6 bits: U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  out += '\'';
  return out;
}

// Escapes just the quote and the backslash, so a"b becomes "a\"b"; other bytes pass through as
// they are.
std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<MessageType> message_type_from_u8(std::uint8_t code) noexcept {
  // The name doubles as the membership test, so the cast below is reached only for codes the table
  // lists.
  if (TYPES[code].name.empty()) return std::nullopt;
  return static_cast<MessageType>(code);
}

// Gives "Unknown" for an enum value cast from an unlisted code. The view refers to a string
// literal, so it stays valid for the whole run.
std::string_view message_type_name(MessageType t) noexcept {
  const auto n = TYPES[to_u8(t)].name;
  return n.empty() ? std::string_view("Unknown") : n;
}

// ---- AuthError ---------------------------------------------------------------------------------

std::string AuthError::HexError::message() const {
  if (kind == Kind::OddLength) return "Odd number of digits";
  // The character and index matter for this kind alone; the odd-length case returns before reading
  // them.
  return fmt::format("Invalid character {} at position {}", char_debug(character), index);
}

std::string AuthError::HexError::debug() const {
  if (kind == Kind::OddLength) return "OddLength";
  return fmt::format("InvalidHexCharacter {{ c: {}, index: {} }}", char_debug(character), index);
}

// Like the other factories, fills just the fields that message() and debug() read for its kind.
AuthError AuthError::key_length(std::size_t got) noexcept {
  AuthError e(Kind::KeyLength);
  e.got_ = got;
  return e;
}

AuthError AuthError::key_hex(HexError h) noexcept {
  AuthError e(Kind::KeyHex);
  e.hex_ = h;
  return e;
}

AuthError AuthError::clock_drift(std::uint64_t ts, std::uint64_t drift, std::uint64_t window) noexcept {
  AuthError e(Kind::ClockDrift);
  e.ts_ns_ = ts;
  e.drift_ns_ = drift;
  e.window_ns_ = window;
  return e;
}

std::string AuthError::message() const {
  switch (kind_) {
    case Kind::KeyLength:
      return fmt::format("invalid auth key: expected {} bytes ({} hex chars), got {}", 32, 64, got_);
    case Kind::KeyHex: return "invalid hex in auth key: " + hex_.message();
    case Kind::BadMac: return "hmac verification failed";
    case Kind::ClockDrift:
      // The arguments follow the sentence (drift, window, timestamp), not the order clock_drift()
      // takes them in. They are all plain integers, so a swap would still compile and print wrong
      // figures.
      return fmt::format("clock drift {}ns exceeds window {}ns (ts_ns={})", drift_ns_, window_ns_, ts_ns_);
    case Kind::BadClock: return "system clock before unix epoch";
  }
  return {};
}

std::string AuthError::debug() const {
  switch (kind_) {
    case Kind::KeyLength: return fmt::format("KeyLength({})", got_);
    case Kind::KeyHex: return "KeyHex(" + hex_.debug() + ")";
    case Kind::BadMac: return "BadMac";
    case Kind::ClockDrift:
      return fmt::format("ClockDrift {{ ts_ns: {}, drift_ns: {}, window_ns: {} }}", ts_ns_, drift_ns_, window_ns_);
    case Kind::BadClock: return "BadClock";
  }
  // Reached only when kind_ holds none of the enumerators. Having no default label lets compilers
  // warn when a new kind lacks a case.
  return {};
}

std::optional<std::string> AuthError::source() const {
  // Only a hex failure wraps another error; the other kinds are themselves the root cause.
  if (kind_ == Kind::KeyHex) return hex_.message();
  return std::nullopt;
}

// ---- ProtoError --------------------------------------------------------------------------------

ProtoError ProtoError::auth(AuthError e) noexcept {
  // The Auth branches below read auth_ and not value_, so the 0 is never printed.
  ProtoError p(Kind::Auth, 0);
  p.auth_ = e;
  return p;
}

ProtoError ProtoError::serialization(std::string codec_message) {
  ProtoError p(Kind::Serialization, 0);
  p.codec_ = std::move(codec_message);
  return p;
}

std::string ProtoError::message() const {
  switch (kind_) {
    // Shown as eight hex digits here but in decimal by debug(): 255 gives 0x000000FF and
    // InvalidMagic(255).
    case Kind::InvalidMagic: return fmt::format("invalid magic: 0x{:08X}", value_);
    case Kind::UnsupportedVersion: return fmt::format("unsupported version: {}", value_);
    case Kind::InvalidMessageType: return fmt::format("invalid message type: 0x{:02X}", value_);
    case Kind::KeyTooLong: return fmt::format("key too long: {} bytes (max {})", value_, MAX_KEY_LEN);
    case Kind::MessageTooShort: return fmt::format("message too short: {} bytes", value_);
    // The text names 65536 whichever limit was applied.
    case Kind::PayloadTooLarge: return fmt::format("payload too large: {} bytes (max {})", value_, 65536);
    case Kind::Auth: return "auth: " + auth_.message();
    case Kind::Serialization: return "serialization error: " + codec_;
  }
  return {};
}

std::string ProtoError::debug() const {
  switch (kind_) {
    case Kind::InvalidMagic: return fmt::format("InvalidMagic({})", value_);
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", value_);
    case Kind::InvalidMessageType: return fmt::format("InvalidMessageType({})", value_);
    case Kind::KeyTooLong: return fmt::format("KeyTooLong({})", value_);
    case Kind::MessageTooShort: return fmt::format("MessageTooShort({})", value_);
    case Kind::PayloadTooLarge: return fmt::format("PayloadTooLarge({})", value_);
    case Kind::Auth: return "Auth(" + auth_.debug() + ")";
    // The codec text is free-form, so it is quoted and escaped to keep its end distinguishable
    // from the closing parenthesis.
    case Kind::Serialization: return "Serialization(" + quoted_debug(codec_) + ")";
  }
  return {};
}

std::optional<std::string> ProtoError::source() const {
  // Steps down one level, dropping the "auth: " prefix. For an odd-length key, message() is "auth:
  // invalid hex in auth key: Odd number of digits" and this returns the part after "auth: ".
  if (kind_ == Kind::Auth) return auth_.message();
  if (kind_ == Kind::Serialization) return codec_;
  return std::nullopt;
}

// ---- Header ------------------------------------------------------------------------------------

std::expected<MessageHeader, ProtoError> parse_message_header(ByteView message) noexcept {
  // Must come first: the reads below use fixed offsets up to byte 13 and do no checks of their
  // own. A longer message passes, and whatever follows the header is not examined.
  if (message.size() < HEADER_LEN) return std::unexpected(ProtoError::message_too_short(message.size()));
  MessageHeader h;
  std::memcpy(&h.magic, message.data(), 4);
  // Magic is tested before version, and version before type, so input that is not this protocol at
  // all is reported as bad magic and not as a strange version.
  if (h.magic != MAGIC) return std::unexpected(ProtoError::invalid_magic(h.magic));
  h.version = message[4];
  if (h.version != VERSION) return std::unexpected(ProtoError::unsupported_version(h.version));
  const auto type = message_type_from_u8(message[5]);
  // Reports the raw byte, since an unknown code has no enum value to name.
  if (!type) return std::unexpected(ProtoError::invalid_message_type(message[5]));
  h.msg_type = *type;
  // The id fills bytes 6 to 13, an offset not aligned for a 64-bit integer, so it is copied out
  // and not read through a cast pointer.
  std::memcpy(&h.request_id, message.data() + 6, 8);
  return h;
}

}  // namespace vantu_proto
