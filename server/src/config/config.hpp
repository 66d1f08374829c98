// The server's configuration tree: one YAML file read at start into `Config`, then read-only.
//
// This folder, config/: the configuration tree, its YAML reading and validation. It includes
// common/ only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error.hpp"
#include "common/src/yaml.hpp"
#include "common/src/yaml_net.hpp"

namespace vantu::config {

using SocketAddress = vantu::yaml::SocketAddress;

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;
inline constexpr std::uint64_t GiB = 1024 * MiB;

struct ThrottleConfig {
  bool enabled = false;
  std::optional<std::uint64_t> bits_per_sec;  // bits per second
  std::uint64_t burst_window_ms = 100;
  bool operator==(const ThrottleConfig&) const = default;
};

struct NetworkConfig {
  std::optional<std::string> auth_key;
  SocketAddress address = SocketAddress::v4({0, 0, 0, 0}, 9900);
  std::optional<std::string> node_id;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  ThrottleConfig throttle;
  bool operator==(const NetworkConfig&) const = default;
};

struct MemoryConfig {
  std::uint64_t block_size = 2 * MiB;  // slab size of the pool
  std::uint64_t max_size = 1 * GiB;    // pool size, used in whole GiB
  bool operator==(const MemoryConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "json";  // exactly "json" selects JSON lines, anything else text
  bool operator==(const LoggingConfig&) const = default;
};

struct CryptoConfig {
  bool enabled = false;
  std::optional<std::string> master_key_hex;
  std::optional<std::string> doca_device;
  bool operator==(const CryptoConfig&) const = default;
};

enum class StorageMode : std::uint8_t { Direct, File, Memory };
// "direct", "file", "memory".
std::string_view to_string(StorageMode mode);

struct EvictionConfig {
  bool enabled = true;
  std::uint8_t high_watermark = 70;  // percent of storage in use
  std::uint8_t low_watermark = 60;
  bool operator==(const EvictionConfig&) const = default;
};

struct DriveSpec {
  std::filesystem::path media;
  std::optional<std::uint64_t> max_size;  // file mode: file size; absent means 4 GiB
  bool operator==(const DriveSpec&) const = default;
};

struct StorageConfig {
  StorageMode mode = StorageMode::Direct;
  std::uint64_t block_size = 4 * MiB;  // one storage slot
  std::vector<DriveSpec> drives;
  std::optional<std::uint64_t> max_size;  // memory mode capacity; absent means 1 GiB
  std::uint8_t flap_threshold = 5;
  bool sync_journal = false;
  bool verify_on_read = false;
  EvictionConfig eviction;
  bool operator==(const StorageConfig&) const = default;
};

struct RdmaConfig {
  std::vector<std::string> devices;
  std::optional<std::string> device;  // deprecated single-device form, folded in by validate()
  std::uint8_t port = 1;
  std::uint8_t gid_index = 0;      // 0: detect the routable RoCEv2 entry
  std::uint8_t traffic_class = 0;  // 0: detect from DCB
  std::uint8_t service_level = 0;  // 0: detect with the traffic class
  std::uint16_t pkey_index = 0;
  std::uint32_t mtu = 4096;
  std::uint64_t cq_depth = 4096;
  std::uint8_t timeout = 14;
  std::uint8_t retry_count = 7;
  std::uint64_t num_dcis = 256;
  std::uint64_t dc_key = 0;
  std::uint64_t num_worker_threads = 64;
  std::uint64_t num_responder_threads = 16;
  std::uint64_t max_inflight_reads = 0;  // 0: no limit
  bool operator==(const RdmaConfig&) const = default;
};

// Fallbacks that start-up applies to absent optional sizes.
inline constexpr std::uint64_t kDefaultMemoryStoreSize = 1 * GiB;
inline constexpr std::uint64_t kDefaultDriveFileSize = 4 * GiB;
// The single RDMA device served on when `rdma.devices` is empty after validation.
inline constexpr std::string_view kDefaultRdmaDevice = "mlx5_0";
inline constexpr std::string_view kDefaultConfigPath = "/etc/vantu/config.yaml";

struct Config {
  NetworkConfig network;
  MemoryConfig memory;
  RdmaConfig rdma;
  StorageConfig storage;
  LoggingConfig logging;
  CryptoConfig crypto;
  // Texts for deprecated settings (appended by validate()) and for the keys the file reader
  // skipped, logged by start-up once logging is up.
  std::vector<std::string> warnings;

  // Reads one YAML document. Failures carry the dotted path and position of the failing node.
  static std::expected<Config, vantu::yaml::ReadError> deserialize(std::string_view text);
  // The whole tree as a YAML document in declared key order, every key written (absent optional
  // values as null, sizes as plain byte counts) except the deprecated `rdma.device`. Reads back
  // through deserialize() to the same values.
  std::string to_yaml() const;

  bool operator==(const Config&) const = default;
};

// Reads the file and parses it: "failed to read config file: {path}" (caused by the OS error, or
// by "stream did not contain valid UTF-8"), or "failed to parse YAML config" caused by the
// reader's message.
vantu::Result<Config> load_file(const std::filesystem::path& path);
// Parses text with the "failed to parse YAML config" context on failure. Keys that no setting
// has are skipped (files written for other versions still load) and named, by dotted path, in one
// entry of `warnings`.
vantu::Result<Config> load_text(std::string_view text);
// The warning naming the skipped keys, or "" when there are none.
std::string skipped_keys_warning(const std::vector<std::string>& paths);
// Start steps 1 to 3 in one call: load_file(), then validate(), whose failure is returned as its
// bare message. The warnings are in the returned Config, for logging once logging is up.
vantu::Result<Config> load_validated(const std::filesystem::path& path);

// One size value (integer or size text such as "4 MiB") as a byte count. `node` may be null
// (absent), which is refused like an empty value.
std::expected<std::uint64_t, vantu::yaml::ReadError> deserialize_size(const vantu::yaml::Node* node,
                                                                       std::string_view path);
// The throttle rate: unset for a null form or an absent node.
std::expected<std::optional<std::uint64_t>, vantu::yaml::ReadError> deserialize_bits_per_sec(
    const vantu::yaml::Node* node, std::string_view path);
// The size text and bit-rate text grammars alone; the error is the bare message.
std::expected<std::uint64_t, std::string> parse_size_text(std::string_view text);
std::expected<std::uint64_t, std::string> parse_bit_rate_text(std::string_view text);

// Byte count for messages, in decimal units with one decimal: "999 B", "536.9 MB" (512 MiB),
// "1073.7 MB" (1 GiB - 1).
std::string format_size(std::uint64_t bytes);

// The validation pass run right after parsing: folds the deprecated `rdma.device` into
// `rdma.devices` (adding a warning), then checks, in order, the eviction watermarks, the throttle,
// `memory.max_size`, and the settings that would read but cannot work: `memory.block_size` below
// 1 MiB, a `storage.block_size` that is not a whole number of 4096-byte sectors, and a data port
// of 65535 (no room for the admin port). The first failing rule is returned as its message.
vantu::Status validate(Config& config);

// Environment lookups are injectable so tests never touch the process environment. The value is
// the raw bytes of the variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// Authentication key text: VANTU_AUTH_KEY when set, valid text and not blank, else
// `network.auth_key` when not blank; trimmed. nullopt when neither gives a key.
std::optional<std::string> auth_key_text(const Config& config, const EnvLookup& env);
// The line under a key text that does not parse: where it came from and what it must be.
std::string auth_key_hint(const EnvLookup& env);

// VANTU_RDMA_TRAFFIC_CLASS / _SERVICE_LEVEL replace their keys when valid (silently ignored
// otherwise); VANTU_RDMA_PKEY_INDEX replaces `pkey_index` and is fatal when set but invalid.
vantu::Status apply_rdma_env(RdmaConfig& rdma, const EnvLookup& env);
// The device list start-up serves on: `rdma.devices`, or "mlx5_0" when empty.
std::vector<std::string> rdma_device_names(const RdmaConfig& rdma);

// With `crypto.enabled`, VANTU_MASTER_KEY (trimmed) replaces `master_key_hex`; set but blank or
// not valid text is fatal. Then refuses `doca_device` while encryption is on.
vantu::Status apply_crypto_env(CryptoConfig& crypto, const EnvLookup& env);
// File mode needs at least one drive entry.
vantu::Status check_storage(const StorageConfig& storage);
// `tls_cert` and `tls_key` come as a pair.
vantu::Status check_tls(const NetworkConfig& network);

// Logs each configuration warning as WARN on "vantu::main_linux" with the field `config`.
void log_warnings(const Config& config, std::string_view config_path);

}  // namespace vantu::config
