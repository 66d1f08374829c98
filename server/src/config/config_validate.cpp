// Start-up's checks on the configuration: the validation pass right after parsing, the
// environment overrides and the rules applied at later start steps.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/config/config.hpp"

namespace vantu::config {

namespace {

constexpr std::uint64_t kMinBitsPerSec = 8;
constexpr std::uint64_t kMaxBitsPerSec = 1'000'000'000'000'000ULL;  // 1000 Tbps
constexpr std::uint64_t kMaxBurstWindowMs = 10'000;
constexpr unsigned kWatermarkCeiling = 95;
constexpr std::uint64_t kSectorSize = 4096;

// Decimal digits with an optional leading '+', at most `max`; nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> text_var(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || !vantu::yaml::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

template <class T>
void override_silently(T& field, const EnvLookup& env, std::string_view name) {
  auto v = text_var(env, name);
  if (!v) return;
  if (auto n = parse_decimal(vantu::yaml::trim(*v), std::numeric_limits<T>::max())) field = static_cast<T>(*n);
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  if (bytes <= 999) return fmt::format("{} B", bytes);
  const double n = static_cast<double>(bytes);
  int e = static_cast<int>(std::floor(std::log(n) / std::log(1024.0)));
  e = std::clamp(e, 1, 6);
  static constexpr std::string_view letters = "KMGTPE";
  return fmt::format("{:.1f} {}B", n / std::pow(1000.0, e), letters[static_cast<std::size_t>(e - 1)]);
}

vantu::Status validate(Config& config) {
  // 1. The deprecated single-device key folds into the device list.
  if (config.rdma.device) {
    std::string device = std::move(*config.rdma.device);
    config.rdma.device.reset();
    if (!config.rdma.devices.empty()) {
      config.warnings.push_back(fmt::format(
          "rdma.device ({}) is replaced by rdma.devices and was ignored because rdma.devices is set. Remove it "
          "from the config file.",
          device));
    } else {
      config.warnings.push_back(
          fmt::format("rdma.device is replaced by rdma.devices; using devices: [{}]. Update the config file.", device));
      config.rdma.devices.push_back(std::move(device));
    }
  }

  // 2. Watermarks are checked even with eviction off, so turning it on later cannot surprise.
  const auto& ev = config.storage.eviction;
  if (ev.low_watermark >= ev.high_watermark) {
    return vantu::fail(fmt::format("storage.eviction needs low_watermark < high_watermark (got low={}, high={})",
                                   ev.low_watermark, ev.high_watermark));
  }
  if (ev.high_watermark >= kWatermarkCeiling) {
    return vantu::fail(fmt::format(
        "storage.eviction.high_watermark must be below {} (got {}), or writes hit the saturation guard before "
        "reclaim starts",
        kWatermarkCeiling, ev.high_watermark));
  }

  // 3. Throttle.
  const auto& th = config.network.throttle;
  if (th.enabled) {
    if (!th.bits_per_sec) {
      return vantu::fail(
          "network.throttle.enabled requires network.throttle.bits_per_sec to be set (e.g. \"200 Gbps\")");
    }
    if (*th.bits_per_sec < kMinBitsPerSec) {
      return vantu::fail(fmt::format(
          "network.throttle.bits_per_sec must be at least {} bps (got {}); set enabled: false to disable throttling",
          kMinBitsPerSec, *th.bits_per_sec));
    }
    if (*th.bits_per_sec > kMaxBitsPerSec) {
      return vantu::fail(fmt::format(
          "network.throttle.bits_per_sec must be at most {} Tbps (got {} bps); check the unit — this field is bits "
          "per second, not bytes",
          1000, *th.bits_per_sec));
    }
    if (th.burst_window_ms > kMaxBurstWindowMs) {
      return vantu::fail(fmt::format(
          "network.throttle.burst_window_ms must be at most {} (got {}); the value is in milliseconds, and banking "
          "more than that lets an idle server release a flood that defeats the cap",
          kMaxBurstWindowMs, th.burst_window_ms));
    }
  }

  // 4. Memory pool size.
  if (config.memory.max_size < GiB) {
    return vantu::fail(fmt::format(
        "memory.max_size must be at least 1 GiB (got {}); the pool is sized in whole GiB, so a smaller value leaves "
        "no memory",
        format_size(config.memory.max_size)));
  }

  // Settings that pass the rules above but cannot work.
  // The pool's slabs are whole MiB; below 1 MiB they would be 0 bytes.
  if (config.memory.block_size < MiB) {
    return vantu::fail(fmt::format(
        "memory.block_size must be at least 1 MiB (got {}); the pool's slabs are sized in whole MiB, so a smaller "
        "value leaves slabs of 0 bytes",
        format_size(config.memory.block_size)));
  }
  // Storage slots are read and written with direct I/O, in whole sectors.
  if (config.storage.block_size == 0 || config.storage.block_size % kSectorSize != 0) {
    return vantu::fail(fmt::format(
        "storage.block_size must be a non-zero multiple of {} bytes (got {} bytes); storage slots are accessed "
        "with direct I/O in whole sectors",
        kSectorSize, config.storage.block_size));
  }
  // The admin API listens on the data port plus one.
  if (config.network.address.port() == 65535) {
    return vantu::fail(fmt::format(
        "network.address port 65535 leaves no port for the admin API, which listens on the data port plus one "
        "(got {}); choose a port below 65535",
        config.network.address.to_string()));
  }
  return {};
}

vantu::Result<Config> load_validated(const std::filesystem::path& path) {
  auto config = load_file(path);
  if (!config) return config;
  if (auto v = validate(*config); !v) return vantu::fail(std::move(v.error()));
  return config;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> auth_key_text(const Config& config, const EnvLookup& env) {
  if (auto v = text_var(env, "VANTU_AUTH_KEY")) {
    std::string_view t = vantu::yaml::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  if (config.network.auth_key) {
    std::string_view t = vantu::yaml::trim(*config.network.auth_key);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::string auth_key_hint(const EnvLookup& env) {
  constexpr std::string_view rule = "it must be 64 hex characters (32 bytes), such as `openssl rand -hex 32` prints";
  if (auto v = text_var(env, "VANTU_AUTH_KEY"); v && !vantu::yaml::trim(*v).empty())
    return fmt::format("the key comes from VANTU_AUTH_KEY, which wins over network.auth_key: {}", rule);
  return fmt::format("the key comes from network.auth_key in the configuration file: {}", rule);
}

vantu::Status apply_rdma_env(RdmaConfig& rdma, const EnvLookup& env) {
  override_silently(rdma.traffic_class, env, "VANTU_RDMA_TRAFFIC_CLASS");
  override_silently(rdma.service_level, env, "VANTU_RDMA_SERVICE_LEVEL");
  if (auto v = text_var(env, "VANTU_RDMA_PKEY_INDEX")) {
    auto n = parse_decimal(vantu::yaml::trim(*v), 65535);
    if (!n) {
      return vantu::fail(
          fmt::format("VANTU_RDMA_PKEY_INDEX must be a P_Key table index, got {}", vantu::yaml::debug_quote(*v)));
    }
    rdma.pkey_index = static_cast<std::uint16_t>(*n);
  }
  return {};
}

std::vector<std::string> rdma_device_names(const RdmaConfig& rdma) {
  if (rdma.devices.empty()) return {std::string(kDefaultRdmaDevice)};
  return rdma.devices;
}

vantu::Status apply_crypto_env(CryptoConfig& crypto, const EnvLookup& env) {
  if (!crypto.enabled) return {};
  if (auto raw = env("VANTU_MASTER_KEY")) {
    std::string_view t = vantu::yaml::is_valid_utf8(*raw) ? vantu::yaml::trim(*raw) : std::string_view();
    if (t.empty()) {
      return vantu::fail(fmt::format("{} is set but empty or not valid text; set it to the master key or unset it",
                                     "VANTU_MASTER_KEY"));
    }
    crypto.master_key_hex = std::string(t);
  }
  if (crypto.doca_device) {
    return vantu::fail(
        "crypto.doca_device is not supported: the DOCA path cannot yet bind the per-sector authenticated data the "
        "on-drive format requires; remove the setting to use software AES-256-GCM");
  }
  return {};
}

vantu::Status check_storage(const StorageConfig& storage) {
  if (storage.mode == StorageMode::File && storage.drives.empty()) {
    return vantu::fail("storage.mode = file requires at least one entry in storage.drives (regular file paths)");
  }
  return {};
}

vantu::Status check_tls(const NetworkConfig& network) {
  if (network.tls_cert.has_value() != network.tls_key.has_value()) {
    return vantu::fail("network.tls_cert and network.tls_key must be set together");
  }
  return {};
}

void log_warnings(const Config& config, std::string_view config_path) {
  for (const std::string& w : config.warnings) {
    vantu::log::warn("vantu::main_linux", w, {{"config", config_path}});
  }
}

}  // namespace vantu::config
