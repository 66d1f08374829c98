#include "server/src/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace vantu::config;

namespace {

Config read_ok(std::string_view text) {
  auto c = Config::deserialize(text);
  EXPECT_TRUE(c.has_value()) << text << "\n -> " << (c ? "" : c.error().render());
  return c ? std::move(*c) : Config{};
}

std::string read_err(std::string_view text) {
  auto c = Config::deserialize(text);
  EXPECT_FALSE(c.has_value()) << text;
  return c ? std::string() : c.error().render();
}

}  // namespace

TEST(ConfigDefaults, EveryKeyHasItsDefault) {
  const Config c;
  EXPECT_FALSE(c.network.auth_key);
  EXPECT_EQ(c.network.address.to_string(), "0.0.0.0:9900");
  EXPECT_FALSE(c.network.node_id);
  EXPECT_FALSE(c.network.tls_cert);
  EXPECT_FALSE(c.network.tls_key);
  EXPECT_FALSE(c.network.throttle.enabled);
  EXPECT_FALSE(c.network.throttle.bits_per_sec);
  EXPECT_EQ(c.network.throttle.burst_window_ms, 100u);
  EXPECT_EQ(c.memory.block_size, 2'097'152u);
  EXPECT_EQ(c.memory.max_size, 1'073'741'824u);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "json");
  EXPECT_FALSE(c.crypto.enabled);
  EXPECT_FALSE(c.crypto.master_key_hex);
  EXPECT_FALSE(c.crypto.doca_device);
  EXPECT_EQ(c.storage.mode, StorageMode::Direct);
  EXPECT_EQ(c.storage.block_size, 4'194'304u);
  EXPECT_TRUE(c.storage.drives.empty());
  EXPECT_FALSE(c.storage.max_size);
  EXPECT_EQ(c.storage.flap_threshold, 5);
  EXPECT_FALSE(c.storage.sync_journal);
  EXPECT_FALSE(c.storage.verify_on_read);
  EXPECT_TRUE(c.storage.eviction.enabled);
  EXPECT_EQ(c.storage.eviction.high_watermark, 70);
  EXPECT_EQ(c.storage.eviction.low_watermark, 60);
  const RdmaConfig& r = c.rdma;
  EXPECT_TRUE(r.devices.empty());
  EXPECT_FALSE(r.device);
  EXPECT_EQ(r.port, 1);
  EXPECT_EQ(r.gid_index, 0);
  EXPECT_EQ(r.traffic_class, 0);
  EXPECT_EQ(r.service_level, 0);
  EXPECT_EQ(r.pkey_index, 0);
  EXPECT_EQ(r.mtu, 4096u);
  EXPECT_EQ(r.cq_depth, 4096u);
  EXPECT_EQ(r.timeout, 14);
  EXPECT_EQ(r.retry_count, 7);
  EXPECT_EQ(r.num_dcis, 256u);
  EXPECT_EQ(r.dc_key, 0u);
  EXPECT_EQ(r.num_worker_threads, 64u);
  EXPECT_EQ(r.num_responder_threads, 16u);
  EXPECT_EQ(r.max_inflight_reads, 0u);
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(to_string(StorageMode::File), "file");
  EXPECT_EQ(to_string(StorageMode::Memory), "memory");
}

TEST(ConfigRead, TextsThatGiveTheDefaultConfig) {
  const char* texts[] = {
      "",
      "# comments only\n# nothing else\n",
      "---\n",
      "network:\nmemory:\nrdma:\nstorage:\nlogging:\ncrypto:\n",
      "storage:\n  eviction:\n",
      "unknown: {deep: [1, {x: 2}]}\nunknown: again\nnetwork: {adress: \"1.2.3.4:5\", Throttle: 1}\n",
  };
  for (const char* t : texts) EXPECT_EQ(read_ok(t), Config{}) << t;
}

TEST(ConfigRead, SkippedKeysAreNamedByDottedPathInOneWarning) {
  auto c = load_text(
      "memroy: {max_size: 8 GiB}\nunknown: 1\nunknown: 2\nnetwork: {adress: \"1.2.3.4:5\", throttle: {rate: 1}}\n"
      "storage: {mode: file, drives: [{media: /a}, {media: /b, max_sise: 1}]}\n");
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(c->memory, MemoryConfig{});
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_EQ(c->warnings[0],
            "configuration keys skipped because this version does not know them (a misspelling, or a key of another "
            "version; the settings they meant keep their defaults): memroy, unknown, network.adress, "
            "network.throttle.rate, storage.drives[1].max_sise");
  auto clean = load_text("memory: {max_size: 2 GiB}\n");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->warnings.empty());
}

// The documented reference configuration: every key there, with its default and a comment.
TEST(ConfigRead, FullExampleHoldsEveryKeyAtItsDefault) {
  const std::filesystem::path file = VANTU_FULL_EXAMPLE;
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  auto c = load_text(text);
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_TRUE(c->warnings.empty()) << c->warnings.front();  // no key unknown to this version
  EXPECT_EQ(c->to_yaml(), Config{}.to_yaml());
  EXPECT_TRUE(*c == Config{});

  // The same key paths as the record renders, so a new setting cannot be left out.
  std::function<void(const vantu::yaml::Node&, const std::string&, std::vector<std::string>&)> paths =
      [&](const vantu::yaml::Node& n, const std::string& at, std::vector<std::string>& out) {
        if (!n.is_mapping()) return;
        for (const auto& e : n.entries) {
          const std::string p = vantu::yaml::join_path(at, e.key->text);
          out.push_back(p);
          paths(*e.value, p, out);
        }
      };
  auto documented = vantu::yaml::parse(text);
  auto rendered = vantu::yaml::parse(Config{}.to_yaml());
  ASSERT_TRUE(documented && rendered);
  std::vector<std::string> want, got;
  paths(*rendered->root(), "", want);
  paths(*documented->root(), "", got);
  EXPECT_EQ(got, want);

  // Each value line explains itself.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (line.find_first_not_of(' ') == std::string::npos || line.find_first_not_of(' ') == line.find('#')) continue;
    if (colon == std::string::npos) continue;  // a section header
    EXPECT_NE(line.find(" # ", colon), std::string::npos) << line;
  }
}

// Each text and the exact message reading gives for it.
TEST(ConfigRead, RefusedTextsAndTheirMessages) {
  struct Case {
    std::string yaml;
    const char* error;
  };
  const Case cases[] = {
      {"~", "invalid type: unit value, expected struct Config at line 1 column 1"},
      {"null\n", "invalid type: unit value, expected struct Config at line 1 column 1"},
      {"- a\n- b\n", "invalid type: sequence, expected struct Config at line 1 column 1"},
      {"just text", "invalid type: string \"just text\", expected struct Config at line 1 column 1"},
      {"network: {}\nnetwork: {}\n", "duplicate field `network` at line 1 column 1"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: " + std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 131"},
      {"network: ~", "network: invalid type: unit value, expected struct NetworkConfig at line 1 column 10"},
      {"network: {throttle: null}",
       "network.throttle: invalid type: unit value, expected struct ThrottleConfig at line 1 column 21"},
      {"memory: []", "memory: invalid type: sequence, expected struct MemoryConfig at line 1 column 9"},
      {"logging: x", "logging: invalid type: string \"x\", expected struct LoggingConfig at line 1 column 10"},
      {"crypto: 1", "crypto: invalid type: integer `1`, expected struct CryptoConfig at line 1 column 9"},
      {"storage: ~", "storage: invalid type: unit value, expected struct StorageConfig at line 1 column 10"},
      {"storage: null", "storage: invalid type: unit value, expected struct StorageConfig at line 1 column 10"},
      {"rdma: ~", "rdma: invalid type: unit value, expected struct RdmaConfig at line 1 column 7"},
      {"storage: {eviction: ~}",
       "storage.eviction: invalid type: unit value, expected struct EvictionConfig at line 1 column 21"},
      {"rdma:\n  port: 1\n  port: 2\n", "rdma: duplicate field `port` at line 2 column 3"},
      {"storage: {mode: Memory}",
       "storage.mode: unknown variant `Memory`, expected one of `direct`, `file`, `memory` at line 1 column 17"},
      {"storage: {mode: MEMORY}",
       "storage.mode: unknown variant `MEMORY`, expected one of `direct`, `file`, `memory` at line 1 column 17"},
      {"storage:\n  mode:\n    - memory\n",
       "storage.mode: invalid type: sequence, expected a YAML tag starting with '!' at line 3 column 5"},
      {"storage: {drives: [/dev/nvme0n1]}",
       "storage.drives[0]: invalid type: string \"/dev/nvme0n1\", expected struct DriveSpec at line 1 column 20"},
      {"storage: {drives: [{max_size: 8 GiB}]}", "storage.drives[0]: missing field `media` at line 1 column 20"},
      {"storage:\n  drives:\n    - media: /a\n    -\n", "storage.drives[1]: missing field `media` at line 4 column 6"},
      {"storage: {drives: [{media: [a]}]}",
       "storage.drives[0].media: invalid type: sequence, expected path string at line 1 column 28"},
      {"storage: {drives: ~}", "storage.drives: invalid type: unit value, expected a sequence at line 1 column 19"},
      {"storage: {flap_threshold: 256}",
       "storage.flap_threshold: invalid value: integer `256`, expected u8 at line 1 column 27"},
      {"storage: {eviction: {high_watermark: -1}}",
       "storage.eviction.high_watermark: invalid type: integer `-1`, expected u8 at line 1 column 38"},
      {"storage: {sync_journal: yes}",
       "storage.sync_journal: invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {"rdma: {pkey_index: 70000}", "rdma.pkey_index: invalid value: integer `70000`, expected u16 at line 1 column 20"},
      {"rdma: {mtu: \"4096\"}", "rdma.mtu: invalid type: string \"4096\", expected u32 at line 1 column 13"},
      {"rdma: {dc_key: 1.5}", "rdma.dc_key: invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {"rdma: {cq_depth: abc}", "rdma.cq_depth: invalid type: string \"abc\", expected usize at line 1 column 18"},
      {"rdma: {devices: mlx5_1}",
       "rdma.devices: invalid type: string \"mlx5_1\", expected a sequence at line 1 column 17"},
      {"rdma: {devices: ~}", "rdma.devices: invalid type: unit value, expected a sequence at line 1 column 17"},
      {"rdma: {devices: [[a]]}",
       "rdma.devices[0]: invalid type: sequence, expected a string at line 1 column 18"},
      {"rdma: {device: {a: 1}}", "rdma.device: invalid type: map, expected a string at line 1 column 16"},
      {"crypto: {enabled: yes}", "crypto.enabled: invalid type: string \"yes\", expected a boolean at line 1 column 19"},
      {"crypto: {enabled: 'true'}",
       "crypto.enabled: invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {"crypto: {enabled: ~}", "crypto.enabled: invalid type: unit value, expected a boolean at line 1 column 19"},
      {"logging: {level: [a]}", "logging.level: invalid type: sequence, expected a string at line 1 column 18"},
      {"network: {auth_key: [a]}", "network.auth_key: invalid type: sequence, expected a string at line 1 column 21"},
      {"network: {tls_cert: {a: b}}", "network.tls_cert: invalid type: map, expected path string at line 1 column 21"},
      {"network:\n  address:\n", "network.address: invalid socket address syntax at line 2 column 11"},
      {"network: {address: \"localhost:9900\"}", "network.address: invalid socket address syntax at line 1 column 20"},
      {"network: {address: [::1]:9900}",
       "did not find expected node content at line 1 column 21, while parsing a flow node at line 1 column 21"},
      {"network: {address: [a]}", "network.address: invalid type: sequence, expected socket address at line 1 column 20"},
      {"network: {throttle: {burst_window_ms: \"100\"}}",
       "network.throttle.burst_window_ms: invalid type: string \"100\", expected u64 at line 1 column 39"},
      {"network: {throttle: {burst_window_ms: -5}}",
       "network.throttle.burst_window_ms: invalid type: integer `-5`, expected u64 at line 1 column 39"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_err(c.yaml), c.error) << c.yaml;
}

TEST(ConfigRead, AcceptedTextsAndWhatTheyHold) {
  struct Case {
    const char* yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"memory:\n  block_size: 4 MiB\n",
       [](const Config& c) {
         EXPECT_EQ(c.memory.block_size, 4 * MiB);
         EXPECT_EQ(c.memory.max_size, GiB);
       }},
      {"storage: {eviction: {enabled: false}}",
       [](const Config& c) {
         EXPECT_FALSE(c.storage.eviction.enabled);
         EXPECT_EQ(c.storage.eviction.high_watermark, 70);
         EXPECT_EQ(c.storage.eviction.low_watermark, 60);
       }},
      {"storage: {mode: memory, max_size: 2 GiB}",
       [](const Config& c) {
         EXPECT_EQ(c.storage.mode, StorageMode::Memory);
         EXPECT_EQ(c.storage.max_size, 2 * GiB);
       }},
      {"storage: {mode: !file }", [](const Config& c) { EXPECT_EQ(c.storage.mode, StorageMode::File); }},
      {"storage: {drives: [{media: /dev/nvme0n1}]}",
       [](const Config& c) {
         ASSERT_EQ(c.storage.drives.size(), 1u);
         EXPECT_EQ(c.storage.drives[0].media, "/dev/nvme0n1");
         EXPECT_FALSE(c.storage.drives[0].max_size);
       }},
      {"storage:\n  mode: file\n  drives:\n    - media: /d/a\n      size: 9\n      max_size: 8 GiB\n    - {media: 12}\n",
       [](const Config& c) {
         ASSERT_EQ(c.storage.drives.size(), 2u);
         EXPECT_EQ(c.storage.drives[0].max_size, 8 * GiB);
         EXPECT_EQ(c.storage.drives[1].media, "12");
       }},
      {"storage: {max_size: ~, drives: []}", [](const Config& c) { EXPECT_FALSE(c.storage.max_size); }},
      {"storage: {max_size: null}", [](const Config& c) { EXPECT_FALSE(c.storage.max_size); }},
      {"storage:\n  max_size:\n", [](const Config& c) { EXPECT_FALSE(c.storage.max_size); }},
      {"storage: {flap_threshold: 255, sync_journal: True, verify_on_read: TRUE}",
       [](const Config& c) {
         EXPECT_EQ(c.storage.flap_threshold, 255);
         EXPECT_TRUE(c.storage.sync_journal);
         EXPECT_TRUE(c.storage.verify_on_read);
       }},
      {"rdma: {mtu: 0x1000, port: +2, gid_index: 0o7, timeout: 0b1010, pkey_index: 65535, dc_key: 18446744073709551615}",
       [](const Config& c) {
         EXPECT_EQ(c.rdma.mtu, 4096u);
         EXPECT_EQ(c.rdma.port, 2);
         EXPECT_EQ(c.rdma.gid_index, 7);
         EXPECT_EQ(c.rdma.timeout, 10);
         EXPECT_EQ(c.rdma.pkey_index, 65535);
         EXPECT_EQ(c.rdma.dc_key, UINT64_MAX);
       }},
      {"rdma: {ports: 2}", [](const Config& c) { EXPECT_EQ(c.rdma.port, 1); }},
      {"rdma: {devices: [mlx5_1, \"mlx5_2\"]}",
       [](const Config& c) {
         EXPECT_EQ(c.rdma.devices, (std::vector<std::string>{"mlx5_1", "mlx5_2"}));
         EXPECT_EQ(c.rdma.max_inflight_reads, 0u);
         EXPECT_EQ(c.rdma.timeout, 14);
         EXPECT_EQ(c.rdma.retry_count, 7);
       }},
      {"rdma:\n  devices:\n  device: ~\n",
       [](const Config& c) {
         EXPECT_TRUE(c.rdma.devices.empty());
         EXPECT_FALSE(c.rdma.device);
       }},
      {"rdma: {device: mlx5_3}", [](const Config& c) { EXPECT_EQ(c.rdma.device, "mlx5_3"); }},
      {"logging: {level: 3, format: text}",
       [](const Config& c) {
         EXPECT_EQ(c.logging.level, "3");
         EXPECT_EQ(c.logging.format, "text");
       }},
      {"logging:\n  level:\n", [](const Config& c) { EXPECT_EQ(c.logging.level, ""); }},
      {"logging: {level: ~}", [](const Config& c) { EXPECT_EQ(c.logging.level, "~"); }},
      {"network:\n  auth_key: ~\n  node_id: 'null'\n  tls_cert: /etc/c.pem\n  tls_key:\n",
       [](const Config& c) {
         EXPECT_FALSE(c.network.auth_key);
         EXPECT_EQ(c.network.node_id, "null");
         EXPECT_EQ(c.network.tls_cert, std::filesystem::path("/etc/c.pem"));
         EXPECT_FALSE(c.network.tls_key);
       }},
      {"network: {address: \"[::1]:9900\"}",
       [](const Config& c) {
         EXPECT_TRUE(c.network.address.is_v6());
         EXPECT_EQ(c.network.address.to_string(), "[::1]:9900");
       }},
      {"network: {address: 127.0.0.1:0}", [](const Config& c) { EXPECT_EQ(c.network.address.port(), 0); }},
      {"network: {throttle: {enabled: true, bits_per_sec: 200 Gbps, burst_window_ms: 0}}",
       [](const Config& c) {
         EXPECT_TRUE(c.network.throttle.enabled);
         EXPECT_EQ(c.network.throttle.bits_per_sec, 200'000'000'000u);
         EXPECT_EQ(c.network.throttle.burst_window_ms, 0u);
       }},
      {"crypto: {enabled: true, master_key_hex: abc, doca_device: mlx5_0}",
       [](const Config& c) {
         EXPECT_TRUE(c.crypto.enabled);
         EXPECT_EQ(c.crypto.master_key_hex, "abc");
         EXPECT_EQ(c.crypto.doca_device, "mlx5_0");
       }},
      // Anchors and aliases read as the node they name.
      {"base: &sz 16 MiB\nx-pool: &pool {block_size: 8 MiB}\nmemory: *pool\nstorage: {block_size: *sz}\n",
       [](const Config& c) {
         EXPECT_EQ(c.memory.block_size, 8 * MiB);
         EXPECT_EQ(c.storage.block_size, 16 * MiB);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg = read_ok(c.yaml);
    c.check(cfg);
  }
}

TEST(ConfigSizes, WrittenFormsAndTheirByteCounts) {
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"2 MiB", 2'097'152},  {"2MiB", 2'097'152},     {"2 mib", 2'097'152},  {"2097152", 2'097'152},
      {"\"2097152\"", 2'097'152}, {"'+5'", 5},       {"0x400", 1024},       {"2 MB", 2'000'000},
      {"1.5 GiB", 1'610'612'736}, {"1.5GiB", 1'610'612'736}, {"0.5 KiB", 512}, {"4MiB", 4'194'304},
      {"4 mb", 4'000'000},   {"\"3 b\"", 3},         {"1 k", 1000},         {"2 Ti", 2'199'023'255'552},
      {"1 PB", 1'000'000'000'000'000}, {"1. kb", 1000}, {".5 kib", 512},     {"0", 0},
      {"99999999999 PiB", UINT64_MAX}, {"18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) {
    Config cfg = read_ok(std::string("memory: {max_size: ") + c.value + "}");
    EXPECT_EQ(cfg.memory.max_size, c.bytes) << c.value;
  }
  struct Bad {
    const char* value;
    const char* error;
  };
  const Bad bad[] = {
      {"1.5", "invalid type: floating point `1.5`, expected an integer or string"},
      {"1e3", "invalid type: floating point `1000.0`, expected an integer or string"},
      {"true", "invalid type: boolean `true`, expected an integer or string"},
      {"~", "invalid type: unit value, expected an integer or string"},
      {"", "invalid type: unit value, expected an integer or string"},
      {"[1]", "invalid type: sequence, expected an integer or string"},
      {"-1", "invalid value: integer `-1`, expected integer overflow"},
      {"18446744073709551616", "invalid type: integer `18446744073709551616` as u128, expected an integer or string"},
      {"\"1.5\"", "invalid value: string \"1.5\", expected parsable string"},
      {"\"4 MiB \"", "invalid value: string \"4 MiB \", expected parsable string"},
      {"1.2.3 MiB", "invalid value: string \"1.2.3 MiB\", expected parsable string"},
      {". MiB", "invalid value: string \". MiB\", expected parsable string"},
      {"MiB", "invalid value: string \"MiB\", expected parsable string"},
      {"4 MiBs", "invalid value: string \"4 MiBs\", expected parsable string"},
      {"\"null\"", "invalid value: string \"null\", expected parsable string"},
      {"'-1'", "invalid value: string \"-1\", expected parsable string"},
      {"4 EiB", "invalid value: string \"4 EiB\", expected parsable string"},
  };
  const std::string forms =
      "a size is a whole number of bytes (4096) or a number and a unit: B, KB, MB, GB, TB, PB (powers of 1000) or "
      "KiB, MiB, GiB, TiB, PiB (powers of 1024), in any case, such as 4 GiB or 1.5 TB";
  for (const Bad& b : bad) {
    std::string text = std::string("memory:\n  max_size: ") + b.value + "\n";
    auto c = Config::deserialize(text);
    ASSERT_FALSE(c) << b.value;
    EXPECT_EQ(c.error().path, "memory.max_size");
    EXPECT_EQ(c.error().message, b.error) << b.value;
    // Under every refusal the forms a size takes; a negative number is told so first.
    EXPECT_EQ(c.error().hint, (std::string(b.value) == "-1" ? "a size cannot be negative\n" : "") + forms) << b.value;
  }
}

TEST(ConfigBitRates, WrittenFormsBoundsAndMessages) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> bps;
  };
  const Case cases[] = {
      {"200 Gbps", 200'000'000'000}, {"200Gbps", 200'000'000'000}, {"200 gbit", 200'000'000'000},
      {"200 Gb", 200'000'000'000},   {"200 G", 200'000'000'000},   {"200 GB", 200'000'000'000},
      {"25Gbps", 25'000'000'000},    {"1.5 Kbps", 1500},           {"\"0.5 bps\"", 0},
      {"\"200\"", 200},              {"200", 200},                 {"8 bps", 8},
      {"'  3 Mbps  '", 3'000'000},   {"1000 Tbps", 1'000'000'000'000'000},
      {"1000000000000001", 1'000'000'000'000'001},  // bounded by validation, not by reading
      {"~", std::nullopt},           {"", std::nullopt},           {"Null", std::nullopt},
  };
  for (const Case& c : cases) {
    Config cfg = read_ok(std::string("network:\n  throttle:\n    bits_per_sec: ") + c.value + "\n");
    EXPECT_EQ(cfg.network.throttle.bits_per_sec, c.bps) << c.value;
  }
  struct Bad {
    const char* value;
    const char* error;
  };
  const Bad bad[] = {
      {"Gbps", "invalid bit rate Gbps: expected a number like \"200 Gbps\""},
      {"\"\"", "invalid bit rate : expected a number like \"200 Gbps\""},
      {"25 GB/s",
       "invalid bit-rate unit gb/s in 25 GB/s: use bps, Kbps, Mbps, Gbps or Tbps (bits per second, not bytes)"},
      {"1 GiB", "invalid bit-rate unit gib in 1 GiB: use bps, Kbps, Mbps, Gbps or Tbps (bits per second, not bytes)"},
      {"1001 Tbps",
       "bit rate 1001 Tbps exceeds the 1000 Tbps maximum; check the unit (this field is bits per second, not bytes)"},
      {"\" 1001 Tbps\"",
       "bit rate  1001 Tbps exceeds the 1000 Tbps maximum; check the unit (this field is bits per second, not bytes)"},
      {"1.5", "data did not match any variant of untagged enum Repr"},
      {"true", "data did not match any variant of untagged enum Repr"},
      {"-5", "data did not match any variant of untagged enum Repr"},
      {"[1]", "data did not match any variant of untagged enum Repr"},
      {"{a: 1}", "data did not match any variant of untagged enum Repr"},
  };
  for (const Bad& b : bad) {
    auto c = Config::deserialize(std::string("network: {throttle: {bits_per_sec: ") + b.value + "}}");
    ASSERT_FALSE(c) << b.value;
    EXPECT_EQ(c.error().path, "network.throttle.bits_per_sec");
    EXPECT_EQ(c.error().message, b.error) << b.value;
    EXPECT_EQ(c.error().mark, (vantu::yaml::Mark{1, 36}));
  }
  // A digit run too long for a double is not a finite rate.
  std::string huge(400, '9');
  EXPECT_EQ(parse_bit_rate_text(huge).error(), "invalid bit rate " + huge);
  EXPECT_EQ(parse_size_text(huge + " KiB").value(), UINT64_MAX);
}

namespace {
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vantu-config-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path write(const std::string& name, std::string_view text) const {
    auto p = path / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};
}  // namespace

TEST(ConfigLoad, FileErrorsCarryTheirContextChain) {
  TempDir dir;
  auto good = dir.write("good.yaml", "storage: {mode: memory}\n");
  auto loaded = load_file(good);
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->storage.mode, StorageMode::Memory);

  auto missing = load_file(dir.path / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"failed to read config file: " + (dir.path / "absent.yaml").string() +
                                          "\nno file at the path --config names: check the path",
                                      "No such file or directory (os error 2)"}));

  auto directory = load_file(dir.path);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().causes(), (std::vector<std::string>{"Is a directory (os error 21)"}));

  auto binary = dir.write("bin.yaml", "a: \xff\n");
  auto not_text = load_file(binary);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().chain(),
            (std::vector<std::string>{"failed to read config file: " + binary.string(),
                                      "stream did not contain valid UTF-8"}));

  auto deprecated = dir.write("dep.yaml", "rdma: {device: mlx5_4}\n");
  auto validated = load_validated(deprecated);
  ASSERT_TRUE(validated) << validated.error().render();
  EXPECT_EQ(validated->rdma.devices, (std::vector<std::string>{"mlx5_4"}));
  EXPECT_EQ(validated->warnings.size(), 1u);
  auto refused = load_validated(dir.write("wm.yaml", "storage: {eviction: {high_watermark: 95}}\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "Error: storage.eviction.high_watermark must be below 95 (got 95), or writes hit the saturation guard "
            "before reclaim starts\n");
  EXPECT_FALSE(load_validated(dir.path / "absent.yaml"));

  auto bad = dir.write("bad.yaml", "network:\n  throttle:\n    bits_per_sec: 25 GB/s\n");
  auto parsed = load_file(bad);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().render(),
            "Error: failed to parse YAML config\n\nCaused by:\n    network.throttle.bits_per_sec: invalid bit-rate "
            "unit gb/s in 25 GB/s: use bps, Kbps, Mbps, Gbps or Tbps (bits per second, not bytes) at line 3 column "
            "19\n");
}

TEST(ConfigWrite, EveryKeyInDeclaredOrderAndReadsBack) {
  Config c;
  c.network.auth_key = std::string(64, '7');  // digits only: must stay text
  c.rdma.devices = {"mlx5_0"};
  c.rdma.device = "legacy";  // never written
  c.storage.drives = {{"/dev/nvme0n1", std::nullopt}, {"/data/file 1.img", 8 * GiB}};
  c.memory.max_size = 3 * GiB;
  const std::string expected =
      "network:\n"
      "  auth_key: \"" + std::string(64, '7') + "\"\n"
      "  address: \"0.0.0.0:9900\"\n"
      "  node_id: null\n"
      "  tls_cert: null\n"
      "  tls_key: null\n"
      "  throttle:\n"
      "    enabled: false\n"
      "    bits_per_sec: null\n"
      "    burst_window_ms: 100\n"
      "memory:\n"
      "  block_size: 2097152\n"
      "  max_size: 3221225472\n"
      "rdma:\n"
      "  devices:\n"
      "  - mlx5_0\n"
      "  port: 1\n"
      "  gid_index: 0\n"
      "  traffic_class: 0\n"
      "  service_level: 0\n"
      "  pkey_index: 0\n"
      "  mtu: 4096\n"
      "  cq_depth: 4096\n"
      "  timeout: 14\n"
      "  retry_count: 7\n"
      "  num_dcis: 256\n"
      "  dc_key: 0\n"
      "  num_worker_threads: 64\n"
      "  num_responder_threads: 16\n"
      "  max_inflight_reads: 0\n"
      "storage:\n"
      "  mode: direct\n"
      "  block_size: 4194304\n"
      "  drives:\n"
      "  - media: /dev/nvme0n1\n"
      "    max_size: null\n"
      "  - media: /data/file 1.img\n"
      "    max_size: 8589934592\n"
      "  max_size: null\n"
      "  flap_threshold: 5\n"
      "  sync_journal: false\n"
      "  verify_on_read: false\n"
      "  eviction:\n"
      "    enabled: true\n"
      "    high_watermark: 70\n"
      "    low_watermark: 60\n"
      "logging:\n"
      "  level: info\n"
      "  format: json\n"
      "crypto:\n"
      "  enabled: false\n"
      "  master_key_hex: null\n"
      "  doca_device: null\n";
  EXPECT_EQ(c.to_yaml(), expected);

  Config back = read_ok(c.to_yaml());
  Config want = c;
  want.rdma.device.reset();
  EXPECT_EQ(back, want);

  // Every kind of value survives the trip, including texts that look like other scalars.
  Config odd;
  odd.network.auth_key = "true";
  odd.network.address = *SocketAddress::parse("[::1]:7000");
  odd.network.node_id = "null";
  odd.network.tls_cert = "/etc/a: b.pem";
  odd.network.tls_key = "~";
  odd.network.throttle = {true, 200'000'000'000, 0};
  odd.rdma.devices = {"0123", "yes", ""};
  odd.rdma = RdmaConfig{odd.rdma.devices, std::nullopt, 2, 3, 106, 5, 65535, 1024, 1, 20, 6, 1, UINT64_MAX, 2, 3, 4};
  odd.storage.mode = StorageMode::Memory;
  odd.storage.max_size = 0;
  odd.storage.flap_threshold = 255;
  odd.storage.sync_journal = true;
  odd.storage.eviction = {false, 90, 10};
  odd.logging = {"", "1.5"};
  odd.crypto = {true, "00ff", "- x"};
  Config odd_back = read_ok(odd.to_yaml());
  EXPECT_EQ(odd_back, odd) << odd.to_yaml();
}
