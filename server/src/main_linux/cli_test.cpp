#include <gtest/gtest.h>

#include <cstdlib>

#include "server/src/main_linux/cli.hpp"

using namespace vantu::main_linux;

namespace {

std::expected<Cli, vantu::cli::Exit> run(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/vantu");
  return Cli::try_parse(args);
}

template <class T>
T get(std::vector<std::string> args) {
  auto r = run(args);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  if (!r) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(r->commands));
  if (!std::holds_alternative<T>(r->commands)) return T{};
  return std::get<T>(r->commands);
}

// Exit status and (part of) the text for a line that does not parse into a command.
void expect_exit(std::vector<std::string> args, int status, std::string_view needle = {}) {
  auto r = run(args);
  std::string joined;
  for (auto& a : args) joined += a + " ";
  ASSERT_FALSE(r) << joined;
  EXPECT_EQ(r.error().status, status) << joined << "\n" << r.error().text;
  EXPECT_EQ(r.error().to_stderr, status != 0) << joined;
  if (!needle.empty()) {
    EXPECT_NE(r.error().text.find(needle), std::string::npos) << joined << "\n" << r.error().text;
  }
}

struct EnvGuard {
  const char* name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) ::setenv(n, v, 1);
    else ::unsetenv(n);
  }
  ~EnvGuard() {
    if (old) ::setenv(name, old->c_str(), 1);
    else ::unsetenv(name);
  }
};

}  // namespace

TEST(CliUsage, ExitStatusTable) {
  EnvGuard key("VANTU_AUTH_KEY", nullptr);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* needle;
  };
  const Case cases[] = {
      {{}, 2, "Commands:"},
      {{"admin"}, 2, "Usage: vantu admin"},
      {{"admin", "drives"}, 2, "failed"},
      {{"net"}, 2, "verify"},
      {{"drive"}, 2, "fsck"},
      {{"drive", "bench"}, 2, "scalability"},
      {{"-V"}, 0, "vantu 0.1.0"},
      {{"--version"}, 0, "vantu "},
      {{"start", "--version"}, 2, "unexpected argument '--version'"},
      {{"frobnicate"}, 2, "unrecognized subcommand 'frobnicate'"},
      {{"admin", "-s", "http://a"}, 2, "[subcommands: health, ready, status, metrics, drives, help]"},
      {{"admin", "drives", "reset", "3", "--servers", "x"}, 2, "unexpected argument '--servers'"},
      {{"admin", "drives", "reset", "4294967296"}, 2, "4294967296 is not in 0..=4294967295"},
      {{"admin", "drives", "reset", "-1"}, 2, "invalid value '-1'"},
      {{"admin", "drives", "reset"}, 2, "<DEVICE_ID>"},
      {{"admin", "health", "--json"}, 2, "--json"},
      {{"admin", "drives", "failed", "-v"}, 2, "'-v'"},
      {{"setup"}, 2, "--drives <DRIVES>..."},
      {{"setup", "--drives"}, 2, "a value is required for '--drives <DRIVES>...'"},
      {{"setup", "--drives="}, 2, "--drives"},
      {{"setup", "--drives", "a", "--force=yes"}, 2, "unexpected value 'yes' for '--force'"},
      {{"setup", "--drives", "a", "--config", "x"}, 2, "unexpected argument '--config'"},
      {{"setup", "--drives", "a", "--shard-size", "-1"}, 2, "--shard-size"},
      {{"setup", "--drives", "a", "--shard-size", "1k"}, 2, "invalid digit"},
      {{"start", "--config="}, 2, "--config"},
      {{"start", "--drives", "a"}, 2, "unexpected argument '--drives'"},
      {{"start", "--log-write-timing", "-5"}, 2, "'-5'"},
      {{"start", "--log-level", "a", "--log-level", "b"}, 2, "the argument '--log-level <LOG_LEVEL>' cannot be used multiple times"},
      {{"doc", "--x"}, 2, "unexpected argument '--x'"},
      {{"drive", "reset", "/dev/x", "--peer", "/dev/y"}, 2, "--position <POSITION>"},
      {{"drive", "reset", "/dev/x", "--position", "2"}, 2, "--peer <PEER>"},
      {{"drive", "reset", "/dev/x", "--position", "4294967296", "--peer", "y"}, 2, "not in 0..=4294967295"},
      {{"drive", "reset", "/dev/x", "--position", "-1", "--peer", "y"}, 2, "--position"},
      {{"drive", "reset", ""}, 2, "<PATH>"},
      {{"drive", "reset", "/x", "--json"}, 2, "--json"},
      {{"drive", "verify", "/x", "--repair"}, 2, "--repair"},
      {{"drive", "health", "-q", "/x"}, 2, "'-q'"},
      {{"drive", "bench", "nope"}, 2, "unrecognized subcommand 'nope'"},
      {{"drive", "bench", "throughput", "--data-sizes", "1,,2"}, 2, "cannot parse integer from empty string"},
      {{"drive", "bench", "throughput", "--data-sizes", "1,"}, 2, "--data-sizes"},
      {{"drive", "bench", "throughput", "--data-sizes", "4096", "8192"}, 2, "unexpected argument '8192'"},
      {{"drive", "bench", "throughput", "--block-size", "1M"}, 2, "--block-size"},
      {{"drive", "bench", "throughput", "--iterations", "18446744073709551616"}, 2, "number too large"},
      {{"drive", "bench", "throughput", "--dir", "a", "--dir", "b"}, 2, "cannot be used multiple times"},
      {{"drive", "bench", "latency", "--threads", "1"}, 2, "--threads"},
      {{"drive", "bench", "full", "--devices", "a"}, 2, "--devices"},
      {{"drive", "bench", "scalability", "--data-sizes", "1"}, 2, "--data-sizes"},
      {{"net", "verify", "--auth-key", "k"}, 2, "--server <SERVER>"},
      {{"net", "verify", "--server", "a:1"}, 2, "--auth-key <AUTH_KEY>"},
      {{"net", "show", "--port", "256"}, 2, "256 is not in 0..=255"},
      {{"net", "show", "--pkey-index", "65536"}, 2, "not in 0..=65535"},
      {{"net", "show", "--mtu", "4294967296"}, 2, "not in 0..=4294967295"},
      {{"net", "show", "--gid-index", "auto"}, 2, "invalid digit"},
      {{"net", "show", "--gid_index", "1"}, 2, "unexpected argument '--gid_index'"},
      {{"net", "show", "--port"}, 2, "a value is required"},
      {{"net", "topo", "--device", "x"}, 2, "--device"},
      {{"bench"}, 2, "--auth-key <AUTH_KEY>"},
      {{"bench", "--vllm", "--kv-model", "list"}, 2, "--auth-key <AUTH_KEY>"},
      {{"start", "-h"}, 0, "Print help"},
      {{"help", "admin", "drives", "reset"}, 0, "Requires exactly one target server"},
  };
  for (const auto& c : cases) expect_exit(c.args, c.status, c.needle);
}

// A required option that an environment variable could give: the error names the variable on a
// line of its own, after the option.
TEST(CliUsage, MissingKeyNamesItsEnvironmentVariable) {
  EnvGuard key("VANTU_AUTH_KEY", nullptr);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"bench"},
       "error: the following required arguments were not provided:\n  --auth-key <AUTH_KEY>\n--auth-key can also be "
       "given as the environment variable VANTU_AUTH_KEY, which is not set\n\nUsage: vantu bench [OPTIONS]\n\nFor "
       "more information, try '--help'.\n"},
      {{"net", "verify"},
       "error: the following required arguments were not provided:\n  --server <SERVER>\n  --auth-key <AUTH_KEY>\n"
       "--auth-key can also be given as the environment variable VANTU_AUTH_KEY, which is not set\n\n"},
      {{"net", "verify", "--auth-key", "k"},
       "error: the following required arguments were not provided:\n  --server <SERVER>\n\nUsage: "},
  };
  for (const auto& [args, text] : cases) {
    auto r = run(args);
    ASSERT_FALSE(r) << args[0];
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(r.error().text.starts_with(text)) << r.error().text;
  }
}

TEST(CliUsage, BenchExclusionsAreSymmetric) {
  EnvGuard key("VANTU_AUTH_KEY", "k");
  const std::pair<const char*, const char*> pairs[] = {
      {"--gpu-devices=0", "--tcp"}, {"--rc", "--tcp"},         {"--engine-batch", "--batch"},
      {"--engine-read", "--batch"}, {"--engine-read", "--engine-batch"}, {"--nixl", "--batch"},
      {"--nixl", "--engine-batch"}, {"--nixl", "--engine-read"}, {"--engine-op", "--batch"},
      {"--engine-op", "--engine-batch"}, {"--engine-op", "--engine-read"}, {"--engine-op", "--nixl"},
  };
  for (const auto& [a, b] : pairs) {
    expect_exit({"bench", a, b}, 2, "cannot be used with");
    expect_exit({"bench", b, a}, 2, "cannot be used with");
  }
  // Modes that only the body arbitrates pass the parser.
  auto ok = get<BenchArgs>({"bench", "--vllm", "gpu", "--engine-batch"});
  EXPECT_TRUE(ok.engine_batch);
  EXPECT_EQ(ok.vllm, Medium::Gpu);
}

TEST(CliRecords, SetupAndStart) {
  for (auto args : {std::vector<std::string>{"setup", "--drives", "/a", "/b"},
                    std::vector<std::string>{"setup", "--drives", "/a", "--drives", "/b"},
                    std::vector<std::string>{"setup", "--drives=/a", "--drives", "/b"}}) {
    auto s = get<SetupArgs>(args);
    ASSERT_EQ(s.drives.size(), 2u);
    EXPECT_EQ(s.drives[0], "/a");
    EXPECT_EQ(s.drives[1], "/b");
    EXPECT_EQ(s.shard_size, 64u);
    EXPECT_EQ(s.rdma, "mlx5_0");
    EXPECT_FALSE(s.force || s.idempotent || s.encrypt);
  }
  auto s = get<SetupArgs>({"setup", "--force", "--idempotent", "--drives", "/a", "--shard-size", "+128", "--rdma="});
  EXPECT_TRUE(s.force && s.idempotent);
  EXPECT_EQ(s.shard_size, 128u);
  EXPECT_EQ(s.rdma, "");

  auto st = get<StartArgs>({"start"});
  EXPECT_EQ(st.config, "/etc/vantu/config.yaml");
  EXPECT_FALSE(st.log_level);
  EXPECT_EQ(st.log_file, "vantu.log");
  EXPECT_FALSE(st.log_write_timing);
  EXPECT_EQ(st.metrics_history_path, "vantu-metrics-history.bin");

  struct Timing {
    std::vector<std::string> args;
    std::optional<std::uint64_t> want;
    std::string log_file;
  };
  const Timing timings[] = {
      {{"start", "--log-write-timing"}, 3600, "vantu.log"},
      {{"start", "--log-write-timing", "60"}, 60, "vantu.log"},
      {{"start", "--log-write-timing=0"}, 0, "vantu.log"},
      {{"start", "--log-write-timing", "--log-file", "none"}, 3600, "none"},
      {{"start", "--log-file", "", "--log-write-timing", "18446744073709551615"}, UINT64_MAX, ""},
  };
  for (const auto& t : timings) {
    auto a = get<StartArgs>(t.args);
    EXPECT_EQ(a.log_write_timing, t.want);
    EXPECT_EQ(a.log_file, t.log_file);
  }
  auto d = run({"doc"});
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<DocArgs>(d->commands));
}

TEST(CliRecords, AdminAndNet) {
  auto a = get<AdminCommand>({"admin", "-s", "http://a:1,http://b:2", "status", "-v", "--json"});
  EXPECT_EQ(a.servers, "http://a:1,http://b:2");
  auto st = std::get<admin::Status>(a.command);
  EXPECT_TRUE(st.json && st.verbose);
  EXPECT_FALSE(get<AdminCommand>({"admin", "health"}).servers);
  auto r = get<AdminCommand>({"admin", "drives", "reset", "7", "--secure"});
  auto reset = std::get<admin::DrivesReset>(std::get<admin::Drives>(r.command).command);
  EXPECT_EQ(reset.device_id, 7u);
  EXPECT_TRUE(reset.secure);
  EXPECT_EQ(std::get<admin::DrivesReset>(std::get<admin::Drives>(get<AdminCommand>({"admin", "drives", "reset", "+0"}).command).command).device_id, 0u);

  {
    EnvGuard key("VANTU_AUTH_KEY", "from-env");
    auto v = std::get<net::Verify>(get<NetCommand>({"net", "verify", "--mtu", "1000", "--server", "10.0.0.5:9900", "--port", "255"}));
    EXPECT_EQ(v.server, "10.0.0.5:9900");
    EXPECT_EQ(v.auth_key, "from-env");
    EXPECT_EQ(v.roce.mtu, 1000u);
    EXPECT_EQ(v.roce.port, 255);
    auto w = std::get<net::Verify>(get<NetCommand>({"net", "verify", "--server", "s", "--auth-key", "given"}));
    EXPECT_EQ(w.auth_key, "given");
  }
  auto show = std::get<net::Show>(get<NetCommand>({"net", "show"}));
  EXPECT_EQ(show.roce.device, "mlx5_0");
  EXPECT_EQ(show.roce.port, 1);
  EXPECT_EQ(show.roce.gid_index, 0);
  EXPECT_EQ(show.roce.traffic_class, 0);
  EXPECT_EQ(show.roce.service_level, 0);
  EXPECT_EQ(show.roce.pkey_index, 0);
  EXPECT_EQ(show.roce.mtu, 4096u);
  auto edge = std::get<net::Show>(get<NetCommand>({"net", "show", "--gid-index", "255", "--traffic-class", "255",
                                                   "--service-level", "255", "--pkey-index", "65535", "--mtu", "0"}));
  EXPECT_EQ(edge.roce.pkey_index, 65535);
  EXPECT_EQ(edge.roce.mtu, 0u);
  auto probe = std::get<net::Probe>(get<NetCommand>({"net", "probe"}));
  EXPECT_EQ(probe.device, "mlx5_0");
  EXPECT_FALSE(probe.netdev);
  auto topo = std::get<net::Topo>(get<NetCommand>({"net", "topo", "-d", "mlx5_0,mlx5_1"}));
  EXPECT_EQ(topo.devices, "mlx5_0,mlx5_1");
  EXPECT_FALSE(topo.gpu_devices);
}

TEST(CliRecords, Drive) {
  auto r = std::get<drive::Reset>(get<DriveCommand>({"drive", "reset", "/dev/nvme0n1", "--peer", "/dev/nvme1n1", "--position", "4294967295"}));
  EXPECT_EQ(r.path, "/dev/nvme0n1");
  EXPECT_EQ(r.peer, std::filesystem::path("/dev/nvme1n1"));
  EXPECT_EQ(r.position, 4294967295u);
  auto plain = std::get<drive::Reset>(get<DriveCommand>({"drive", "reset", "/d"}));
  EXPECT_FALSE(plain.peer || plain.position || plain.secure);
  auto v = std::get<drive::Verify>(get<DriveCommand>({"drive", "verify", "-q", "/dev/nvme0n1"}));
  EXPECT_TRUE(v.quick);
  EXPECT_FALSE(v.json);
  auto f = std::get<drive::Fsck>(get<DriveCommand>({"drive", "fsck", "/d", "--json"}));
  EXPECT_FALSE(f.repair);
  EXPECT_TRUE(f.json);
  EXPECT_TRUE(std::get<drive::Fsck>(get<DriveCommand>({"drive", "fsck", "--repair", "/d"})).repair);
  EXPECT_TRUE(std::get<drive::Health>(get<DriveCommand>({"drive", "health", "/d", "--json"})).json);
}

TEST(CliRecords, DriveBenchDefaultsAndLists) {
  using namespace drivebench;
  auto bench = [](std::vector<std::string> extra) {
    std::vector<std::string> a{"drive", "bench"};
    a.insert(a.end(), extra.begin(), extra.end());
    return std::get<drive::Bench>(get<DriveCommand>(a)).command;
  };
  auto tp = std::get<throughput::Args>(bench({"throughput"}));
  EXPECT_FALSE(tp.devices);
  EXPECT_EQ(tp.dir, "/tmp/bench");
  EXPECT_EQ(tp.num_drives, 4u);
  EXPECT_EQ(tp.block_size, 1048576u);
  EXPECT_EQ(tp.data_sizes, (std::vector<std::uint64_t>{4096, 65536, 1048576}));
  EXPECT_EQ(tp.iterations, 1000u);
  EXPECT_EQ(tp.threads, 4u);
  EXPECT_FALSE(tp.output);

  EXPECT_EQ(std::get<throughput::Args>(bench({"throughput", "--data-sizes", "8192"})).data_sizes, (std::vector<std::uint64_t>{8192}));
  EXPECT_EQ(std::get<throughput::Args>(bench({"throughput", "--data-sizes", "4096,8192", "--data-sizes=16384"})).data_sizes,
            (std::vector<std::uint64_t>{4096, 8192, 16384}));
  auto devs = std::vector<std::string>{"/dev/nvme0n1", "/dev/nvme1n1"};
  EXPECT_EQ(std::get<throughput::Args>(bench({"throughput", "--devices", "/dev/nvme0n1,/dev/nvme1n1"})).devices, devs);
  EXPECT_EQ(std::get<throughput::Args>(bench({"throughput", "--devices", "/dev/nvme0n1", "--devices", "/dev/nvme1n1"})).devices, devs);
  EXPECT_EQ(std::get<throughput::Args>(bench({"throughput", "--devices="})).devices, std::vector<std::string>{""});
  auto t2 = std::get<throughput::Args>(bench({"throughput", "--block-size", "+4096", "--iterations", "0", "--output", "o.json"}));
  EXPECT_EQ(t2.block_size, 4096u);
  EXPECT_EQ(t2.iterations, 0u);
  EXPECT_EQ(t2.output, "o.json");

  auto lat = std::get<latency::Args>(bench({"latency"}));
  EXPECT_EQ(lat.num_drives, 4u);
  EXPECT_EQ(lat.data_size, 65536u);
  EXPECT_EQ(lat.iterations, 5000u);
  auto sc = std::get<scalability::Args>(bench({"scalability"}));
  EXPECT_EQ(sc.drive_counts, (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(sc.thread_counts, (std::vector<std::uint64_t>{1, 2, 4, 8}));
  EXPECT_EQ(sc.key_counts, (std::vector<std::uint64_t>{1000, 10000, 100000}));
  EXPECT_EQ(sc.iterations, 500u);
  EXPECT_EQ(sc.data_size, 65536u);
  auto rec = std::get<recovery::Args>(bench({"recovery"}));
  EXPECT_EQ(rec.num_drives, 2u);
  EXPECT_EQ(rec.data_size, 4096u);
  EXPECT_EQ(rec.key_counts, (std::vector<std::uint64_t>{1000, 10000, 100000}));
  auto full = std::get<Full>(bench({"full"}));
  EXPECT_EQ(full.dir, "/tmp/bench");
  EXPECT_EQ(full.output, "./benchmark-results");
}

TEST(CliRecords, BenchDefaultsTable) {
  EnvGuard key("VANTU_AUTH_KEY", "secret");
  auto b = get<BenchArgs>({"bench"});
  struct Row {
    const char* field;
    std::string got;
    std::string want;
  };
  auto s = [](auto v) { return std::to_string(v); };
  const Row rows[] = {
      {"servers", b.servers, "127.0.0.1:9900"}, {"devices", b.devices, "mlx5_0"},
      {"port", s(b.port), "1"},                 {"gid_index", s(b.gid_index), "0"},
      {"pkey_index", s(b.pkey_index), "0"},     {"traffic_class", s(b.traffic_class), "0"},
      {"service_level", s(b.service_level), "0"}, {"mtu", s(b.mtu), "4096"},
      {"block_size", s(b.block_size), "1048576"}, {"iterations", s(b.iterations), "100"},
      {"warmup", s(b.warmup), "10"},            {"threads", s(b.threads), "1"},
      {"inflight", s(b.inflight), "1"},         {"batch_size", s(b.batch_size), "64"},
      {"engine_staging_mb", s(b.engine_staging_mb), "256"}, {"engine_slot_mb", s(b.engine_slot_mb), "16"},
      {"connections", s(b.connections), "8"},   {"tp", s(b.tp), "1"},
      {"gpu_block_size", s(b.gpu_block_size), "16"}, {"context_lengths", b.context_lengths, "8192,32768,65536"},
      {"concurrency", b.concurrency, "1,8,32"}, {"saturation_pct", s(b.saturation_pct), "98.000000"},
      {"reregister_every", s(b.reregister_every), "0"}, {"auth_key", b.auth_key, "secret"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.field;
  for (bool f : {b.tcp, b.rc, b.read_only, b.write_only, b.timing, b.drop, b.affinity, b.batch, b.engine_batch,
                 b.engine_read, b.nixl, b.engine_op, b.engine_per_slot, b.no_verify})
    EXPECT_FALSE(f);
  EXPECT_FALSE(b.gpu_devices || b.bind || b.vllm || b.kv_model || b.kv_geometry || b.client_id);
}

TEST(CliRecords, BenchValues) {
  EnvGuard key("VANTU_AUTH_KEY", "env");
  EXPECT_EQ(get<BenchArgs>({"bench", "--auth-key", "opt"}).auth_key, "opt");
  EXPECT_EQ(get<BenchArgs>({"bench", "--vllm"}).vllm, Medium::Host);
  EXPECT_EQ(get<BenchArgs>({"bench", "--vllm", "gpu"}).vllm, Medium::Gpu);
  EXPECT_EQ(get<BenchArgs>({"bench", "--vllm=host"}).vllm, Medium::Host);
  auto vt = get<BenchArgs>({"bench", "--vllm", "--tcp"});
  EXPECT_EQ(vt.vllm, Medium::Host);
  EXPECT_TRUE(vt.tcp);
  expect_exit({"bench", "--vllm", "GPU"}, 2, "[possible values: gpu, host]");
  expect_exit({"bench", "--vllm=cpu"}, 2, "invalid value 'cpu'");
  EXPECT_EQ(get<BenchArgs>({"bench", "--gpu-devices", "0,4"}).gpu_devices, "0,4");
  auto multi = get<BenchArgs>({"bench", "-s", "10.0.1.1:9900,10.0.2.1:9900", "-d", "mlx5_0,mlx5_1", "-t", "0", "-p", "255"});
  EXPECT_EQ(multi.servers, "10.0.1.1:9900,10.0.2.1:9900");
  EXPECT_EQ(multi.devices, "mlx5_0,mlx5_1");
  EXPECT_EQ(multi.threads, 0u);
  EXPECT_EQ(multi.port, 255);
  EXPECT_EQ(get<BenchArgs>({"bench", "--pkey-index", "65535"}).pkey_index, 65535);
  EXPECT_EQ(get<BenchArgs>({"bench", "--saturation-pct", "99.5"}).saturation_pct, 99.5);
  EXPECT_EQ(get<BenchArgs>({"bench", "--saturation-pct", "9.5e1"}).saturation_pct, 95.0);
  EXPECT_EQ(get<BenchArgs>({"bench", "--client-id", "7"}).client_id, 7u);
  for (auto bad : {std::vector<std::string>{"bench", "--port", "256"}, {"bench", "--pkey-index", "65536"},
                   {"bench", "--client-id", "4294967296"}, {"bench", "--threads", "-1"}, {"bench", "--saturation-pct", "high"},
                   {"bench", "--saturation-pct", " 5"}, {"bench", "--saturation-pct", "0x10"}})
    expect_exit(bad, 2);
}

TEST(CliHelp, ShortAndLongFormsAndEnvValueHidden) {
  EnvGuard key("VANTU_AUTH_KEY", "0123456789abcdef-very-secret");
  auto help = [](std::vector<std::string> args) {
    auto r = run(args);
    EXPECT_FALSE(r);
    if (r) return std::string();
    EXPECT_EQ(r.error().status, 0);
    EXPECT_FALSE(r.error().to_stderr);
    return r.error().text;
  };
  for (auto args : {std::vector<std::string>{"net", "verify", "--help"}, {"net", "verify", "-h"}, {"bench", "--help"}, {"bench", "-h"}}) {
    std::string h = help(args);
    EXPECT_NE(h.find("VANTU_AUTH_KEY"), std::string::npos);
    EXPECT_EQ(h.find("very-secret"), std::string::npos);
  }
  std::string reset_long = help({"admin", "drives", "reset", "--help"});
  std::string reset_short = help({"admin", "drives", "reset", "-h"});
  EXPECT_NE(reset_long.find("Requires exactly one target server."), std::string::npos);
  EXPECT_EQ(reset_short.find("Requires exactly one target server."), std::string::npos);
  EXPECT_NE(reset_short.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_NE(reset_long.find("Print help (see a summary with '-h')"), std::string::npos);
  EXPECT_NE(help({"drive", "reset", "--help"}).find("For an online reset against a running server"), std::string::npos);

  std::string bench_long = help({"bench", "--help"});
  std::string bench_short = help({"bench", "-h"});
  EXPECT_NE(bench_long.find("- gpu:  Register HBM"), std::string::npos);
  EXPECT_EQ(bench_short.find("Register HBM"), std::string::npos);
  EXPECT_NE(bench_short.find("[possible values: gpu, host]"), std::string::npos);
  EXPECT_NE(bench_short.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_NE(bench_short.find("--saturation-pct <SATURATION_PCT>"), std::string::npos);
  EXPECT_NE(bench_short.find("[default: 98]"), std::string::npos);
  // Options are listed in declaration order, the help flag last.
  std::size_t prev = 0;
  for (const char* o : {"--servers", "--devices", "--gpu-devices", "--tcp", "--rc", "--bind", "--port", "--vllm",
                        "--client-id", "--auth-key", "--help"}) {
    std::size_t at = bench_short.find(o, prev);
    ASSERT_NE(at, std::string::npos) << o;
    prev = at;
  }

  std::string start = help({"start", "--help"});
  EXPECT_EQ(start, help({"start", "-h"}));  // no long texts: both forms are the same
  EXPECT_NE(start.find("--log-write-timing [<LOG_WRITE_TIMING>]"), std::string::npos);
  EXPECT_NE(start.find("[default: /etc/vantu/config.yaml]"), std::string::npos);
  EXPECT_NE(help({"setup", "-h"}).find("--drives <DRIVES>..."), std::string::npos);
  std::string drive = help({"drive", "--help"});
  prev = 0;
  for (const char* c : {"reset", "verify", "fsck", "health", "bench", "help"}) {
    std::size_t at = drive.find(std::string("\n  ") + c + " ", prev);
    ASSERT_NE(at, std::string::npos) << c;
    prev = at;
  }
  std::string full = help({"drive", "bench", "full", "--help"});
  EXPECT_NE(full.find("--dir <DIR>"), std::string::npos);
  EXPECT_EQ(full.find("Directory for test files"), std::string::npos);
  EXPECT_NE(help({"drive", "bench", "latency", "-h"}).find("Directory for test files (if --devices not specified)"), std::string::npos);
}

TEST(CliRouter, RegisterOnlyFirst) {
  expect_exit({"router", "register", "--help"}, 0, "Keep a vLLM server registered");
  auto r = run({"router"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(std::holds_alternative<RouterCommandArgs>(r->commands));
}
