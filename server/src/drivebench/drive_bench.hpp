// `vantu drive bench`: the drive storage engine measured inside the process, with no server and
// no network. Targets (NVMe devices or test files), the engine set-up shared by the benchmarks,
// units, the JSON result files and the `full` suite.
//
// This folder, drivebench/: the `vantu drive bench` command. It includes common/, storage/, the
// drive opening of drive/ and, of main_linux/, the command records only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"
#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::main_linux::drivebench {

using Json = nlohmann::ordered_json;
using Engine = storage::jbof::JbofManager;

// One opened target. The descriptor is closed when the record goes.
struct DriveBenchTarget {
  std::string path;
  std::uint64_t size = 0;
  storage::jbof::UniqueFd fd;
  bool not_regular = false;
};

// Opens every path read-write with direct I/O, in order. A path that is neither a block device
// nor a regular file is refused; `no_follow` (test files) refuses a symbolic link as well. The
// first failure closes what was opened: "Failed to open {}: {}".
vantu::Result<std::vector<DriveBenchTarget>> open_target(const std::vector<std::string>& paths, bool no_follow = false);

// Makes `dir` (missing parts 0700; a symbolic link is refused) and the files "drive_{}.dat" for
// 0..count-1, each at least `size` bytes. A planted link or non-regular file is refused, never
// followed: "Failed to create {}: {}".
vantu::Status create_test_files(const std::string& dir, std::uint64_t count, std::uint64_t size);
// Removes "drive_{}.dat" for 0..count-1; never fails.
void remove_test_files(const std::string& dir, std::uint64_t count);
std::string test_file_path(const std::string& dir, std::uint64_t index);

// Creates `dir` and its missing parents with mode 0700 and refuses a `dir` that is a symbolic
// link or not a directory. `what` names it in the refusal ("--dir", "--output").
vantu::Status make_private_dir(const std::string& dir, std::string_view what);

// Every `--devices` path, before anything is written: it must exist, be a block device or a
// regular file, and not be mounted or held open by another process (a running server).
vantu::Status check_devices(const std::vector<std::string>& paths);

// What a benchmark runs on: the paths in target order, and whether they are its own test files.
struct Targets {
  std::vector<std::string> paths;
  bool test_files = false;
  std::string dir;
};
// With `devices`: "No devices specified" for an empty list, then check_devices. Without: the
// directory and `count` test files of `size` bytes.
vantu::Result<Targets> choose_targets(const std::optional<std::vector<std::string>>& devices, const std::string& dir,
                                      std::uint64_t count, std::uint64_t size);

// Test seams; the program passes none.
struct Hooks {
  // Given to every instance the benchmarks create or open.
  std::shared_ptr<const storage::jbof::JbofSeams> seams;
  // Called once per crash-case instance of the recovery benchmark; what it returns is given to
  // that instance instead of `seams`.
  std::function<std::shared_ptr<const storage::jbof::JbofSeams>()> crash_seams;
  // Runs once the crash-case writes have returned, before anything else is done with the
  // instance: what the drives hold then is what a crash at that moment leaves.
  std::function<void(const std::vector<std::string>& paths)> after_crash_writes;
  // Runs right after the crash-case instance was abandoned, before the set is opened again.
  std::function<void(const std::vector<std::string>& paths)> after_abandon;
};

// Opens `paths` and formats them as one new set with `block_size`.
vantu::Result<std::shared_ptr<Engine>> create_engine(const Targets& t, std::uint64_t block_size,
                                                     std::shared_ptr<const storage::jbof::JbofSeams> seams);

// ---- units ----
// Seconds between two monotonic readings; 0 when the end reads before the start.
double elapsed_seconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);
// A count per second, as the division gives it: over an elapsed time of 0 an infinity, or NaN
// for no count (null in a result file).
double per_second(double count, double seconds);
double to_mbps(double bytes, double seconds);
// `value` with `precision` decimals; an infinity as "inf" and NaN as "NaN".
std::string fixed(double value, int precision);

// A freshly allocated 4096-aligned buffer of `len` bytes of `byte`, so that an aligned write
// reaches the drive without a copy.
class PatternBuffer {
 public:
  static std::optional<PatternBuffer> make(std::size_t len, std::uint8_t byte);
  std::span<const std::uint8_t> bytes() const { return {ptr_.get(), len_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> ptr_;
  std::size_t len_ = 0;
};

// Result files: two-space indentation, members in order, NaN and infinities as null, ".0" kept.
std::string render_json(const Json& j);
// Writes `text` to `path` (created or replaced, never through a symbolic link, regular files only).
vantu::Status write_result_file(const std::string& path, const std::string& text);

// Writes to standard output and flushes; warnings go to standard error.
void out(std::string_view text);
void warn(std::string_view text);

// Checked arithmetic for the test-file sizes: nothing on a 64-bit overflow.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c);

namespace throughput {
vantu::Status run(Args args);
vantu::Status run_with(Args args, const Hooks& hooks);
std::uint64_t test_file_size(const Args& a);
}  // namespace throughput
namespace latency {
struct Stats {
  std::string op;
  double min_us = 0, avg_us = 0, p50_us = 0, p90_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};
// Sorts `samples`; an empty list warns "Warning: no {} latency samples collected" and is all zero.
Stats stats(std::string_view op, std::vector<std::chrono::nanoseconds>& samples);
vantu::Status run(Args args);
vantu::Status run_with(Args args, const Hooks& hooks);
}  // namespace latency
namespace scalability {
vantu::Status run(Args args);
vantu::Status run_with(Args args, const Hooks& hooks);
}  // namespace scalability
namespace recovery {
vantu::Status run(Args args);
vantu::Status run_with(Args args, const Hooks& hooks);
}  // namespace recovery

// The `full` suite; the four benchmarks are replaceable so that a test can stand in for them.
struct FullRunners {
  std::function<vantu::Status(throughput::Args)> throughput = throughput::run;
  std::function<vantu::Status(latency::Args)> latency = latency::run;
  std::function<vantu::Status(scalability::Args)> scalability = scalability::run;
  std::function<vantu::Status(recovery::Args)> recovery = recovery::run;
};
vantu::Status run_full(const Full& full, const FullRunners& runners = {});

}  // namespace vantu::main_linux::drivebench
