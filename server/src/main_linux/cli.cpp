#include "server/src/main_linux/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

#include "server/src/main_linux/commands.hpp"
#include "common/src/text.hpp"

#ifndef VANTU_VERSION
#define VANTU_VERSION "0.0.0"
#endif

namespace vantu::main_linux {

using cli::Command;
using cli::Kind;
using cli::Matches;

namespace {

constexpr std::uint64_t kU8 = 0xFF, kU16 = 0xFFFF, kU32 = 0xFFFFFFFFull, kU64 = UINT64_MAX;

const char* kPathHelp = "Path to the drive (e.g. /dev/nvme0n1)";
const char* kSecureHelp =
    "Zero-fill the data region after BLKDISCARD (slower but guarantees residual data is overwritten regardless of the "
    "drive's discard semantics). Default: just BLKDISCARD";

cli::Arg& count(Command& c, const char* id, const char* def) { return c.opt(id).def(def).check(cli::unsigned_max(kU64)); }
cli::Arg& text(Command& c, const char* id) { return c.opt(id).check(cli::text_value()); }

void define_setup(Command& c) {
  c.group("Setup");
  c.opt("drives").kind_of(Kind::Multi).required().check(cli::nonempty_path()).help("NVMe drives to use");
  count(c, "shard_size", "64").help("Minimum shard size in KB");
  text(c, "rdma").def("mlx5_0").help("RDMA device name");
  c.flag("force").help("Force overwrite existing data");
  c.flag("idempotent").help(
      "Exit successfully without overwriting if every drive is already initialised. Intended for orchestrators (Helm / "
      "systemd) that re-run setup on every restart. Mixed state (some drives fresh, some initialised) still fails");
  c.flag("encrypt").help(
      "Initialize the drives with encryption at rest under the master key in VANTU_MASTER_KEY, or a freshly generated "
      "one when that is unset, written to the generated config. A set's encryption is fixed at initialization");
}

void define_start(Command& c) {
  c.group("Start");
  c.opt("config").def("/etc/vantu/config.yaml").check(cli::nonempty_path()).help("Config file path");
  text(c, "log_level").help("Override log level");
  text(c, "log_file").def("vantu.log").help("Log file path (use \"none\" to disable file logging)");
  c.opt("log_write_timing")
      .optional_value("3600")
      .check(cli::unsigned_max(kU64))
      .help(
          "Log per-request write timing, rate-limited to the given interval in seconds. Omit the flag to disable; pass "
          "`--log-write-timing` alone for the default 3600s interval");
  text(c, "metrics_history_path")
      .def("vantu-metrics-history.bin")
      .help(
          "Metrics history file path, for the 1m/1h/24h monitoring console (use \"none\" to disable persistence — "
          "history still accumulates in memory for the life of the process)");
}

void define_roce(Command& c) {
  c.group("RoceArgs");
  text(c, "device").def("mlx5_0").help("RDMA device (e.g. mlx5_0, bnxt_re0)");
  c.opt("port").def("1").check(cli::unsigned_max(kU8));
  c.opt("gid_index").def("0").check(cli::unsigned_max(kU8));
  c.opt("traffic_class").def("0").check(cli::unsigned_max(kU8));
  c.opt("service_level").def("0").check(cli::unsigned_max(kU8));
  c.opt("pkey_index").def("0").check(cli::unsigned_max(kU16)).help("InfiniBand P_Key table index; 0 is the default partition");
  c.opt("mtu").def("4096").check(cli::unsigned_max(kU32));
}

void define_admin(Command& c) {
  c.group("Admin");
  text(c, "servers").short_flag('s').help("Comma-separated admin server URLs. Falls back to $VANTU_SERVERS, then http://127.0.0.1:9901");
  c.sub("health").about("Liveness probe — GET /v1/health");
  c.sub("ready").about("Readiness probe — GET /v1/ready");
  Command& status = c.sub("status").about("Detailed status — GET /v1/status").group("Status");
  status.flag("json").help("Output raw JSON instead of a formatted summary");
  status.flag("verbose").short_flag('v').help("Show per-device breakdown and full layout");
  c.sub("metrics").about("Prometheus metrics — GET /v1/metrics");
  Command& drives = c.sub("drives").about("Drive management subcommands").require_subcommand();
  Command& failed = drives.sub("failed").about("List failed drives — GET /v1/drives/failed").group("Failed");
  failed.flag("json").help("Output raw JSON instead of a formatted table");
  Command& reset = drives.sub("reset")
                       .about("Reset a failed drive — POST /v1/drives/{id}/reset")
                       .long_about(
                           "Reset a failed drive — POST /v1/drives/{id}/reset\n\nRequires exactly one target server. If "
                           "multiple servers are configured, pass `--servers <one>` to select the target.")
                       .group("Reset");
  reset.positional("device_id").required().check(cli::unsigned_max(kU32)).help("Device ID to reset");
  reset.flag("secure").help(kSecureHelp);
}

void define_drive_bench(Command& c) {
  auto devices = [](Command& s) {
    text(s, "devices").kind_of(Kind::Delimited).help("NVMe device paths (e.g., /dev/nvme0n1,/dev/nvme1n1)");
  };
  auto dir = [](Command& s) { return std::ref(text(s, "dir").def("/tmp/bench").help("Directory for test files (if --devices not specified)")); };
  auto num_drives = [](Command& s, const char* d) { count(s, "num_drives", d).help("Number of test file drives (if --devices not specified)"); };
  auto list = [](Command& s, const char* id, std::vector<std::string> defs) {
    return std::ref(s.opt(id).kind_of(Kind::Delimited).defs(std::move(defs)).check(cli::unsigned_max(kU64)));
  };
  auto output = [](Command& s) { text(s, "output"); };

  Command& tp = c.sub("throughput").about("Run throughput benchmarks").group("Args");
  devices(tp);
  dir(tp);
  num_drives(tp, "4");
  count(tp, "block_size", "1048576");
  list(tp, "data_sizes", {"4096", "65536", "1048576"});
  count(tp, "iterations", "1000");
  count(tp, "threads", "4");
  output(tp);

  Command& lat = c.sub("latency").about("Run latency benchmarks").group("Args");
  devices(lat);
  dir(lat);
  num_drives(lat, "4");
  count(lat, "block_size", "1048576");
  count(lat, "data_size", "65536");
  count(lat, "iterations", "5000");
  output(lat);

  Command& sc = c.sub("scalability").about("Run scalability benchmarks").group("Args");
  devices(sc);
  dir(sc);
  list(sc, "drive_counts", {"1", "2", "4"}).get().help("Drive counts to test (ignored if --devices specified)");
  list(sc, "thread_counts", {"1", "2", "4", "8"});
  list(sc, "key_counts", {"1000", "10000", "100000"});
  count(sc, "block_size", "1048576");
  count(sc, "data_size", "65536");
  count(sc, "iterations", "500");
  output(sc);

  Command& rec = c.sub("recovery").about("Run recovery benchmarks").group("Args");
  devices(rec);
  dir(rec);
  num_drives(rec, "2");
  count(rec, "block_size", "1048576");
  list(rec, "key_counts", {"1000", "10000", "100000"});
  count(rec, "data_size", "4096");
  output(rec);

  Command& full = c.sub("full").about("Run the full benchmark suite (file-based only)").group("Full");
  text(full, "dir").def("/tmp/bench");
  text(full, "output").def("./benchmark-results");
}

void define_drive(Command& c) {
  auto path = [](Command& s) { s.positional("path").required().check(cli::nonempty_path()).help(kPathHelp); };
  const char* quick = "Skip the full data-region CRC scan (metadata checks only)";
  const char* json = "Emit the report as JSON instead of a formatted summary";

  Command& reset = c.sub("reset").about("Wipe and re-initialize a drive in place").long_about(
      "Wipe and re-initialize a drive in place.\n\nReads the drive's existing superblock to recover its device_id and the "
      "JBOF's num_devices, then wipes the superblock + journal + btree regions and BLKDISCARDs the data region. The "
      "server must be stopped — this command opens the drive directly. For an online reset against a running server, "
      "use `vantu admin drives reset <id>` instead.");
  path(reset);
  reset.flag("secure").help(kSecureHelp);
  reset.opt("peer").check(cli::nonempty_path()).requires_arg("position").help(
      "For a replacement drive with no Vantu superblock: a drive from the same set to take the set ID, set size and "
      "block size from");
  reset.opt("position").check(cli::unsigned_max(kU32)).requires_arg("peer").help(
      "The replacement's position in the set: its index in `storage.drives`. Used with --peer");

  Command& verify = c.sub("verify").about("Read-only integrity check of a drive (the server must be stopped)").long_about(
      "Read-only integrity check of a drive (the server must be stopped).\n\nValidates the superblock and its mirror, "
      "every btree page CRC, the allocation bitmap against the index, and — unless --quick — every stored block's "
      "CRC32. Never writes. Reports findings and exits non-zero if any uncorrected error remains.");
  path(verify);
  verify.flag("quick").short_flag('q').help(quick);
  verify.flag("json").help(json);

  Command& fsck = c.sub("fsck").about("Check and (with --repair) repair a drive (the server must be stopped)").long_about(
      "Check and (with --repair) repair a drive (the server must be stopped).\n\nRuns the same checks as `verify`. "
      "Without --repair it is a dry run that reports what it would fix. With --repair it rebuilds the btree from the "
      "surviving entries, reconciles the bitmap, resets the journal and marks the drive clean. vantu has no cross-drive "
      "redundancy, so corrupt or dangling blocks cannot be reconstructed — they are dropped, becoming clean cache misses "
      "the inference layer recomputes.");
  path(fsck);
  fsck.flag("repair").help("Apply repairs in place. Without this flag the command only reports");
  fsck.flag("quick").short_flag('q').help(quick);
  fsck.flag("json").help(json);

  Command& health = c.sub("health").about("Offline health snapshot of a drive (the server must be stopped)").long_about(
      "Offline health snapshot of a drive (the server must be stopped).\n\nReports the drive model, capacity, fill, "
      "clean-shutdown state and the on-superblock failure registry without scanning the full data region.");
  path(health);
  health.flag("json").help(json);

  Command& bench = c.sub("bench").about("Storage benchmark suite (throughput, latency, scalability, recovery)").require_subcommand();
  define_drive_bench(bench);
}

void define_bench(Command& c) {
  c.group("Args");
  text(c, "servers").short_flag('s').def("127.0.0.1:9900").help(
      "Server endpoints (comma-separated for multi-rail, e.g., 10.0.1.1:9900,10.0.2.1:9900)");
  text(c, "devices").short_flag('d').def("mlx5_0").help(
      "RDMA devices (comma-separated for multi-rail, e.g., mlx5_0,mlx5_1). Ignored when --tcp is set.");
  text(c, "gpu_devices").conflicts_with({"tcp"}).help(
      "Allocate transfer buffers in GPU memory with cudaMalloc or hipMalloc (comma-separated GPU device indices, one "
      "per rail; a shorter list wraps, e.g. --gpu-devices 0,4 with two rails). Exercises GPUDirect RDMA: the NIC DMAs "
      "straight to/from HBM. NVIDIA buffers register as dma-bufs, falling back to nvidia-peermem; AMD buffers register "
      "through amdgpu's peer-memory client where MLNX_OFED or DOCA provides one, and as dma-bufs otherwise. Requires a "
      "CUDA or ROCm runtime on the host.");
  c.flag("tcp").help(
      "Drive the inline-bulk TCP data path (TcpPut/TcpGet/TcpDelete) instead of RDMA. Multi-rail still works: one "
      "connection per rail, dispatched per-thread by index.");
  c.flag("rc").conflicts_with({"tcp"}).help(
      "Force the RC data path even on DC-capable mlx5 hardware, to exercise the RC batch path on a fabric where DC "
      "would win. RC is already the only path on non-mlx5 NICs.");
  text(c, "bind").short_flag('b').help("Local bind addresses (comma-separated for multi-rail, e.g., 10.0.1.100,10.0.2.100)");
  c.opt("port").short_flag('p').def("1").check(cli::unsigned_max(kU8));
  c.opt("gid_index").def("0").check(cli::unsigned_max(kU8)).help("GID index for RoCE");
  c.opt("pkey_index").def("0").check(cli::unsigned_max(kU16)).help("InfiniBand P_Key table index; 0 = the default partition");
  c.opt("traffic_class").def("0").check(cli::unsigned_max(kU8)).help("RoCEv2 traffic class (ToS byte); 0 = auto-detect from DCB");
  c.opt("service_level").def("0").check(cli::unsigned_max(kU8)).help("RoCEv2 service level (AH SL); 0 = take auto-detected priority");
  c.opt("mtu").def("4096").check(cli::unsigned_max(kU32)).help(
      "RDMA path MTU (256, 512, 1024, 2048, 4096); must not exceed the port's active MTU");
  count(c, "block_size", "1048576");
  count(c, "iterations", "100");
  count(c, "warmup", "10");
  c.flag("read_only");
  c.flag("write_only");
  c.flag("timing").help("Show timing breakdown for write operations");
  count(c, "threads", "1").short_flag('t').help("Number of threads");
  count(c, "inflight", "1").help("Number of in-flight operations per thread (pipelining)");
  c.flag("drop").help("Delete all blocks after benchmark");
  c.flag("affinity").help("Pin threads to NUMA node of their RDMA device");
  c.flag("batch").help("Use BatchRead/BatchWrite protocol (N ops per round-trip)");
  count(c, "batch_size", "64").help("Number of ops per batch when --batch is set");
  c.flag("engine_batch").conflicts_with({"batch"}).help(
      "Drive Engine::batch_put through the staging pool from N concurrent threads (sharing one Engine), reproducing the "
      "LMCache-plugin call shape in isolation. Mutually exclusive with --batch.");
  count(c, "engine_staging_mb", "256").help("Staging pool total size in MiB when --engine-batch is set.");
  count(c, "engine_slot_mb", "16").help("Staging pool slot size in MiB when --engine-batch is set.");
  count(c, "connections", "8").help(
      "TCP connections per server in the engine's connection pool (engine workloads only). A/B 1 vs N over --tcp to "
      "measure the per-server connection-pool effect.");
  c.flag("engine_read").conflicts_with({"batch", "engine_batch"}).help(
      "Drive Engine::batch_get_into through the engine path from N concurrent threads (sharing one Engine), reproducing "
      "the NIXL-plugin read call shape in isolation. Mutually exclusive with --batch and --engine-batch.");
  c.flag("nixl").conflicts_with({"batch", "engine_batch", "engine_read"}).help(
      "Drive Engine::batch_xfer_for_server (the NIXL plugin's exact write path: TCP-session control + direct RDMA read "
      "from a registered source buffer, no staging copy) from N concurrent threads sharing one Engine. This is the "
      "faithful in-binary reproduction of the plugin write workload to A/B against --batch (the per-thread RC SEND "
      "path). Mutually exclusive with --batch / --engine-batch / --engine-read.");
  c.flag("engine_op").conflicts_with({"batch", "engine_batch", "engine_read", "nixl"}).help(
      "Drive per-op Engine::put (write phase) and Engine::get (read phase) through the high-level client API from N "
      "threads sharing one Engine. This is the faithful simple-client / lmcache-per-block path: a GET does Lookup -> "
      "resolve_key -> read, so it survives a server restart (unlike the raw --tcp / direct-RDMA read paths). Respects "
      "--write-only / --read-only and uses the same stable key namespace as the default bench (share --client-id "
      "across phases). Mutually exclusive with the other engine/batch modes.");
  // Bare --vllm means host; the help says so (an older text named gpu as the default).
  c.opt("vllm")
      .value("MEDIUM")
      .optional_value("host")
      .values({{"gpu",
                "Register HBM; the NIC moves KV device-to-device. Needs the NIC and the rank's GPU on the same PCIe "
                "switch to reach line rate"},
               {"host", "Register host memory. Costs a PCIe crossing per block but is indifferent to GPU/NIC topology"}})
      .help(
          "Profile the vLLM KV offload path in inference terms: how long it takes to restore or store a prefix of N "
          "tokens, at a given request concurrency. MEDIUM selects where the plugin's staging slots live and matches "
          "vantu_scratch_medium: 'gpu' registers HBM so the NIC moves KV device-to-device, 'host' (the default when "
          "MEDIUM is omitted) registers pinned host memory, which costs a PCIe crossing but does not care whether the "
          "NIC shares a PCIe switch with the rank's GPU. Needs either --kv-model or --kv-geometry, plus --gpu-devices "
          "when MEDIUM is gpu.");
  text(c, "kv_model").help(
      "Where the KV geometry comes from: a HuggingFace config.json path (anything containing '/' or ending in .json), "
      "or a named profile such as llama-3.1-70b. Pass 'list' to print the profiles — they are conveniences, so prefer "
      "a config.json.");
  text(c, "kv_geometry").help(
      "KV geometry stated directly, overriding --kv-model. Either layers=80,kv_heads=8,head_dim=128,dtype=2 (dtype in "
      "bytes), or value_len=<bytes> to give one block's size for one rank straight from the plugin's startup log — "
      "which is the way to describe layouts the per-head formula does not cover, such as latent-KV / MLA models.");
  count(c, "tp", "1").help(
      "Tensor-parallel size of the deployment being modelled. This divides the KV geometry to get one rank's share; it "
      "does NOT say how many GPUs this bench uses (that is --gpu-devices). --tp 8 --gpu-devices 0 is valid and means "
      "'profile one rank of an 8-way sharded model'.");
  count(c, "gpu_block_size", "16").help("vLLM GPU block size in tokens.");
  text(c, "context_lengths").def("8192,32768,65536").help(
      "Prefix lengths in tokens to profile, comma-separated. Each is one request's worth of KV.");
  text(c, "concurrency").def("1,8,32").help("Concurrent in-flight requests to profile, comma-separated.");
  c.flag("engine_per_slot").help(
      "Diagnostic: give every --vllm concurrency slot its own Engine (its own RDMA context and connection pool) instead "
      "of sharing one. The plugins share a single Engine per process, while the direct bench path gives each thread a "
      "private context — this isolates which of the two accounts for the batch read gap.");
  c.flag("no_verify").help(
      "Skip the --vllm content check. That check fills each slot with a known pattern before the store pass, clears "
      "it, restores, and reads the slot back, so a transport that reports success while moving nothing is caught. It "
      "runs outside the timed regions and costs no measured throughput, which is why it is on by default; turn it off "
      "only to isolate its own overhead.");
  c.opt("saturation_pct").def("98").check(cli::real_number()).help(
      "Saturation threshold for the scratch recommendation: the smallest GPU footprint reaching this percentage of the "
      "best observed throughput wins.");
  count(c, "reregister_every", "0").help(
      "When --engine-read is set, drop the per-thread destination buffer and allocate a fresh one (with "
      "engine.track_register) every N batches, mirroring the NIXL plugin's per-transfer register/deregister cycle. 0 "
      "(default) keeps one buffer for the whole run.");
  c.opt("client_id")
      .check(cli::unsigned_max(kU32))
      .tip_when_refused("--client-id takes a number from 0 to 4294967295; give the same number to a write-only and a "
                        "read-only run to share their keys")
      .help(
          "Stable client id for cross-invocation key namespace (defaults to PID). Pass the same value to write-only "
          "and read-only runs to share keys. A number from 0 to 4294967295.");
  text(c, "auth_key").required().env_var("VANTU_AUTH_KEY").help(
      "HMAC-SHA256 shared key (64 hex chars, 32 bytes). Required — must match the server's network.auth_key.");
}

void define_net(Command& c) {
  Command& show = c.sub("show").about("Show the RoCE parameters vantu would negotiate on a device").group("Show");
  define_roce(show);
  Command& verify = c.sub("verify")
                        .about(
                            "Verify RDMA connectivity to a running vantu server: report the negotiated transport + RoCE "
                            "parameters, then prove the data plane")
                        .group("Verify");
  text(verify, "server").required().help("Server endpoint (ip:port)");
  define_roce(verify);
  text(verify, "auth_key").required().env_var("VANTU_AUTH_KEY").help("HMAC-SHA256 shared key (64 hex chars); must match the server");
  Command& topo = c.sub("topo")
                      .about("Report GPU-to-NIC PCIe affinity and the rail each GPU should use")
                      .long_about(
                          "Report GPU-to-NIC PCIe affinity and the rail each GPU should use.\n\nGPUDirect only reaches "
                          "line rate when the NIC shares a PCIe switch with the GPU (PIX); anything else climbs to the CPU "
                          "root complex. This is the `nvidia-smi topo -m` or `rocm-smi --showtopo` read that choosing "
                          "`vantu_scratch_medium` and `VANTU_RDMA_DEVICES` depends on, done from sysfs.")
                      .group("Topo");
  text(topo, "devices").short_flag('d').help(
      "RDMA devices to rank, comma-separated. Defaults to every device under /sys/class/infiniband");
  text(topo, "gpu_devices").help(
      "GPU device indices to report, comma-separated, numbered as CUDA or HIP number them. Defaults to every visible GPU");
  Command& probe = c.sub("probe")
                       .about(
                           "Snapshot a NIC's per-priority / pause / PFC counters (diff around load to confirm the RoCE "
                           "flow rode the lossless priority)")
                       .group("Probe");
  text(probe, "device").def("mlx5_0");
  text(probe, "netdev").help(
      "Probe this netdev directly, bypassing device->netdev auto-mapping. Use this on multi-port HCAs where the mapping "
      "is ambiguous");
}

// ---- extraction ----

struct Missing {
  std::string message;
};

class Take {
 public:
  explicit Take(const Matches& m) : m_(m) {}
  std::string text(const char* id) const {
    auto v = m_.one(id);
    if (!v) throw Missing{fmt::format("the following required argument was not provided: {}", id)};
    return *v;
  }
  std::optional<std::string> opt_text(const char* id) const { return m_.one(id); }
  bool flag(const char* id) const {
    auto v = m_.flag(id);
    if (!v) throw Missing{fmt::format("the following required argument was not provided: {}", id)};
    return *v;
  }
  std::uint64_t num(const char* id, std::uint64_t max = kU64) const { return convert(text(id), id, max); }
  std::optional<std::uint64_t> opt_num(const char* id, std::uint64_t max = kU64) const {
    auto v = m_.one(id);
    if (!v) return std::nullopt;
    return convert(*v, id, max);
  }
  std::vector<std::uint64_t> nums(const char* id) const {
    std::vector<std::uint64_t> out;
    for (const auto& v : m_.all(id)) out.push_back(convert(v, id, kU64));
    return out;
  }
  std::optional<std::vector<std::string>> opt_list(const char* id) const {
    if (!m_.contains(id)) return std::nullopt;
    return m_.all(id);
  }
  double real(const char* id) const {
    auto r = cli::parse_real(text(id));
    if (!r) throw Missing{fmt::format("invalid value for {}: {}", id, r.error())};
    return *r;
  }

 private:
  static std::uint64_t convert(const std::string& v, const char* id, std::uint64_t max) {
    auto r = cli::parse_unsigned(v, max);
    if (!r) throw Missing{fmt::format("invalid value '{}' for {}: {}", v, id, r.error())};
    return *r;
  }
  const Matches& m_;
};

const Matches& chosen(const Matches& m) {
  if (m.subcommand_name().empty() || m.subcommand_matches() == nullptr)
    throw Missing{"a subcommand is required but one was not provided"};
  return *m.subcommand_matches();
}

[[noreturn]] void unrecognized(const std::string& name) { throw Missing{fmt::format("the subcommand '{}' wasn't recognized", name)}; }

RoceArgs roce_from(const Take& t) {
  RoceArgs r;
  r.device = t.text("device");
  r.port = static_cast<std::uint8_t>(t.num("port", kU8));
  r.gid_index = static_cast<std::uint8_t>(t.num("gid_index", kU8));
  r.traffic_class = static_cast<std::uint8_t>(t.num("traffic_class", kU8));
  r.service_level = static_cast<std::uint8_t>(t.num("service_level", kU8));
  r.pkey_index = static_cast<std::uint16_t>(t.num("pkey_index", kU16));
  r.mtu = static_cast<std::uint32_t>(t.num("mtu", kU32));
  return r;
}

AdminCommand admin_from(const Matches& m) {
  AdminCommand a;
  a.servers = Take(m).opt_text("servers");
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  Take t(s);
  if (name == "health") a.command = admin::Health{};
  else if (name == "ready") a.command = admin::Ready{};
  else if (name == "status") a.command = admin::Status{t.flag("json"), t.flag("verbose")};
  else if (name == "metrics") a.command = admin::Metrics{};
  else if (name == "drives") {
    const Matches& d = chosen(s);
    Take td(d);
    if (s.subcommand_name() == "failed") a.command = admin::Drives{admin::DrivesFailed{td.flag("json")}};
    else if (s.subcommand_name() == "reset")
      a.command = admin::Drives{admin::DrivesReset{static_cast<std::uint32_t>(td.num("device_id", kU32)), td.flag("secure")}};
    else unrecognized(s.subcommand_name());
  } else unrecognized(name);
  return a;
}

NetCommand net_from(const Matches& m) {
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  Take t(s);
  if (name == "show") return net::Show{roce_from(t)};
  if (name == "verify") {
    net::Verify v;
    v.server = t.text("server");
    v.roce = roce_from(t);
    v.auth_key = t.text("auth_key");
    return v;
  }
  if (name == "topo") return net::Topo{t.opt_text("devices"), t.opt_text("gpu_devices")};
  if (name == "probe") return net::Probe{t.text("device"), t.opt_text("netdev")};
  unrecognized(name);
}

DriveBenchCommand drive_bench_from(const Matches& m) {
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  Take t(s);
  if (name == "throughput") {
    drivebench::throughput::Args a;
    a.devices = t.opt_list("devices");
    a.dir = t.text("dir");
    a.num_drives = t.num("num_drives");
    a.block_size = t.num("block_size");
    a.data_sizes = t.nums("data_sizes");
    a.iterations = t.num("iterations");
    a.threads = t.num("threads");
    a.output = t.opt_text("output");
    return a;
  }
  if (name == "latency") {
    drivebench::latency::Args a;
    a.devices = t.opt_list("devices");
    a.dir = t.text("dir");
    a.num_drives = t.num("num_drives");
    a.block_size = t.num("block_size");
    a.data_size = t.num("data_size");
    a.iterations = t.num("iterations");
    a.output = t.opt_text("output");
    return a;
  }
  if (name == "scalability") {
    drivebench::scalability::Args a;
    a.devices = t.opt_list("devices");
    a.dir = t.text("dir");
    a.drive_counts = t.nums("drive_counts");
    a.thread_counts = t.nums("thread_counts");
    a.key_counts = t.nums("key_counts");
    a.block_size = t.num("block_size");
    a.data_size = t.num("data_size");
    a.iterations = t.num("iterations");
    a.output = t.opt_text("output");
    return a;
  }
  if (name == "recovery") {
    drivebench::recovery::Args a;
    a.devices = t.opt_list("devices");
    a.dir = t.text("dir");
    a.num_drives = t.num("num_drives");
    a.block_size = t.num("block_size");
    a.key_counts = t.nums("key_counts");
    a.data_size = t.num("data_size");
    a.output = t.opt_text("output");
    return a;
  }
  if (name == "full") return drivebench::Full{t.text("dir"), t.text("output")};
  unrecognized(name);
}

DriveCommand drive_from(const Matches& m) {
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  Take t(s);
  if (name == "reset") {
    drive::Reset r;
    r.path = t.text("path");
    r.secure = t.flag("secure");
    if (auto p = t.opt_text("peer")) r.peer = *p;
    if (auto p = t.opt_num("position", kU32)) r.position = static_cast<std::uint32_t>(*p);
    return r;
  }
  if (name == "verify") return drive::Verify{t.text("path"), t.flag("quick"), t.flag("json")};
  if (name == "fsck") return drive::Fsck{t.text("path"), t.flag("repair"), t.flag("quick"), t.flag("json")};
  if (name == "health") return drive::Health{t.text("path"), t.flag("json")};
  if (name == "bench") return drive::Bench{drive_bench_from(s)};
  unrecognized(name);
}

BenchArgs bench_from(const Matches& m) {
  Take t(m);
  BenchArgs b;
  b.servers = t.text("servers");
  b.devices = t.text("devices");
  b.gpu_devices = t.opt_text("gpu_devices");
  b.tcp = t.flag("tcp");
  b.rc = t.flag("rc");
  b.bind = t.opt_text("bind");
  b.port = static_cast<std::uint8_t>(t.num("port", kU8));
  b.gid_index = static_cast<std::uint8_t>(t.num("gid_index", kU8));
  b.pkey_index = static_cast<std::uint16_t>(t.num("pkey_index", kU16));
  b.traffic_class = static_cast<std::uint8_t>(t.num("traffic_class", kU8));
  b.service_level = static_cast<std::uint8_t>(t.num("service_level", kU8));
  b.mtu = static_cast<std::uint32_t>(t.num("mtu", kU32));
  b.block_size = t.num("block_size");
  b.iterations = t.num("iterations");
  b.warmup = t.num("warmup");
  b.read_only = t.flag("read_only");
  b.write_only = t.flag("write_only");
  b.timing = t.flag("timing");
  b.threads = t.num("threads");
  b.inflight = t.num("inflight");
  b.drop = t.flag("drop");
  b.affinity = t.flag("affinity");
  b.batch = t.flag("batch");
  b.batch_size = t.num("batch_size");
  b.engine_batch = t.flag("engine_batch");
  b.engine_staging_mb = t.num("engine_staging_mb");
  b.engine_slot_mb = t.num("engine_slot_mb");
  b.connections = t.num("connections");
  b.engine_read = t.flag("engine_read");
  b.nixl = t.flag("nixl");
  b.engine_op = t.flag("engine_op");
  if (auto v = t.opt_text("vllm")) {
    if (*v == "gpu") b.vllm = Medium::Gpu;
    else if (*v == "host") b.vllm = Medium::Host;
    else throw Missing{fmt::format("invalid value '{}' for vllm", *v)};
  }
  b.kv_model = t.opt_text("kv_model");
  b.kv_geometry = t.opt_text("kv_geometry");
  b.tp = t.num("tp");
  b.gpu_block_size = t.num("gpu_block_size");
  b.context_lengths = t.text("context_lengths");
  b.concurrency = t.text("concurrency");
  b.engine_per_slot = t.flag("engine_per_slot");
  b.no_verify = t.flag("no_verify");
  b.saturation_pct = t.real("saturation_pct");
  b.reregister_every = t.num("reregister_every");
  if (auto v = t.opt_num("client_id", kU32)) b.client_id = static_cast<std::uint32_t>(*v);
  b.auth_key = t.opt_text("auth_key").value_or("");
  return b;
}

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "vantu";
  std::string p = argv.front();
  auto slash = p.find_last_of('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  if (p.empty() || !vantu::text::valid_utf8(p)) return "vantu";
  return p;
}

}  // namespace

cli::Command Cli::command() {
  Command root("vantu");
  root.version = VANTU_VERSION;
  root.about("High-performance inference context memory store for NVIDIA inference stack").require_subcommand().group("Cli");
  Command& setup = root.sub("setup");
  define_setup(setup);
  setup.about("Initialize drives and generate config (outputs YAML to stdout)");
  Command& start = root.sub("start");
  define_start(start);
  start.about("Start the server");
  root.sub("doc").about(
      "Serve the bundled Vantu documentation over HTTP. Binds to an ephemeral loopback port; the resolved URL is logged "
      "on startup");
  Command& admin = root.sub("admin");
  define_admin(admin);
  admin.about("Query the admin HTTP endpoint of one or more running vantu servers").require_subcommand();
  Command& drive = root.sub("drive");
  drive.about("Offline drive maintenance (server must be stopped)").require_subcommand();
  define_drive(drive);
  Command& bench = root.sub("bench");
  define_bench(bench);
  bench.about("Benchmark client for vantu RDMA / TCP data-path performance (drives a running server over the network)");
  Command& net = root.sub("net");
  define_net(net);
  net.about("RDMA fabric verification: connectivity, negotiated RoCE params, and lossless-priority counters").require_subcommand();
  Command& router = root.sub("router");
  vantu_router::router_cli_args(router);
  router.about(
      "Route OpenAI-compatible requests across vLLM servers, splitting prefill and decode and handing KV off through "
      "Vantu");
  return root;
}

std::expected<Cli, std::string> Cli::from_arg_matches(const cli::Matches& m) {
  try {
    const Matches& s = chosen(m);
    const std::string& name = m.subcommand_name();
    Take t(s);
    if (name == "setup") {
      SetupArgs a;
      auto drives = s.all("drives");
      a.drives.assign(drives.begin(), drives.end());
      a.shard_size = t.num("shard_size");
      a.rdma = t.text("rdma");
      a.force = t.flag("force");
      a.idempotent = t.flag("idempotent");
      a.encrypt = t.flag("encrypt");
      return Cli{a};
    }
    if (name == "start") {
      StartArgs a;
      a.config = t.text("config");
      a.log_level = t.opt_text("log_level");
      a.log_file = t.text("log_file");
      a.log_write_timing = t.opt_num("log_write_timing");
      a.metrics_history_path = t.text("metrics_history_path");
      return Cli{a};
    }
    if (name == "doc") return Cli{DocArgs{}};
    if (name == "admin") return Cli{admin_from(s)};
    if (name == "drive") return Cli{drive_from(s)};
    if (name == "bench") return Cli{bench_from(s)};
    if (name == "net") return Cli{net_from(s)};
    if (name == "router") {
      auto r = vantu_router::router_args_from_matches(s);
      if (!r) return std::unexpected(r.error());
      return Cli{RouterCommandArgs{std::move(*r)}};
    }
    unrecognized(name);
  } catch (const Missing& e) {
    return std::unexpected(e.message);
  }
}

std::expected<Cli, cli::Exit> Cli::try_parse(const std::vector<std::string>& argv) {
  std::vector<std::string> rest(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  std::string bin = program_name(argv);
  std::expected<cli::Matches, cli::Exit> matches = [&] {
    Command root = command();
    root.name = bin;
    return cli::parse(root, rest);
  }();  // the tree is released before extraction
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = from_arg_matches(*matches);
  if (!cli) {
    Command root = command();
    root.name = bin;
    return std::unexpected(cli::Exit{2, cli::render_usage_error(root, bin, cli.error()), true});
  }
  return std::move(*cli);
}

Cli Cli::parse(const std::vector<std::string>& argv) {
  auto r = try_parse(argv);
  if (r) return std::move(*r);
  const cli::Exit& e = r.error();
  std::FILE* out = e.to_stderr ? stderr : stdout;
  std::fwrite(e.text.data(), 1, e.text.size(), out);
  std::fflush(out);
  std::exit(e.status);
}

}  // namespace vantu::main_linux
