// The client's settings: built-in defaults, the YAML file named by VANTU_CONFIG, then the
// VANTU_* variables, each layer winning over the one before.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error.hpp"

namespace vantu_client::engine {

enum class TransportMode : std::uint8_t { Auto = 0, Rdma = 1, RdmaRc = 2, Tcp = 3 };

// "auto", "rdma", "rdma-rc", "tcp": the names the file and the environment use.
std::string_view transport_name(TransportMode mode) noexcept;
// "Auto", "Rdma", "RdmaRc", "Tcp".
std::string_view transport_debug_name(TransportMode mode) noexcept;
// Exact (case-sensitive) match of one of the four names.
std::optional<TransportMode> transport_from_name(std::string_view name) noexcept;

struct PluginConfig {
  std::vector<std::string> servers{"127.0.0.1:9900"};
  std::vector<std::string> rdma_devices{"mlx5_0"};
  std::vector<std::optional<std::string>> bind_addresses{std::nullopt};
  std::uint64_t cache_size_mb = 256;
  std::uint64_t connect_timeout_ms = 5000;
  std::uint8_t gid_index = 0;
  std::uint16_t pkey_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
  std::uint32_t mtu = 4096;
  std::uint64_t num_connections = 8;
  std::optional<std::string> auth_key;
  TransportMode transport = TransportMode::Auto;
  std::uint64_t max_batch_size = 64;
  std::uint64_t staging_size_mb = 256;
  std::uint64_t staging_slot_mb = 16;

  static PluginConfig defaults() { return PluginConfig{}; }

  // Reads VANTU_CONFIG and the VANTU_* variables of the process environment.
  static vantu::Result<PluginConfig> resolve();

  // The raw bytes of one environment variable, or nothing when it is unset.
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
  // As resolve(), with the environment read through `env`.
  static vantu::Result<PluginConfig> resolve_with(const EnvLookup& env);

  // The record's debug form; the key is shown only as "Some(<redacted>)" and pkey_index not at all.
  std::string debug() const;

  bool operator==(const PluginConfig&) const = default;
};

// The layer a VANTU_CONFIG file adds: every key optional.
struct ConfigFile {
  std::optional<std::vector<std::string>> servers;
  std::optional<std::vector<std::string>> rdma_devices;
  std::optional<std::vector<std::optional<std::string>>> bind_addresses;
  std::optional<std::uint64_t> cache_size_mb;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint8_t> gid_index;
  std::optional<std::uint16_t> pkey_index;
  std::optional<std::uint8_t> traffic_class;
  std::optional<std::uint8_t> service_level;
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint64_t> num_connections;
  std::optional<std::string> auth_key;
  std::optional<TransportMode> transport;
  std::optional<std::uint64_t> max_batch_size;
  std::optional<std::uint64_t> staging_size_mb;
  std::optional<std::uint64_t> staging_slot_mb;

  // The YAML reader's message ("path: message at line L column C") on failure.
  static std::expected<ConfigFile, std::string> parse(std::string_view text);
  // Lays the file over `cfg`.
  void apply(PluginConfig& cfg) const;
};

// Decimal digits with an optional leading '+', nothing else, within `max`.
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text, std::uint64_t max) noexcept;

}  // namespace vantu_client::engine
