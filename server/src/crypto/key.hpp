// The master key of encryption at rest: parsing its text, the environment override, the key-check
// value stored on the media, and the per-block keys the sealing layer uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace vantu::crypto::key {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kKeyCheckLen = 16;
inline constexpr const char* kMasterKeyEnv = "VANTU_MASTER_KEY";

// Overwrites memory in a way the compiler may not remove.
void wipe(void* p, std::size_t n);

// 32 key bytes; every copy is wiped when it goes away.
class MasterKey {
 public:
  MasterKey() = default;
  explicit MasterKey(std::span<const std::uint8_t, kKeyLen> bytes);
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  ~MasterKey() { wipe(bytes_.data(), bytes_.size()); }

  std::span<const std::uint8_t, kKeyLen> bytes() const { return bytes_; }
  std::span<std::uint8_t, kKeyLen> mutable_bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyLen> bytes_{};
};

// A derived block key, wiped on destruction.
struct BlockKey {
  std::array<std::uint8_t, kKeyLen> bytes{};
  BlockKey() = default;
  BlockKey(const BlockKey&) = default;
  BlockKey& operator=(const BlockKey&) = default;
  ~BlockKey() { wipe(bytes.data(), bytes.size()); }
};

class KeyError {
 public:
  enum class Kind { Missing, BadLength, NonUtf8, NonHex, EnvInvalid };
  explicit KeyError(Kind kind, std::size_t length = 0) : kind_(kind), length_(length) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::size_t length_;
};

// 64 hexadecimal characters (either case) into 32 bytes; absent text is an error of its own.
std::expected<MasterKey, KeyError> parse_master_key_hex(const std::optional<std::string>& text);

// Applies `env_value` (the raw value of VANTU_MASTER_KEY, none when unset) over the configured
// text: a set value, trimmed, replaces it; a value empty after trimming or not UTF-8 is an error
// and leaves the configured text alone.
std::expected<void, KeyError> master_key_from_env(std::optional<std::string>& configured,
                                                  const std::optional<std::string>& env_value);
// As above, reading VANTU_MASTER_KEY from the process environment.
std::expected<void, KeyError> master_key_from_env(std::optional<std::string>& configured);

// First 16 bytes of HMAC-SHA256(master key, a fixed 15-byte label). The label must never change:
// media written under one label are refused by programs using another.
inline constexpr const char kKeyCheckLabel[] = "vantu-key-check";
static_assert(sizeof(kKeyCheckLabel) - 1 == 15);
std::array<std::uint8_t, kKeyCheckLen> key_check_value(const MasterKey& key);

// HKDF-SHA256 (RFC 5869), extract then expand into `out` (at most 255 * 32 bytes).
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The AES-256-GCM key of one block: HKDF-SHA256 with an empty salt over the master key, info = the
// block id as 8 little-endian bytes.
BlockKey derive_block_key(std::span<const std::uint8_t, kKeyLen> master, std::uint64_t block_id);

// 32 random bytes rendered as 64 lower-case hex characters, for a generated configuration.
std::expected<std::string, std::string> generate_master_key_hex();

}  // namespace vantu::crypto::key

namespace vantu::crypto {
using key::BlockKey;
using key::derive_block_key;
using key::key_check_value;
using key::KeyError;
using key::master_key_from_env;
using key::MasterKey;
using key::parse_master_key_hex;
}  // namespace vantu::crypto
