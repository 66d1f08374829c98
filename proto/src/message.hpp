// The 14-byte message header, the message type codes and the protocol/authentication errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu_proto {

static_assert(std::endian::native == std::endian::little, "the wire format is read with native loads");

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t MAGIC = 0x4B565354;  // "TSVK" on the wire
inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::size_t HEADER_LEN = 14;
inline constexpr std::size_t TRAILER_LEN = 40;
inline constexpr std::size_t MIN_MESSAGE_LEN = HEADER_LEN + TRAILER_LEN;  // 54: empty body
inline constexpr std::size_t MAX_KEY_LEN = 512;

// Body caps (the largest body a receiver accepts for one message type).
inline constexpr std::size_t BODY_CAP_CTRL = 65536;        // single-key RDMA-path messages
inline constexpr std::size_t BODY_CAP_BATCH = 1048576;     // BatchRead/BatchWrite and replies on RC
inline constexpr std::size_t BODY_CAP_TCP = 16781312;      // bodies in TCP frames (16 MiB + 4 KiB)

inline constexpr std::size_t TCP_VALUE_MAX = 16777216;     // one TcpPut / TcpGetOk value
inline constexpr std::size_t TCP_CHUNK_LEN = 8388608;      // chunked transfer piece
inline constexpr std::size_t TCP_FRAME_CAP = 16785408;     // largest frame length read or written
inline constexpr std::size_t CTRL_MSG_SIZE = 1048576;      // largest RDMA control message

enum class MessageType : std::uint8_t {
  Allocate = 0x01,
  Lookup = 0x02,
  Delete = 0x03,
  Commit = 0x05,
  Connect = 0x06,
  NodeInfo = 0x07,
  Read = 0x08,
  Write = 0x09,
  BatchRead = 0x0A,
  BatchWrite = 0x0B,
  Exists = 0x12,
  TcpPut = 0x20,
  TcpGet = 0x21,
  TcpDelete = 0x22,
  TcpPutBegin = 0x23,
  TcpPutChunk = 0x24,
  TcpPutCommit = 0x25,
  TcpGetBegin = 0x26,
  TcpGetChunk = 0x27,
  TcpAttach = 0x30,
  TcpDetach = 0x31,
  TcpBatchRead = 0x32,
  TcpBatchWrite = 0x33,

  AllocateOk = 0x81,
  LookupOk = 0x82,
  DeleteOk = 0x83,
  CommitOk = 0x85,
  ConnectOk = 0x86,
  NodeInfoOk = 0x87,
  ReadOk = 0x88,
  WriteOk = 0x89,
  BatchReadOk = 0x8A,
  BatchWriteOk = 0x8B,
  ExistsOk = 0x92,
  TcpPutOk = 0xA0,
  TcpGetOk = 0xA1,
  TcpDeleteOk = 0xA2,
  TcpPutBeginOk = 0xA3,
  TcpPutChunkOk = 0xA4,
  TcpPutCommitOk = 0xA5,
  TcpGetBeginOk = 0xA6,
  TcpGetChunkOk = 0xA7,
  TcpAttachOk = 0xB0,
  TcpDetachOk = 0xB1,
  TcpBatchReadOk = 0xB2,
  TcpBatchWriteOk = 0xB3,

  NotFound = 0xF0,
  NoSpace = 0xF1,
  InvalidRequest = 0xF2,
  ServerError = 0xF3,
  PayloadTooLarge = 0xF4,
};

// Exactly the listed codes convert; anything else is not a message type.
std::optional<MessageType> message_type_from_u8(std::uint8_t code) noexcept;
constexpr std::uint8_t to_u8(MessageType t) noexcept { return static_cast<std::uint8_t>(t); }
// Debug name ("AllocateOk", "ServerError", ...), as the client transports print it.
std::string_view message_type_name(MessageType t) noexcept;
constexpr bool is_request(MessageType t) noexcept { return to_u8(t) < 0x80; }
constexpr bool is_error_reply(MessageType t) noexcept { return to_u8(t) >= 0xF0; }
// The success reply of a request (request | 0x80).
constexpr MessageType reply_type(MessageType request) noexcept {
  return static_cast<MessageType>(to_u8(request) | 0x80);
}

struct MessageHeader {
  std::uint32_t magic = MAGIC;
  std::uint8_t version = VERSION;
  MessageType msg_type = MessageType::InvalidRequest;
  std::uint64_t request_id = 0;
};

// Authentication error. Display texts are fixed; see message().
class AuthError {
 public:
  enum class Kind : std::uint8_t { KeyLength, KeyHex, BadMac, ClockDrift, BadClock };
  // The hexadecimal decoding error carried by KeyHex.
  struct HexError {
    enum class Kind : std::uint8_t { InvalidCharacter, OddLength } kind = Kind::OddLength;
    char32_t character = 0;  // the offending character (a byte shown as a character)
    std::size_t index = 0;   // zero-based position in the trimmed text
    std::string message() const;  // "Invalid character 'g' at position 0" / "Odd number of digits"
    std::string debug() const;
  };

  static AuthError key_length(std::size_t got) noexcept;
  static AuthError key_hex(HexError e) noexcept;
  static AuthError bad_mac() noexcept { return AuthError(Kind::BadMac); }
  static AuthError clock_drift(std::uint64_t ts_ns, std::uint64_t drift_ns, std::uint64_t window_ns) noexcept;
  static AuthError bad_clock() noexcept { return AuthError(Kind::BadClock); }

  Kind kind() const noexcept { return kind_; }
  std::size_t got() const noexcept { return got_; }
  const HexError& hex() const noexcept { return hex_; }
  std::uint64_t ts_ns() const noexcept { return ts_ns_; }
  std::uint64_t drift_ns() const noexcept { return drift_ns_; }
  std::uint64_t window_ns() const noexcept { return window_ns_; }

  std::string message() const;
  std::string debug() const;
  // Text of the underlying error (the hex decoding error for KeyHex), if any.
  std::optional<std::string> source() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  explicit AuthError(Kind k) noexcept : kind_(k) {}
  Kind kind_;
  std::size_t got_ = 0;
  HexError hex_{};
  std::uint64_t ts_ns_ = 0, drift_ns_ = 0, window_ns_ = 0;
  friend bool operator==(const HexError& a, const HexError& b) {
    return a.kind == b.kind && a.character == b.character && a.index == b.index;
  }
};

// Protocol error raised by both sides.
class ProtoError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMagic,
    UnsupportedVersion,
    InvalidMessageType,
    KeyTooLong,
    MessageTooShort,
    PayloadTooLarge,
    Auth,
    Serialization,
  };

  static ProtoError invalid_magic(std::uint32_t magic) noexcept { return {Kind::InvalidMagic, magic}; }
  static ProtoError unsupported_version(std::uint8_t v) noexcept { return {Kind::UnsupportedVersion, v}; }
  static ProtoError invalid_message_type(std::uint8_t t) noexcept { return {Kind::InvalidMessageType, t}; }
  static ProtoError key_too_long(std::size_t len) noexcept { return {Kind::KeyTooLong, len}; }
  static ProtoError message_too_short(std::size_t len) noexcept { return {Kind::MessageTooShort, len}; }
  static ProtoError payload_too_large(std::size_t len) noexcept { return {Kind::PayloadTooLarge, len}; }
  static ProtoError auth(AuthError e) noexcept;
  static ProtoError serialization(std::string codec_message);

  Kind kind() const noexcept { return kind_; }
  // The one numeric field of the first six variants.
  std::uint64_t value() const noexcept { return value_; }
  // Meaningful for Kind::Auth only.
  const AuthError& auth_error() const noexcept { return auth_; }
  // The codec's message, for Kind::Serialization only.
  const std::string& codec_message() const noexcept { return codec_; }

  std::string message() const;  // the display text, e.g. "invalid magic: 0x5453564B"
  std::string debug() const;    // e.g. "MessageTooShort(53)"
  // Text of the inner error: the AuthError for Auth, the codec error for Serialization.
  std::optional<std::string> source() const;

  friend bool operator==(const ProtoError&, const ProtoError&) = default;

 private:
  ProtoError(Kind k, std::uint64_t v) noexcept : kind_(k), value_(v) {}
  Kind kind_;
  std::uint64_t value_ = 0;
  AuthError auth_ = AuthError::bad_mac();
  std::string codec_;
};

// Checks the first 14 bytes of a message (with or without its trailer): length, magic, version,
// type, in that order. Never reads past byte 14, never allocates.
std::expected<MessageHeader, ProtoError> parse_message_header(ByteView message) noexcept;

// Writes the 14 header bytes at out[0..14).
inline void write_header(std::uint8_t* out, MessageType type, std::uint64_t request_id) noexcept {
  const std::uint32_t magic = MAGIC;
  std::memcpy(out, &magic, 4);
  out[4] = VERSION;
  out[5] = to_u8(type);
  std::memcpy(out + 6, &request_id, 8);
}

}  // namespace vantu_proto
