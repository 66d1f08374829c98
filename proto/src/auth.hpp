// The 40-byte authentication trailer: signing, verification and the shared key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "proto/src/message.hpp"

namespace vantu_proto {

inline constexpr std::uint64_t AUTH_WINDOW_NS = 60'000'000'000ULL;
inline constexpr std::size_t AUTH_KEY_LEN = 32;
inline constexpr std::size_t MAC_LEN = 32;

using Mac = std::array<std::uint8_t, MAC_LEN>;

// The deployment's shared HMAC-SHA256 key with its fixed 60-second clock window. Immutable; share
// it by reference or shared_ptr among all threads.
class AuthKey {
 public:
  // 64 hexadecimal characters (either case), surrounding white space ignored.
  static std::expected<AuthKey, AuthError> from_hex(std::string_view text);
  static AuthKey from_bytes(const std::array<std::uint8_t, AUTH_KEY_LEN>& key) noexcept;
  // The development key for single-host set-ups without a configured key (derived from $HOME).
  static AuthKey development();

  std::uint64_t window_ns() const noexcept { return AUTH_WINDOW_NS; }
  const std::array<std::uint8_t, AUTH_KEY_LEN>& bytes() const noexcept { return key_; }

  // HMAC-SHA256 over the 14 header bytes then the 8 little-endian timestamp bytes. Allocation-free.
  Mac mac(const std::uint8_t* header14, std::uint64_t ts_ns) const noexcept;

  ~AuthKey();
  AuthKey(const AuthKey&) = default;
  AuthKey& operator=(const AuthKey&) = default;

 private:
  AuthKey() = default;
  void precompute() noexcept;
  std::array<std::uint8_t, AUTH_KEY_LEN> key_{};
  // SHA-256 contexts after the inner and outer padded key block: the per-message work is then two
  // compressions instead of four, with nothing but immutable state shared between threads.
  static constexpr std::size_t CTX_BYTES = 112;
  alignas(8) std::array<unsigned char, CTX_BYTES> inner_{};
  alignas(8) std::array<unsigned char, CTX_BYTES> outer_{};
};

// Realtime clock in nanoseconds since the Unix epoch, or BadClock before the epoch.
std::expected<std::uint64_t, AuthError> now_ns() noexcept;

Mac hmac_sha256_message(const AuthKey& key, std::span<const std::uint8_t, HEADER_LEN> header,
                        std::uint64_t ts_ns) noexcept;

// Fills the last 40 bytes of `message` (timestamp, MAC over the first 14 bytes and the timestamp).
// `message` must be at least 54 bytes long.
void write_trailer(const AuthKey& key, std::span<std::uint8_t> message, std::uint64_t ts_ns) noexcept;
// Same, with the timestamp read from the realtime clock; BadClock (inside Auth) before the epoch.
std::expected<void, ProtoError> sign_message(const AuthKey& key, std::span<std::uint8_t> message) noexcept;

// Checks length, clock drift and MAC (in that order) and returns the message without its trailer,
// a view of `message`. Allocation-free.
std::expected<ByteView, ProtoError> verify_message(const AuthKey& key, ByteView message) noexcept;
// As verify_message, against a given receiver clock reading.
std::expected<ByteView, ProtoError> verify_message_at(const AuthKey& key, ByteView message,
                                                      std::uint64_t now_ns) noexcept;

// The raw bytes of HOME, or "/" when HOME is unset.
std::string loopback_dev_key_home();
std::array<std::uint8_t, AUTH_KEY_LEN> derive_loopback_dev_key(std::string_view home);

// Compares all 32 byte pairs without an early exit.
bool constant_time_eq(const Mac& a, const std::uint8_t* b) noexcept;

}  // namespace vantu_proto
