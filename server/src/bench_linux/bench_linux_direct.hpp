// Records and pieces of the direct data-path benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "proto/src/auth.hpp"
#include "server/src/bench_linux/bench_linux.hpp"
#include "server/src/main_linux/cli_args.hpp"

namespace vantu::main_linux::bench_linux {

// One rail: a server and the NIC (and optional bind address and GPU) that reach it.
struct RailSpec {
  std::string server;
  std::string device;
  std::optional<std::string> bind;
  std::optional<std::int32_t> gpu;
};

struct ThreadTask {
  const BenchArgs& args;
  const RailSpec& rail;
  std::size_t rail_index = 0;
  std::uint64_t thread = 0;
  std::uint32_t namespace_id = 0;  // client id or process id, before the XOR with the thread
  std::shared_ptr<Gates> gates;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::shared_ptr<const vantu_proto::AuthKey> key;
};

struct ThreadResult {
  std::vector<Nanos> write_latencies, read_latencies;
  std::vector<std::string> errors;  // first distinct per-op errors, at most 4
  Nanos delete_time{0}, write_time{0}, read_time{0};
  std::uint64_t deletes = 0;
  std::uint64_t drop_calls = 0;  // deletes sent by the drop phase, also after an orderly stop
  std::uint64_t bytes_written = 0, bytes_read = 0;
  std::uint64_t write_failed = 0, read_failed = 0;  // batch entries that failed
  std::size_t rail = 0;
};

struct RailTotals {
  std::uint64_t bytes_written = 0, bytes_read = 0;
  Nanos write_time{0}, read_time{0};
};

// The run's merge of every thread's result.
struct DirectTotals {
  std::vector<Nanos> write_latencies, read_latencies;
  std::vector<std::string> errors;
  std::uint64_t deletes = 0, bytes_written = 0, bytes_read = 0, write_failed = 0, read_failed = 0;
  Nanos write_time{0}, read_time{0}, delete_time{0};
  std::vector<RailTotals> rails;
};

// The checks before the header (count mismatches, GPU list) and the rail list.
vantu::Result<std::vector<RailSpec>> direct_rails(const BenchArgs& args);
std::string direct_header(const BenchArgs& args, const std::vector<RailSpec>& rails);
void merge_thread(DirectTotals& totals, ThreadResult&& result);
// The phase reports through "Benchmark complete.".
std::string direct_report(const BenchArgs& args, const DirectTotals& totals, const std::vector<std::string>& devices);
vantu::Result<ThreadResult> bench_thread(const ThreadTask& task);

// What a server's admin API says of its store, asked when a run met a full one.
struct StoreRoom {
  bool drives = false;       // a file store or a drive set, whose room is set per drive
  std::uint64_t usable = 0;  // bytes the whole store holds; 0 when not told (a memory store)
};
// The admin API of the server at the data address `server` (its port plus one, plain HTTP),
// asked within a few seconds; nothing when it does not answer.
std::optional<StoreRoom> ask_store_room(const std::string& server);
// Whether `server` accepts a TCP connection within `bound`.
bool accepts_connections(const std::string& server, std::chrono::milliseconds bound);

// One worker's failure and the server of its rail.
struct WorkerFailure {
  std::string server;
  std::string text;
};
// The line after "RDMA device '{}' not found": the host's RDMA devices (by name, in order), and
// that --tcp runs the benchmark without one.
std::string rdma_device_hint(const std::vector<std::string>& host_devices);

// What the run's error may look up about the servers; the defaults ask them.
struct FailureProbes {
  std::function<std::optional<StoreRoom>(const std::string& server)> store_room = ask_store_room;
  std::function<bool(const std::string& server)> accepts = [](const std::string& server) {
    return accepts_connections(server, std::chrono::seconds(2));
  };
};
// The run's error when workers failed: "{} of {} benchmark workers failed: {}" over the first line
// of each failure, then, once each, the lines the failures carry after their first (the client
// library's hints), then what stopped the run and what to do about it, when the failures say.
std::string failure_summary(const BenchArgs& args, const std::vector<WorkerFailure>& failures,
                            const FailureProbes& probes = {});

}  // namespace vantu::main_linux::bench_linux
