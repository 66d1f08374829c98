/*
 * Drives PluginConfig::resolve_with() with a map in place of the process environment and with YAML
 * files written to a temporary directory, so that a test controls its own input. The fixture also
 * captures log records, which lets the tests check warnings as well as values. Accepted input goes
 * through a table whose rows pair file text and variables with a check on the resulting record,
 * while rejected files are matched on their error chain. The debug text and the number parser are
 * tested directly, without a resolve.
 */
#include "client/src/engine/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/src/log.hpp"

namespace vantu_client::engine {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it stays usable after the caller's Env
// is gone.
PluginConfig::EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Absent and present-but-empty are kept apart: a missing name gives nullopt, while a name
    // mapped to "" gives an empty string, which some rules treat differently.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests within one process share the path, each creating it and removing it again.
    dir_ = std::filesystem::temp_directory_path() / ("vantu-client-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    capture_ = std::make_shared<vantu::log::CaptureSink>();
    vantu::log::replace_for_test(capture_);
  }
  void TearDown() override {
    vantu::log::replace_for_test(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Writes the text to a new file and returns its path. The counter gives c0.yaml, c1.yaml and so
  // on, so one test can hold several files. The stream is a temporary, so it is flushed and closed
  // before the path is returned.
  std::string file(const std::string& text) {
    auto p = dir_ / ("c" + std::to_string(n_++) + ".yaml");
    std::ofstream(p) << text;
    return p.string();
  }
  vantu::Result<PluginConfig> resolve(Env env) { return PluginConfig::resolve_with(lookup(env)); }

  std::filesystem::path dir_;
  int n_ = 0;
  std::shared_ptr<vantu::log::CaptureSink> capture_;
};

using Binds = std::vector<std::optional<std::string>>;

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  auto c = resolve({});
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(c->servers, std::vector<std::string>{"127.0.0.1:9900"});
  EXPECT_EQ(c->rdma_devices, std::vector<std::string>{"mlx5_0"});
  EXPECT_EQ(c->bind_addresses, Binds{std::nullopt});
  EXPECT_EQ(c->cache_size_mb, 256u);
  EXPECT_EQ(c->connect_timeout_ms, 5000u);
  EXPECT_EQ(c->num_connections, 8u);
  EXPECT_EQ(c->max_batch_size, 64u);
  EXPECT_EQ(c->staging_size_mb, 256u);
  EXPECT_EQ(c->staging_slot_mb, 16u);
  EXPECT_EQ(c->mtu, 4096u);
  EXPECT_EQ(c->pkey_index, 0u);
  EXPECT_EQ(c->gid_index, 0u);
  EXPECT_EQ(c->traffic_class, 0u);
  EXPECT_EQ(c->service_level, 0u);
  EXPECT_EQ(c->auth_key, std::nullopt);
  EXPECT_EQ(c->transport, TransportMode::Auto);
  // The whole-record comparison covers every field, including one added later that has no line of
  // its own above.
  EXPECT_EQ(*c, PluginConfig::defaults());
  // Resolving with nothing set must also be silent, since a warning here would reach users who
  // configured nothing.
  EXPECT_TRUE(capture_->records().empty());
}

// One row: a file (empty: none), the environment, and what the record must hold afterwards.
struct LayerCase {
  const char* name;
  const char* file;
  Env env;
  // Runs after the resolve is known to have succeeded, so it can read the record without checking
  // for an error.
  std::function<void(const PluginConfig&)> check;
};

TEST_F(ConfigTest, LayersAndEnvironmentRules) {
  const LayerCase cases[] = {
      {"file servers without binds", "servers: [a:1, b:2, c:3]\n", {},
       [](const PluginConfig& c) {
         EXPECT_EQ(c.servers.size(), 3u);
         // A file that names servers but no binds gets one null bind per server, so three servers
         // give three. The next row shows that an explicit list is kept at its own length and not
         // padded.
         EXPECT_EQ(c.bind_addresses, Binds(3));
       }},
      {"file bind list shorter than servers", "servers: [a:1, b:2, c:3]\nbind_addresses: [10.0.0.5]\n", {},
       [](const PluginConfig& c) { EXPECT_EQ(c.bind_addresses, Binds{"10.0.0.5"}); }},
      {"file bind list with a null item", "bind_addresses: [10.0.0.5, ~, 10.0.0.6]\n", {},
       [](const PluginConfig& c) { EXPECT_EQ(c.bind_addresses, (Binds{"10.0.0.5", std::nullopt, "10.0.0.6"})); }},
      {"file empty server list keeps the default", "servers:\nrdma_devices:\n", {},
       [](const PluginConfig& c) {
         // A key with nothing after it leaves the default list in place. Writing `servers: ~` is
         // different: BadFilesFailWithPathAndCause expects that to be an error.
         EXPECT_EQ(c.servers, std::vector<std::string>{"127.0.0.1:9900"});
         EXPECT_EQ(c.rdma_devices, std::vector<std::string>{"mlx5_0"});
       }},
      {"VANTU_SERVERS discards the file's binds", "servers: [a:1]\nbind_addresses: [10.0.0.5]\n",
       {{"VANTU_SERVERS", "x:1,y:2"}},
       [](const PluginConfig& c) {
         EXPECT_EQ(c.servers, (std::vector<std::string>{"x:1", "y:2"}));
         // The file's bind belonged to the file's server list, so replacing the servers by
         // variable resets the binds to one null for each of the two new servers.
         EXPECT_EQ(c.bind_addresses, Binds(2));
       }},
      {"VANTU_BIND_ADDRESSES wins over the reset", "bind_addresses: [10.0.0.5]\n",
       {{"VANTU_SERVERS", "x:1,y:2"}, {"VANTU_BIND_ADDRESSES", " 10.0.0.7 , ,10.0.0.8"}},
       [](const PluginConfig& c) { EXPECT_EQ(c.bind_addresses, (Binds{"10.0.0.7", std::nullopt, "10.0.0.8"})); }},
      {"servers trimmed, empty pieces kept", "", {{"VANTU_SERVERS", " 10.0.0.1:9900 ,  10.0.0.2:9900 ,"}},
       [](const PluginConfig& c) {
         // The trailing comma produces a third, empty piece, which is kept so that positions in
         // the list still match the text.
         EXPECT_EQ(c.servers, (std::vector<std::string>{"10.0.0.1:9900", "10.0.0.2:9900", ""}));
       }},
      {"devices variable wins over the legacy one", "",
       {{"VANTU_RDMA_DEVICES", "mlx5_1, mlx5_2"}, {"VANTU_RDMA_DEVICE", "mlx5_9"}},
       [](const PluginConfig& c) { EXPECT_EQ(c.rdma_devices, (std::vector<std::string>{"mlx5_1", "mlx5_2"})); }},
      {"legacy device taken whole", "", {{"VANTU_RDMA_DEVICE", " mlx5_0,mlx5_1"}},
       [](const PluginConfig& c) { EXPECT_EQ(c.rdma_devices, std::vector<std::string>{" mlx5_0,mlx5_1"}); }},
      {"zero counts become one, zero slot stays", "num_connections: 0\n",
       {{"VANTU_MAX_BATCH_SIZE", "0"}, {"VANTU_STAGING_SLOT_MB", "0"}},
       [](const PluginConfig& c) {
         // Zero is raised to one for the connection count and the batch size, whether it came from
         // the file or a variable. The slot size has no such floor and stays zero.
         EXPECT_EQ(c.num_connections, 1u);
         EXPECT_EQ(c.max_batch_size, 1u);
         EXPECT_EQ(c.staging_slot_mb, 0u);
       }},
      {"env zero connections", "", {{"VANTU_NUM_CONNECTIONS", "0"}},
       [](const PluginConfig& c) { EXPECT_EQ(c.num_connections, 1u); }},
      {"plus sign accepted", "", {{"VANTU_NUM_CONNECTIONS", "+16"}},
       [](const PluginConfig& c) { EXPECT_EQ(c.num_connections, 16u); }},
      {"numbers that do not parse are skipped", "num_connections: 3\ncache_size_mb: 7\nstaging_size_mb: 9\n",
       {{"VANTU_NUM_CONNECTIONS", "16 "},
        {"VANTU_CACHE_SIZE_MB", "-5"},
        {"VANTU_CONNECT_TIMEOUT_MS", "0x10"},
        {"VANTU_STAGING_SIZE_MB", " 512"},
        {"VANTU_MAX_BATCH_SIZE", "18446744073709551616"},
        {"VANTU_STAGING_SLOT_MB", ""}},
       [](const PluginConfig& c) {
         // These variables are not trimmed, so "16 " and " 512" fail just as "-5", "0x10", the
         // empty text and 2^64 do. A failed variable leaves the earlier layer: 3, 7 and 9 from the
         // file, and 5000, 64 and 16 from the defaults.
         EXPECT_EQ(c.num_connections, 3u);
         EXPECT_EQ(c.cache_size_mb, 7u);
         EXPECT_EQ(c.connect_timeout_ms, 5000u);
         EXPECT_EQ(c.staging_size_mb, 9u);
         EXPECT_EQ(c.max_batch_size, 64u);
         EXPECT_EQ(c.staging_slot_mb, 16u);
       }},
      {"largest u64 accepted", "", {{"VANTU_CACHE_SIZE_MB", "18446744073709551615"}},
       [](const PluginConfig& c) { EXPECT_EQ(c.cache_size_mb, 18446744073709551615ull); }},
      {"RDMA tuning trimmed and width-checked", "traffic_class: 5\n",
       {{"VANTU_RDMA_MTU", " 2048 "},
        {"VANTU_RDMA_TRAFFIC_CLASS", "300"},
        {"VANTU_RDMA_SERVICE_LEVEL", "\t3"},
        {"VANTU_RDMA_PKEY_INDEX", "65535"}},
       [](const PluginConfig& c) {
         // Unlike the counts and sizes above, the RDMA tuning variables are trimmed before
         // parsing. 300 does not fit the 8-bit traffic class, so the file's 5 stays, while 65535
         // is the largest value the 16-bit pkey_index can hold.
         EXPECT_EQ(c.mtu, 2048u);
         EXPECT_EQ(c.traffic_class, 5u);
         EXPECT_EQ(c.service_level, 3u);
         EXPECT_EQ(c.pkey_index, 65535u);
       }},
      {"transport in capitals from the environment", "", {{"VANTU_TRANSPORT", " RDMA-RC "}},
       [](const PluginConfig& c) { EXPECT_EQ(c.transport, TransportMode::RdmaRc); }},
      {"blank auth key keeps the file's", "auth_key: abc\n", {{"VANTU_AUTH_KEY", "   "}},
       [](const PluginConfig& c) { EXPECT_EQ(c.auth_key, "abc"); }},
      {"auth key from env trimmed", "auth_key: abc\n", {{"VANTU_AUTH_KEY", " def\n"}},
       [](const PluginConfig& c) { EXPECT_EQ(c.auth_key, "def"); }},
      {"file auth key kept exactly", "auth_key: '  x  '\n", {},
       [](const PluginConfig& c) { EXPECT_EQ(c.auth_key, "  x  "); }},
      {"nulls leave defaults", "mtu: ~\ntransport: null\nauth_key:\nnum_connections:\n", {},
       [](const PluginConfig& c) {
         // An explicit null, in any of its spellings, means the same as leaving the scalar key
         // out.
         EXPECT_EQ(c.mtu, 4096u);
         EXPECT_EQ(c.transport, TransportMode::Auto);
         EXPECT_EQ(c.auth_key, std::nullopt);
         EXPECT_EQ(c.num_connections, 8u);
       }},
      {"file scalars", "mtu: 70000\ngid_index: 3\npkey_index: 65535\ntransport: tcp\nstaging_size_mb: 0\n", {},
       [](const PluginConfig& c) {
         // 70000 would overflow 16 bits but fits the 32-bit field, and the file layer applies no
         // further range check to it.
         EXPECT_EQ(c.mtu, 70000u);
         EXPECT_EQ(c.gid_index, 3u);
         EXPECT_EQ(c.pkey_index, 65535u);
         EXPECT_EQ(c.transport, TransportMode::Tcp);
         EXPECT_EQ(c.staging_size_mb, 0u);
       }},
      {"unknown keys of any shape are skipped", "future: {a: [1, 2], b: x}\nother: [1]\nmtu: 1024\n", {},
       [](const PluginConfig& c) { EXPECT_EQ(c.mtu, 1024u); }},
      {"empty file gives the defaults", "", {}, [](const PluginConfig& c) { EXPECT_EQ(c, PluginConfig::defaults()); }},
      {"non-UTF-8 variable counts as unset", "", {{"VANTU_SERVERS", "\xff\xfe"}, {"VANTU_TRANSPORT", "\xc3"}},
       [](const PluginConfig& c) {
         // Neither text is valid UTF-8: 0xff cannot occur in it, and 0xc3 needs a following byte.
         // Such variables are skipped, leaving the defaults, instead of failing the resolve.
         EXPECT_EQ(c.servers, std::vector<std::string>{"127.0.0.1:9900"});
         EXPECT_EQ(c.transport, TransportMode::Auto);
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The table is const, so the row's variables are copied before the path of its file is added.
    Env env = row.env;
    // A row without file text leaves VANTU_CONFIG unset, except the one whose name begins with
    // "empty file", which needs a real file of zero bytes. Renaming that row would turn it into a
    // second test of having no file.
    if (std::string(row.file).size() || std::string(row.name).starts_with("empty file"))
      env["VANTU_CONFIG"] = file(row.file);
    auto c = resolve(env);
    ASSERT_TRUE(c) << c.error().render();
    row.check(*c);
  }
}

TEST_F(ConfigTest, EnvironmentWarnings) {
  // The legacy device variable warns with the device; the new one silences it.
  ASSERT_TRUE(resolve({{"VANTU_RDMA_DEVICE", "mlx5_3"}}));
  // Being set is enough for the new variable to silence the warning, even with an empty value.
  ASSERT_TRUE(resolve({{"VANTU_RDMA_DEVICE", "mlx5_3"}, {"VANTU_RDMA_DEVICES", ""}}));
  // Unknown or empty transports keep the earlier mode and say which.
  ASSERT_TRUE(resolve({{"VANTU_TRANSPORT", "infiniband"}}));
  // The file has already selected rdma, so the warning must name that mode and not the built-in
  // Auto.
  ASSERT_TRUE(resolve({{"VANTU_CONFIG", file("transport: rdma\n")}, {"VANTU_TRANSPORT", ""}}));
  // The four resolves above give three records, in call order: the legacy device, the unknown
  // transport and the empty transport. The second resolve adds none, so reordering the calls
  // shifts the indexes below.
  auto r = capture_->records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].level, vantu::log::Level::Warn);
  EXPECT_EQ(r[0].target, "vantu_client::engine");
  EXPECT_EQ(r[0].message, "VANTU_RDMA_DEVICE is replaced by VANTU_RDMA_DEVICES; using it for now, rename the variable");
  EXPECT_EQ(r[0].fields, (std::vector<std::pair<std::string, std::string>>{{"device", "mlx5_3"}}));
  EXPECT_EQ(r[1].message, "VANTU_TRANSPORT must be `auto`, `rdma`, `rdma-rc`, or `tcp` \xE2\x80\x94 keeping Auto");
  EXPECT_EQ(r[1].fields, (std::vector<std::pair<std::string, std::string>>{{"value", "infiniband"}}));
  EXPECT_EQ(r[2].message, "VANTU_TRANSPORT must be `auto`, `rdma`, `rdma-rc`, or `tcp` \xE2\x80\x94 keeping Rdma");
}

TEST_F(ConfigTest, BadFilesFailWithPathAndCause) {
  struct Bad {
    const char* text;
    const char* cause_has;
  };
  const Bad cases[] = {
      {"mtu: 1\nmtu: 2\n", "duplicate field `mtu`"},
      {"later: 1\nlater: 2\n", "duplicate field `later`"},
      {"pkey_index: 70000\n", "pkey_index"},
      {"gid_index: -1\n", "gid_index"},
      {"traffic_class: 256\n", "traffic_class"},
      {"mtu: 1.5\n", "mtu"},
      {"num_connections: '8'\n", "num_connections"},
      {"transport: RDMA\n", "unknown variant `RDMA`"},
      {"servers: 10.0.0.1:9900\n", "servers"},
      {"servers: ~\n", "servers"},
      {"- a\n- b\n", "struct ConfigFile"},
      {"~\n", "struct ConfigFile"},
      {"just text\n", "struct ConfigFile"},
      {"servers: [a\n", ""},
  };
  for (const auto& b : cases) {
    SCOPED_TRACE(b.text);
    std::string path = file(b.text);
    // A valid VANTU_SERVERS is set each time to show that a good variable does not hide a bad
    // file, even where the file's fault is in `servers` itself.
    auto c = resolve({{"VANTU_CONFIG", path}, {"VANTU_SERVERS", "x:1"}});
    ASSERT_FALSE(c);
    // The chain holds exactly two messages: the outer one with the path, then the reader's cause.
    ASSERT_EQ(c.error().chain().size(), 2u) << c.error().render();
    EXPECT_EQ(c.error().message(), "parse VANTU_CONFIG file " + path);
    EXPECT_NE(c.error().chain()[1].find(b.cause_has), std::string::npos) << c.error().chain()[1];
  }
}

TEST_F(ConfigTest, UnreadableFilesFail) {
  std::string missing = (dir_ / "missing.yaml").string();
  // This file exists and can be opened, yet its 0xff byte is reported as a read failure, so the
  // encoding is checked before the YAML parser sees the text.
  std::string not_utf8 = file("servers: [\"\xff\"]\n");
  for (const std::string& path : {missing, dir_.string(), not_utf8}) {
    SCOPED_TRACE(path);
    // Every variable set still does not rescue an unreadable file.
    auto c = resolve({{"VANTU_CONFIG", path}, {"VANTU_SERVERS", "x:1"}, {"VANTU_AUTH_KEY", "k"}});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "read VANTU_CONFIG file " + path);
    EXPECT_EQ(c.error().chain().size(), 2u);
  }
}

TEST_F(ConfigTest, DebugFormRedactsTheKey) {
  PluginConfig c;
  EXPECT_EQ(c.debug(),
            "PluginConfig { servers: [\"127.0.0.1:9900\"], rdma_devices: [\"mlx5_0\"], bind_addresses: [None], "
            "cache_size_mb: 256, connect_timeout_ms: 5000, gid_index: 0, traffic_class: 0, service_level: 0, mtu: 4096, "
            "num_connections: 8, auth_key: None, transport: Auto, max_batch_size: 64, staging_size_mb: 256, "
            "staging_slot_mb: 16 }");
  c.auth_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  c.bind_addresses = {"10.0.0.1", std::nullopt};
  c.transport = TransportMode::RdmaRc;
  // A value other than the default shows that pkey_index is left out on principle and not because
  // it is zero.
  c.pkey_index = 7;
  std::string d = c.debug();
  EXPECT_NE(d.find("auth_key: Some(<redacted>),"), std::string::npos);
  EXPECT_NE(d.find("bind_addresses: [Some(\"10.0.0.1\"), None]"), std::string::npos);
  EXPECT_NE(d.find("transport: RdmaRc"), std::string::npos);
  EXPECT_EQ(d.find("pkey"), std::string::npos);
  // The key begins with these digits, so finding them would mean that part of it had leaked past
  // the redaction.
  EXPECT_EQ(d.find("0011"), std::string::npos);
}

TEST(ConfigEnvNumber, ParseRules) {
  // The limit is inclusive: 255 passes with a maximum of 255 and 256 does not.
  EXPECT_EQ(parse_env_unsigned("255", 255), 255u);
  EXPECT_EQ(parse_env_unsigned("256", 255), std::nullopt);
  // A sign must be followed by at least one digit, and a second sign is not a digit.
  EXPECT_EQ(parse_env_unsigned("+", 255), std::nullopt);
  EXPECT_EQ(parse_env_unsigned("++1", 255), std::nullopt);
  EXPECT_EQ(parse_env_unsigned("", 255), std::nullopt);
  // Leading zeros are ignored and the number stays decimal, with no octal reading.
  EXPECT_EQ(parse_env_unsigned("007", 255), 7u);
}

}  // namespace
}  // namespace vantu_client::engine
