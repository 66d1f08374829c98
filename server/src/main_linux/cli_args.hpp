// Typed records of the `vantu` command line, one per command, moved whole into the code that
// serves the command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantu_router {
// Defined by the router; the command line only carries it.
struct RouterArgs;
}  // namespace vantu_router

namespace vantu::main_linux {

struct SetupArgs {
  std::vector<std::filesystem::path> drives;
  std::uint64_t shard_size = 64;
  std::string rdma = "mlx5_0";
  bool force = false;
  bool idempotent = false;
  bool encrypt = false;
};

// The two optional members keep "no value stored" apart from a stored one; the remaining members
// cannot tell a typed value from their default.
struct StartArgs {
  std::filesystem::path config = "/etc/vantu/config.yaml";
  std::optional<std::string> log_level;
  std::string log_file = "vantu.log";
  std::optional<std::uint64_t> log_write_timing;
  std::string metrics_history_path = "vantu-metrics-history.bin";
};

// Empty on purpose: being the active alternative of Commands is the whole message.
struct DocArgs {};

// ---- admin ----
namespace admin {
struct Health {};
struct Ready {};
struct Status {
  bool json = false;
  bool verbose = false;
};
struct Metrics {};
struct DrivesFailed {
  bool json = false;
};
// A `device_id` of 0 is also the initial value, so this record alone cannot show whether an id was
// typed.
struct DrivesReset {
  std::uint32_t device_id = 0;
  bool secure = false;
};
// A second variant below AdminSubcommand, so a reader dispatches twice. Default construction
// selects DrivesFailed, the first alternative.
struct Drives {
  std::variant<DrivesFailed, DrivesReset> command;
};
}  // namespace admin

using AdminSubcommand = std::variant<admin::Health, admin::Ready, admin::Status, admin::Metrics, admin::Drives>;

struct AdminCommand {
  std::optional<std::string> servers;  // as typed, commas included
  AdminSubcommand command;
};

// ---- net ----
struct RoceArgs {
  // Parsed numbers arrive as 64 bits, so each must be bounded to its field before narrowing: 256
  // put into a one-byte field would become 0. The one-byte fields also print as characters on
  // iostreams unless widened first.
  std::string device = "mlx5_0";
  std::uint8_t port = 1;
  std::uint8_t gid_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
  std::uint16_t pkey_index = 0;
  std::uint32_t mtu = 4096;
};

namespace net {
struct Show {
  RoceArgs roce;
};
struct Verify {
  std::string server;
  RoceArgs roce;
  std::string auth_key;
};
// An absent option is nullopt, which stays distinct from an option given as an empty string.
struct Topo {
  std::optional<std::string> devices;
  std::optional<std::string> gpu_devices;
};
struct Probe {
  std::string device = "mlx5_0";
  std::optional<std::string> netdev;
};
}  // namespace net

using NetCommand = std::variant<net::Show, net::Verify, net::Topo, net::Probe>;

// ---- drive bench ----
namespace drivebench {
namespace throughput {
// `devices` has three states: nullopt, an empty list and a filled list, so test the optional
// before the vector. The largest default in `data_sizes` equals the default `block_size`.
struct Args {
  std::optional<std::vector<std::string>> devices;
  std::string dir = "/tmp/bench";
  std::uint64_t num_drives = 4;
  std::uint64_t block_size = 1048576;
  std::vector<std::uint64_t> data_sizes{4096, 65536, 1048576};
  std::uint64_t iterations = 1000;
  std::uint64_t threads = 4;
  std::optional<std::string> output;
};
}  // namespace throughput
namespace latency {
// Each benchmark has its own Args type, kept distinct by namespace, so DriveBenchCommand can be
// dispatched by type alone.
struct Args {
  std::optional<std::vector<std::string>> devices;
  std::string dir = "/tmp/bench";
  std::uint64_t num_drives = 4;
  std::uint64_t block_size = 1048576;
  std::uint64_t data_size = 65536;
  std::uint64_t iterations = 5000;
  std::optional<std::string> output;
};
}  // namespace latency
namespace scalability {
// The lists are independent in length, four thread counts against three drive counts and three key
// counts by default, so they must not be indexed in step.
struct Args {
  std::optional<std::vector<std::string>> devices;
  std::string dir = "/tmp/bench";
  std::vector<std::uint64_t> drive_counts{1, 2, 4};
  std::vector<std::uint64_t> thread_counts{1, 2, 4, 8};
  std::vector<std::uint64_t> key_counts{1000, 10000, 100000};
  std::uint64_t block_size = 1048576;
  std::uint64_t data_size = 65536;
  std::uint64_t iterations = 500;
  std::optional<std::string> output;
};
}  // namespace scalability
namespace recovery {
struct Args {
  std::optional<std::vector<std::string>> devices;
  std::string dir = "/tmp/bench";
  std::uint64_t num_drives = 2;
  std::uint64_t block_size = 1048576;
  std::vector<std::uint64_t> key_counts{1000, 10000, 100000};
  std::uint64_t data_size = 4096;
  std::optional<std::string> output;
};
}  // namespace recovery
// Unlike the single benchmarks, `output` is a plain string with a default, so there is no nullopt
// state to handle.
struct Full {
  std::string dir = "/tmp/bench";
  std::string output = "./benchmark-results";
};
}  // namespace drivebench

using DriveBenchCommand = std::variant<drivebench::throughput::Args, drivebench::latency::Args,
                                       drivebench::scalability::Args, drivebench::recovery::Args, drivebench::Full>;

// ---- drive ----
namespace drive {
// `position` is optional because 0 is a possible value and must differ from "not given". The
// record itself does not tie `peer` and `position` together.
struct Reset {
  std::filesystem::path path;
  bool secure = false;
  std::optional<std::filesystem::path> peer;
  std::optional<std::uint32_t> position;
};
struct Verify {
  std::filesystem::path path;
  bool quick = false;
  bool json = false;
};
// The flags are independent members; the type itself accepts `repair` and `quick` both set.
struct Fsck {
  std::filesystem::path path;
  bool repair = false;
  bool quick = false;
  bool json = false;
};
struct Health {
  std::filesystem::path path;
  bool json = false;
};
struct Bench {
  DriveBenchCommand command;
};
}  // namespace drive

using DriveCommand = std::variant<drive::Reset, drive::Verify, drive::Fsck, drive::Health, drive::Bench>;

// ---- bench ----
enum class Medium : std::uint8_t { Gpu, Host };

// One flat record for the whole benchmark command. Its switches are separate members, so the type
// does not stop contradictory ones such as `read_only` with `write_only`.
struct BenchArgs {
  std::string servers = "127.0.0.1:9900";
  std::string devices = "mlx5_0";
  std::optional<std::string> gpu_devices;
  bool tcp = false;
  bool rc = false;
  std::optional<std::string> bind;
  std::uint8_t port = 1;
  std::uint8_t gid_index = 0;
  std::uint16_t pkey_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
  std::uint32_t mtu = 4096;
  std::uint64_t block_size = 1048576;
  std::uint64_t iterations = 100;
  std::uint64_t warmup = 10;
  bool read_only = false;
  bool write_only = false;
  bool timing = false;
  std::uint64_t threads = 1;
  std::uint64_t inflight = 1;
  bool drop = false;
  bool affinity = false;
  bool batch = false;
  std::uint64_t batch_size = 64;
  bool engine_batch = false;
  std::uint64_t engine_staging_mb = 256;
  std::uint64_t engine_slot_mb = 16;
  std::uint64_t connections = 8;
  bool engine_read = false;
  bool nixl = false;
  bool engine_op = false;
  // Gpu is the enumerator with value 0, so the optional is what separates "not chosen" from Gpu.
  std::optional<Medium> vllm;
  std::optional<std::string> kv_model;
  std::optional<std::string> kv_geometry;
  std::uint64_t tp = 1;
  std::uint64_t gpu_block_size = 16;
  // This and `concurrency` hold comma lists as unsplit text; the default here stands for three
  // numbers.
  std::string context_lengths = "8192,32768,65536";
  std::string concurrency = "1,8,32";
  bool engine_per_slot = false;
  bool no_verify = false;
  double saturation_pct = 98.0;
  std::uint64_t reregister_every = 0;
  std::optional<std::uint32_t> client_id;
  std::string auth_key;
};

// ---- router ----
// The router's own record; `register` travels inside it. Shared so that this header needs only
// the router's forward declaration.
struct RouterCommandArgs {
  // Null until filled, so check before dereferencing. Copies of the record share one RouterArgs,
  // and a change made through one copy shows in the others.
  std::shared_ptr<vantu_router::RouterArgs> args;
};

using Commands = std::variant<SetupArgs, StartArgs, DocArgs, AdminCommand, DriveCommand, BenchArgs, NetCommand, RouterCommandArgs>;

}  // namespace vantu::main_linux
