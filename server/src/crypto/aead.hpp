// AES-256-GCM with a 12-byte nonce and a 16-byte tag, on OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace vantu::crypto::aead {

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

enum class AeadError { KeySetup, Encrypt, Authentication };

// Encrypts `plain` into `cipher` (same length; they may be the same memory) and writes the tag.
std::expected<void, AeadError> seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceLen> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
                                    std::span<std::uint8_t> cipher, std::span<std::uint8_t, kTagLen> tag);

// Decrypts and verifies. On a tag mismatch `plain` is overwritten with zeros: unauthenticated bytes
// never stay behind in the caller's memory.
std::expected<void, AeadError> open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceLen> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> cipher,
                                    std::span<const std::uint8_t, kTagLen> tag, std::span<std::uint8_t> plain);

// The library and version that does the work, for the start-up log.
const char* implementation_name();

}  // namespace vantu::crypto::aead
