#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/src/log.hpp"
#include "server/src/config/config.hpp"

using namespace vantu::config;

namespace {

Config parsed(std::string_view text) {
  auto c = Config::deserialize(text);
  EXPECT_TRUE(c) << text << " -> " << (c ? "" : c.error().render());
  return c ? std::move(*c) : Config{};
}

// The first failing rule's message, or "" when the whole pass succeeds.
std::string validation_of(std::string_view text) {
  Config c = parsed(text);
  auto r = validate(c);
  return r ? std::string() : r.error().message();
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// The exponent comes from powers of 1024, the figure from powers of 1000.
TEST(ConfigSizeText, MessagesShowOneDecimalInDecimalUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1023, "1.0 KB"},
      {1024, "1.0 KB"},
      {1'000'000, "1000.0 KB"},
      {1'048'576, "1.0 MB"},
      {4'194'304, "4.2 MB"},
      {536'870'912, "536.9 MB"},
      {1'073'741'823, "1073.7 MB"},
      {1'099'511'627'776, "1.1 TB"},
      {UINT64_MAX, "18.4 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(ConfigValidate, RulesInOrderWithTheirBoundaries) {
  struct Case {
    const char* yaml;
    const char* error;  // "" passes
  };
  const Case cases[] = {
      {"", ""},
      {"storage: {eviction: {high_watermark: 94, low_watermark: 93}}", ""},
      {"storage: {eviction: {high_watermark: 95, low_watermark: 60}}",
       "storage.eviction.high_watermark must be below 95 (got 95), or writes hit the saturation guard before "
       "reclaim starts"},
      {"storage: {eviction: {enabled: false, low_watermark: 80, high_watermark: 70}}",
       "storage.eviction needs low_watermark < high_watermark (got low=80, high=70)"},
      {"storage: {eviction: {low_watermark: 70}}",
       "storage.eviction needs low_watermark < high_watermark (got low=70, high=70)"},
      // The watermark order is checked before the ceiling.
      {"storage: {eviction: {low_watermark: 99, high_watermark: 98}}",
       "storage.eviction needs low_watermark < high_watermark (got low=99, high=98)"},
      {"network: {throttle: {enabled: false}}", ""},
      {"network: {throttle: {enabled: true}}",
       "network.throttle.enabled requires network.throttle.bits_per_sec to be set (e.g. \"200 Gbps\")"},
      {"network: {throttle: {enabled: true, bits_per_sec: 8}}", ""},
      {"network: {throttle: {enabled: true, bits_per_sec: 7}}",
       "network.throttle.bits_per_sec must be at least 8 bps (got 7); set enabled: false to disable throttling"},
      {"network: {throttle: {enabled: true, bits_per_sec: 1000 Tbps}}", ""},
      {"network: {throttle: {enabled: true, bits_per_sec: 1000000000000001}}",
       "network.throttle.bits_per_sec must be at most 1000 Tbps (got 1000000000000001 bps); check the unit — this "
       "field is bits per second, not bytes"},
      {"network: {throttle: {enabled: false, bits_per_sec: 1, burst_window_ms: 99999}}", ""},
      {"network: {throttle: {enabled: true, bits_per_sec: 8, burst_window_ms: 10000}}", ""},
      {"network: {throttle: {enabled: true, bits_per_sec: 8, burst_window_ms: 10001}}",
       "network.throttle.burst_window_ms must be at most 10000 (got 10001); the value is in milliseconds, and "
       "banking more than that lets an idle server release a flood that defeats the cap"},
      {"memory: {max_size: 1 GiB}", ""},
      {"memory: {max_size: 1073741823}",
       "memory.max_size must be at least 1 GiB (got 1073.7 MB); the pool is sized in whole GiB, so a smaller value "
       "leaves no memory"},
      {"memory: {max_size: 512}",
       "memory.max_size must be at least 1 GiB (got 512 B); the pool is sized in whole GiB, so a smaller value "
       "leaves no memory"},
      // The first failing rule wins.
      {"memory: {max_size: 1}\nstorage: {eviction: {high_watermark: 99}}",
       "storage.eviction.high_watermark must be below 95 (got 99), or writes hit the saturation guard before "
       "reclaim starts"},
      // Settings that read and pass the rules above but cannot work.
      {"memory: {block_size: 1 MiB}", ""},
      {"memory: {block_size: 512 KiB}",
       "memory.block_size must be at least 1 MiB (got 524.3 KB); the pool's slabs are sized in whole MiB, so a "
       "smaller value leaves slabs of 0 bytes"},
      {"storage: {block_size: 8 KiB}", ""},
      {"storage: {block_size: 5000}",
       "storage.block_size must be a non-zero multiple of 4096 bytes (got 5000 bytes); storage slots are accessed "
       "with direct I/O in whole sectors"},
      {"storage: {block_size: 0}",
       "storage.block_size must be a non-zero multiple of 4096 bytes (got 0 bytes); storage slots are accessed "
       "with direct I/O in whole sectors"},
      {"network: {address: 0.0.0.0:65534}", ""},
      {"network: {address: 0.0.0.0:65535}",
       "network.address port 65535 leaves no port for the admin API, which listens on the data port plus one (got "
       "0.0.0.0:65535); choose a port below 65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_of(c.yaml), c.error) << c.yaml;
}

TEST(ConfigValidate, DeprecatedDeviceFoldsIntoDevicesWithAWarning) {
  Config alone = parsed("rdma: {device: mlx5_1}");
  ASSERT_TRUE(validate(alone));
  EXPECT_EQ(alone.rdma.devices, (std::vector<std::string>{"mlx5_1"}));
  EXPECT_FALSE(alone.rdma.device);
  EXPECT_EQ(alone.warnings,
            (std::vector<std::string>{"rdma.device is replaced by rdma.devices; using devices: [mlx5_1]. Update the "
                                      "config file."}));

  Config both = parsed("rdma: {device: mlx5_9, devices: [mlx5_0, mlx5_1]}");
  ASSERT_TRUE(validate(both));
  EXPECT_EQ(both.rdma.devices, (std::vector<std::string>{"mlx5_0", "mlx5_1"}));
  EXPECT_FALSE(both.rdma.device);
  EXPECT_EQ(both.warnings,
            (std::vector<std::string>{"rdma.device (mlx5_9) is replaced by rdma.devices and was ignored because "
                                      "rdma.devices is set. Remove it from the config file."}));

  // The warning is added even when a later rule fails.
  Config failing = parsed("rdma: {device: mlx5_1}\nmemory: {max_size: 1}");
  EXPECT_FALSE(validate(failing));
  EXPECT_EQ(failing.warnings.size(), 1u);

  Config none = parsed("");
  ASSERT_TRUE(validate(none));
  EXPECT_TRUE(none.warnings.empty());
  EXPECT_EQ(rdma_device_names(none.rdma), (std::vector<std::string>{"mlx5_0"}));
  EXPECT_EQ(rdma_device_names(alone.rdma), (std::vector<std::string>{"mlx5_1"}));

  auto sink = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(sink);
  log_warnings(both, "/etc/vantu/config.yaml");
  vantu::log::replace_for_test(nullptr);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vantu::log::Level::Warn);
  EXPECT_EQ(records[0].target, "vantu::main_linux");
  EXPECT_EQ(records[0].message, both.warnings[0]);
  EXPECT_EQ(records[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"config", "/etc/vantu/config.yaml"}}));
}

TEST(ConfigEnv, RdmaOverrides) {
  struct Case {
    std::map<std::string, std::string> env;
    std::uint8_t traffic_class;
    std::uint8_t service_level;
    std::uint16_t pkey_index;
    const char* error;  // nullptr: applies
  };
  // The file sets 9, 4 and 3.
  const Case cases[] = {
      {{}, 9, 4, 3, nullptr},
      {{{"VANTU_RDMA_TRAFFIC_CLASS", " 106 "}}, 106, 4, 3, nullptr},
      {{{"VANTU_RDMA_TRAFFIC_CLASS", "+106"}, {"VANTU_RDMA_SERVICE_LEVEL", "\t5\n"}}, 106, 5, 3, nullptr},
      {{{"VANTU_RDMA_TRAFFIC_CLASS", "300"}}, 9, 4, 3, nullptr},
      {{{"VANTU_RDMA_TRAFFIC_CLASS", "abc"}, {"VANTU_RDMA_SERVICE_LEVEL", "-1"}}, 9, 4, 3, nullptr},
      {{{"VANTU_RDMA_TRAFFIC_CLASS", ""}, {"VANTU_RDMA_SERVICE_LEVEL", "0x10"}}, 9, 4, 3, nullptr},
      {{{"VANTU_RDMA_TRAFFIC_CLASS", "\xff"}}, 9, 4, 3, nullptr},
      {{{"VANTU_RDMA_TRAFFIC_CLASS", "0"}}, 0, 4, 3, nullptr},
      {{{"VANTU_RDMA_PKEY_INDEX", " 65535 "}}, 9, 4, 65535, nullptr},
      {{{"VANTU_RDMA_PKEY_INDEX", "+0"}}, 9, 4, 0, nullptr},
      {{{"VANTU_RDMA_PKEY_INDEX", "\xfe\xff"}}, 9, 4, 3, nullptr},
      {{{"VANTU_RDMA_PKEY_INDEX", "70000"}}, 9, 4, 3, "VANTU_RDMA_PKEY_INDEX must be a P_Key table index, got \"70000\""},
      {{{"VANTU_RDMA_PKEY_INDEX", " x\t"}}, 9, 4, 3, "VANTU_RDMA_PKEY_INDEX must be a P_Key table index, got \" x\\t\""},
      {{{"VANTU_RDMA_PKEY_INDEX", ""}}, 9, 4, 3, "VANTU_RDMA_PKEY_INDEX must be a P_Key table index, got \"\""},
  };
  for (const Case& c : cases) {
    Config cfg = parsed("rdma: {traffic_class: 9, service_level: 4, pkey_index: 3}");
    auto r = apply_rdma_env(cfg.rdma, env_of(c.env));
    std::string label = c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
    if (c.error) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    EXPECT_EQ(cfg.rdma.traffic_class, c.traffic_class) << label;
    EXPECT_EQ(cfg.rdma.service_level, c.service_level) << label;
    EXPECT_EQ(cfg.rdma.pkey_index, c.pkey_index) << label;
  }
}

TEST(ConfigEnv, AuthKeySource) {
  Config with_key = parsed("network: {auth_key: \"  filekey \"}");
  Config without = parsed("network: {auth_key: \"   \"}");
  EXPECT_EQ(auth_key_text(with_key, env_of({})), "filekey");
  EXPECT_EQ(auth_key_text(with_key, env_of({{"VANTU_AUTH_KEY", " envkey\n"}})), "envkey");
  EXPECT_EQ(auth_key_text(with_key, env_of({{"VANTU_AUTH_KEY", " \t "}})), "filekey");
  EXPECT_EQ(auth_key_text(with_key, env_of({{"VANTU_AUTH_KEY", "\xff"}})), "filekey");
  EXPECT_EQ(auth_key_text(without, env_of({})), std::nullopt);
  EXPECT_EQ(auth_key_text(Config{}, env_of({{"VANTU_AUTH_KEY", ""}})), std::nullopt);
  // The hint names the source that gave the text, by the same rule.
  const std::string rule = ": it must be 64 hex characters (32 bytes), such as `openssl rand -hex 32` prints";
  const std::string from_env = "the key comes from VANTU_AUTH_KEY, which wins over network.auth_key" + rule;
  const std::string from_file = "the key comes from network.auth_key in the configuration file" + rule;
  EXPECT_EQ(auth_key_hint(env_of({{"VANTU_AUTH_KEY", " envkey\n"}})), from_env);
  for (const char* v : {" \t ", "\xff"}) EXPECT_EQ(auth_key_hint(env_of({{"VANTU_AUTH_KEY", v}})), from_file);
  EXPECT_EQ(auth_key_hint(env_of({})), from_file);
}

TEST(ConfigEnv, MasterKeyAndLaterStartRules) {
  const char* kEmpty =
      "VANTU_MASTER_KEY is set but empty or not valid text; set it to the master key or unset it";
  struct Case {
    const char* yaml;
    std::map<std::string, std::string> env;
    std::optional<std::string> key;
    const char* error;
  };
  const Case cases[] = {
      {"crypto: {enabled: true, master_key_hex: file}", {}, "file", nullptr},
      {"crypto: {enabled: true, master_key_hex: file}", {{"VANTU_MASTER_KEY", "  env  "}}, "env", nullptr},
      {"crypto: {enabled: true}", {{"VANTU_MASTER_KEY", ""}}, std::nullopt, kEmpty},
      {"crypto: {enabled: true}", {{"VANTU_MASTER_KEY", " \n"}}, std::nullopt, kEmpty},
      {"crypto: {enabled: true}", {{"VANTU_MASTER_KEY", "\xc3"}}, std::nullopt, kEmpty},
      // With encryption off the variable is not read at all.
      {"crypto: {enabled: false, master_key_hex: file}", {{"VANTU_MASTER_KEY", ""}}, "file", nullptr},
      {"crypto: {enabled: true, doca_device: mlx5_0}", {{"VANTU_MASTER_KEY", "k"}}, "k",
       "crypto.doca_device is not supported: the DOCA path cannot yet bind the per-sector authenticated data the "
       "on-drive format requires; remove the setting to use software AES-256-GCM"},
      {"crypto: {enabled: false, doca_device: mlx5_0}", {}, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    Config cfg = parsed(c.yaml);
    auto r = apply_crypto_env(cfg.crypto, env_of(c.env));
    if (c.error) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().message(), c.error) << c.yaml;
    } else {
      ASSERT_TRUE(r) << c.yaml << ": " << r.error().message();
    }
    EXPECT_EQ(cfg.crypto.master_key_hex, c.key) << c.yaml;
  }

  EXPECT_EQ(check_storage(parsed("storage: {mode: file}").storage).error().message(),
            "storage.mode = file requires at least one entry in storage.drives (regular file paths)");
  EXPECT_TRUE(check_storage(parsed("storage: {mode: file, drives: [{media: /tmp/x}]}").storage));
  EXPECT_TRUE(check_storage(parsed("storage: {mode: direct}").storage));

  EXPECT_EQ(check_tls(parsed("network: {tls_key: /k.pem}").network).error().message(),
            "network.tls_cert and network.tls_key must be set together");
  EXPECT_EQ(check_tls(parsed("network: {tls_cert: /c.pem}").network).error().message(),
            "network.tls_cert and network.tls_key must be set together");
  EXPECT_TRUE(check_tls(parsed("network: {tls_cert: /c.pem, tls_key: /k.pem}").network));
  EXPECT_TRUE(check_tls(parsed("").network));
}
