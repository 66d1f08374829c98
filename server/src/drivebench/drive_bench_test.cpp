// The drive benchmarks on test files in /tmp (ext4) and on loop devices: reports, result files,
// the refusals that protect what a target held, recovery after an abandoned set and `full`.
#include "server/src/drivebench/drive_bench.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/src/storage/jbof/set_test_util.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::main_linux::drivebench {
namespace {

namespace fs = std::filesystem;
namespace jt = storage::jbof::testing;
using Nanos = std::chrono::nanoseconds;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Runs `f` with standard output captured.
template <class F>
std::pair<vantu::Status, std::string> captured(F f) {
  ::testing::internal::CaptureStdout();
  vantu::Status s = f();
  return {std::move(s), ::testing::internal::GetCapturedStdout()};
}

bool no_test_files(const std::string& dir) {
  for (int i = 0; i < 8; ++i)
    if (fs::exists(test_file_path(dir, static_cast<std::uint64_t>(i)))) return false;
  return true;
}

TEST(DriveBenchUnits, ResultFilesKeepOrderFractionsAndNull) {
  Json j;
  j["b"] = 1.0;
  j["a"] = std::nan("");
  j["c"] = Json::array();
  j["d"] = std::uint64_t{18446744073709551615ull};
  j["e"] = 0.1;
  EXPECT_EQ(render_json(j),
            "{\n  \"b\": 1.0,\n  \"a\": null,\n  \"c\": [],\n  \"d\": 18446744073709551615,\n  \"e\": 0.1\n}");
  // A rate over an elapsed time of 0 is what the division gives: nothing over nothing is NaN,
  // something over nothing an infinity; printed as such and null in a file.
  EXPECT_TRUE(std::isnan(per_second(0, 0)));
  EXPECT_EQ(per_second(5, 0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(per_second(0, 2), 0.0);
  EXPECT_DOUBLE_EQ(to_mbps(3e6, 1.5), 2.0);
  EXPECT_EQ(fixed(per_second(5, 0), 2), "inf");
  EXPECT_EQ(fixed(per_second(0, 0), 0), "NaN");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(elapsed_seconds(t0 + std::chrono::seconds(1), t0), 0.0);
  EXPECT_DOUBLE_EQ(elapsed_seconds(t0, t0 + std::chrono::milliseconds(1500)), 1.5);
  auto b = PatternBuffer::make(5000, 0xAB);
  ASSERT_TRUE(b);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->bytes().data()) % 4096, 0u);
  EXPECT_EQ(b->bytes().size(), 5000u);
  EXPECT_EQ(b->bytes()[4999], 0xAB);
  EXPECT_FALSE(mul_add(1ull << 63, 2, 0));
  EXPECT_EQ(*mul_add(3, 4, 5), 17u);
}

TEST(DriveBenchUnits, LatencyPercentiles) {
  struct Case {
    std::vector<std::int64_t> samples_ns;
    double min, avg, p50, p90, p99, p999, max;
  };
  std::vector<std::int64_t> ten, thousand;
  for (int i = 10; i >= 1; --i) ten.push_back(i * 1000);
  for (int i = 1; i <= 1000; ++i) thousand.push_back(i * 1000);
  const std::vector<Case> cases = {
      {{2500}, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5},
      // Sixth smallest for P50, the tenth for P90 and above; the mean is truncated to whole ns.
      {ten, 1, 5.5, 6, 10, 10, 10, 10},
      {{1, 2}, 0.001, 0.001, 0.002, 0.002, 0.002, 0.002, 0.002},
      {thousand, 1, 500.5, 501, 901, 991, 1000, 1000},
  };
  for (const Case& c : cases) {
    std::vector<Nanos> s;
    for (auto v : c.samples_ns) s.emplace_back(v);
    const latency::Stats st = latency::stats("write", s);
    EXPECT_EQ(st.op, "write");
    EXPECT_DOUBLE_EQ(st.min_us, c.min);
    EXPECT_DOUBLE_EQ(st.avg_us, c.avg);
    EXPECT_DOUBLE_EQ(st.p50_us, c.p50);
    EXPECT_DOUBLE_EQ(st.p90_us, c.p90);
    EXPECT_DOUBLE_EQ(st.p99_us, c.p99);
    EXPECT_DOUBLE_EQ(st.p999_us, c.p999);
    EXPECT_DOUBLE_EQ(st.max_us, c.max);
  }
  std::vector<Nanos> none;
  ::testing::internal::CaptureStderr();
  const latency::Stats z = latency::stats("read", none);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: no read latency samples collected\n");
  EXPECT_EQ(z.op, "read");
  EXPECT_EQ(z.max_us, 0.0);
}

TEST(DriveBenchFiles, TestFilesGrowButNeverShrink) {
  jt::TempDir tmp;
  const std::string dir = tmp.file("a/b");
  ASSERT_TRUE(create_test_files(dir, 2, 1 << 20));
  EXPECT_EQ(fs::file_size(test_file_path(dir, 0)), 1u << 20);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::resize_file(test_file_path(dir, 1), 3 << 20);
  ASSERT_TRUE(create_test_files(dir, 2, 2 << 20));
  EXPECT_EQ(fs::file_size(test_file_path(dir, 0)), 2u << 20);
  EXPECT_EQ(fs::file_size(test_file_path(dir, 1)), 3u << 20);
  remove_test_files(dir, 3);
  EXPECT_TRUE(no_test_files(dir));

  auto missing = open_target({tmp.file("nope")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to open " + tmp.file("nope") + ": I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(open_target({}).value().empty());
}

// Refusals: each leaves what the target held untouched and makes nothing.
TEST(DriveBenchRefusals, TargetsThatMustNotBeFormatted) {
  jt::TempDir tmp;
  const std::string victim = tmp.image("victim.img", 8 << 20);
  const std::uint8_t mark[4096] = {0x5a};
  jt::write_file_bytes(victim, 0, mark, sizeof mark);
  const std::uint64_t before = jt::file_hash(victim);

  // A link planted where the first test file goes.
  const std::string planted = tmp.file("planted");
  ASSERT_TRUE(fs::create_directory(planted));
  fs::create_symlink(victim, test_file_path(planted, 0));
  // A --dir that is itself a link.
  const std::string real_dir = tmp.file("real");
  ASSERT_TRUE(fs::create_directory(real_dir));
  fs::create_symlink(real_dir, tmp.file("linked"));
  // An output that is a link to the victim.
  fs::create_symlink(victim, tmp.file("out.json"));

  struct Case {
    std::string name;
    std::function<vantu::Status()> run;
    std::string error;
  };
  throughput::Args base;
  base.block_size = 65536;
  base.data_sizes = {4096};
  base.iterations = 4;
  base.threads = 1;
  base.num_drives = 1;
  auto with = [&](auto f) {
    throughput::Args a = base;
    f(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"empty device list", [&] { return throughput::run(with([&](auto& a) { a.devices = std::vector<std::string>{}; a.dir = tmp.file("x1"); })); },
       "No devices specified"},
      {"one empty device", [&] { return throughput::run(with([&](auto& a) { a.devices = std::vector<std::string>{""}; a.dir = tmp.file("x2"); })); },
       "No devices specified"},
      {"not a device", [&] { return throughput::run(with([&](auto& a) { a.devices = std::vector<std::string>{"/dev/null"}; })); },
       "/dev/null is neither a block device nor a regular file; refusing to benchmark it"},
      {"planted link", [&] { return throughput::run(with([&](auto& a) { a.dir = planted; })); },
       "Failed to create " + test_file_path(planted, 0) + ": I/O error: Too many levels of symbolic links (os error 40)"},
      {"linked dir", [&] { return throughput::run(with([&](auto& a) { a.dir = tmp.file("linked"); })); },
       "--dir " + tmp.file("linked") + " is a symbolic link; refusing to write through it"},
      {"no test files", [&] { return throughput::run(with([&](auto& a) { a.num_drives = 0; a.dir = tmp.file("x3"); })); },
       "--num-drives must be at least 1 when the benchmark runs on test files"},
      {"latency no test files", [&] { latency::Args a; a.num_drives = 0; a.dir = tmp.file("x4"); return latency::run(a); },
       "--num-drives must be at least 1 when the benchmark runs on test files"},
      {"recovery empty list", [&] { recovery::Args a; a.devices = std::vector<std::string>{}; return recovery::run(a); },
       "No devices specified"},
      {"scalability empty list", [&] { scalability::Args a; a.devices = std::vector<std::string>{}; return scalability::run(a); },
       "No devices specified"},
  };
  for (const Case& c : cases) {
    auto [r, text] = captured(c.run);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(text, "") << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp.file("x1")));
  EXPECT_FALSE(fs::exists(tmp.file("x2")));
  EXPECT_TRUE(fs::is_empty(real_dir));
  EXPECT_EQ(jt::file_hash(victim), before);

  // The result file is never written through a link either (the report comes first).
  auto [r, text] = captured([&] {
    return throughput::run(with([&](auto& a) {
      a.dir = tmp.file("ok");
      a.output = tmp.file("out.json");
    }));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(has(r.error().message(), "Too many levels of symbolic links")) << r.error().message();
  EXPECT_TRUE(has(text, "Testing data_size=4KB...")) << text;
  EXPECT_EQ(jt::file_hash(victim), before);
}

// A mounted loop device: its exclusive open answers EBUSY.
TEST(DriveBenchRefusals, MountedDeviceIsLeftUntouched) {
  jt::TempDir tmp;
  const std::string image = tmp.image("fs.img", 32 << 20);
  jt::LoopDevice loop(image);
  if (loop.path().empty()) GTEST_SKIP() << loop.reason();
  ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + loop.path() + " >/dev/null 2>&1").c_str()), 0);
  const std::string mnt = tmp.file("mnt");
  ASSERT_TRUE(fs::create_directory(mnt));
  // Read-only: a writable ext4 mount writes to its device on its own (journal commits, lazy
  // inode-table init), which would change the hash whatever the bench does.
  if (::mount(loop.path().c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr) != 0) GTEST_SKIP() << "cannot mount ext4 here";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::uint64_t before = jt::file_hash(loop.path());

  throughput::Args a;
  a.devices = std::vector<std::string>{loop.path()};
  a.data_sizes = {4096};
  a.iterations = 2;
  a.threads = 1;
  auto [r, text] = captured([&] { return throughput::run(a); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), loop.path() +
                                     " is in use (mounted, or held open exclusively by another program); stop the "
                                     "server (or unmount the drive) first — nothing was written");
  EXPECT_EQ(text, "");
  recovery::Args rc;
  rc.devices = a.devices;
  EXPECT_FALSE(recovery::run(rc));
  EXPECT_EQ(jt::file_hash(loop.path()), before);
}

// A drive image another process holds open, as a running server holds its drives.
TEST(DriveBenchRefusals, HeldDriveFileIsLeftUntouched) {
  jt::TempDir tmp;
  const std::string image = tmp.image("held.img", 64 << 20);
  const std::uint64_t before = jt::file_hash(image);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(image.c_str(), O_RDWR);
    const char c = fd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  throughput::Args a;
  a.devices = std::vector<std::string>{image};
  a.data_sizes = {4096};
  a.iterations = 2;
  a.threads = 1;
  auto [r, text] = captured([&] { return throughput::run(a); });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(has(r.error().message(), image + " is in use by process " + std::to_string(child) + " ("))
      << r.error().message();
  EXPECT_EQ(text, "");
  EXPECT_EQ(jt::file_hash(image), before);
}

TEST(DriveBenchThroughput, ReportsAndResultFileOnTestFiles) {
  jt::TempDir tmp;
  throughput::Args a;
  a.dir = tmp.file("bench");
  a.num_drives = 2;
  a.data_sizes = {4096, 1048576};
  a.iterations = 50;
  a.threads = 2;
  a.output = tmp.file("t.json");
  auto [r, text] = captured([&] { return throughput::run(a); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(has(text, "Using 2 devices:\n  [0] " + test_file_path(a.dir, 0) + " (")) << text;
  EXPECT_TRUE(has(text, "\nTesting data_size=4KB...\n  Write: ")) << text;
  EXPECT_TRUE(has(text, "\nTesting data_size=1024KB...\n  Write: ")) << text;
  EXPECT_TRUE(has(text, "  Read:  ")) << text;
  EXPECT_TRUE(has(text, "  Mixed: ")) << text;
  EXPECT_TRUE(has(text, "Results saved to: " + *a.output + "\n")) << text;
  EXPECT_FALSE(has(text, "Failed ops")) << text;
  EXPECT_TRUE(no_test_files(a.dir));

  const std::string file = slurp(*a.output);
  EXPECT_NE(file.back(), '\n');
  const Json j = Json::parse(file);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"benchmark", "config", "results"}));
  EXPECT_EQ(j["benchmark"], "throughput");
  EXPECT_EQ(keys_of(j["config"]), (std::vector<std::string>{"devices", "block_size", "iterations", "threads"}));
  EXPECT_EQ(j["config"]["devices"][1], test_file_path(a.dir, 1));
  ASSERT_EQ(j["results"].size(), 2u);
  const Json& big = j["results"][1];
  EXPECT_EQ(keys_of(big), (std::vector<std::string>{"data_size_bytes", "threads", "write_mbps", "write_gbps",
                                                    "write_iops", "read_mbps", "read_gbps", "read_iops", "mixed_mbps",
                                                    "mixed_gbps"}));
  EXPECT_EQ(big["data_size_bytes"], 1048576u);
  EXPECT_GT(big["write_mbps"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(big["write_gbps"].get<double>(), big["write_mbps"].get<double>() / 1000);
  EXPECT_GT(big["read_iops"].get<double>(), 0.0);
  // The figure after MB/s is the MB/s figure / 1000, as in the file's _gbps.
  const double mbps = big["write_mbps"].get<double>();
  EXPECT_TRUE(has(text, fmt::format("{:.2f} MB/s ({:.2f} GiB/s), {:.0f} IOPS\n", mbps, mbps / 1000,
                                    big["write_iops"].get<double>())))
      << text;
}

TEST(DriveBenchThroughput, ZeroCountsGiveZerosAndFailedOpsAreWarnedAbout) {
  jt::TempDir tmp;
  throughput::Args a;
  a.dir = tmp.file("bench");
  a.num_drives = 1;
  a.block_size = 65536;
  a.data_sizes = {4096};
  a.iterations = 0;
  a.threads = 2;
  a.output = tmp.file("zero.json");
  auto [r, text] = captured([&] { return throughput::run(a); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(has(text, "  Write: 0.00 MB/s (0.00 GiB/s), 0 IOPS\n")) << text;
  const Json j = Json::parse(slurp(*a.output));
  EXPECT_EQ(j["results"][0]["write_mbps"], 0.0);
  EXPECT_EQ(j["results"][0]["read_iops"], 0.0);

  // Every write failing on the drive: no bytes, but the requested operations count for IOPS; the
  // failures are warned about and the run goes on to its result file.
  auto seams = std::make_shared<storage::jbof::JbofSeams>();
  seams->write_result = [](std::uint64_t, std::uint64_t, std::uint32_t, std::int32_t) -> std::optional<std::int32_t> {
    return -EIO;
  };
  a.iterations = 3;
  a.threads = 1;
  a.output = tmp.file("failed.json");
  Hooks hooks;
  hooks.seams = seams;
  ::testing::internal::CaptureStderr();
  auto [f, ftext] = captured([&] { return throughput::run_with(a, hooks); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(has(ftext, "  Write: 0.00 MB/s (0.00 GiB/s), ")) << ftext;
  EXPECT_FALSE(has(ftext, "Failed ops")) << ftext;
  EXPECT_TRUE(has(err, "Warning: 3 write errors during benchmark\n")) << err;
  const Json failed = Json::parse(slurp(*a.output));
  EXPECT_EQ(failed["results"][0]["write_mbps"], 0.0);
  EXPECT_GT(failed["results"][0]["write_iops"].get<double>(), 0.0);
  EXPECT_TRUE(no_test_files(a.dir));
}

TEST(DriveBenchLatency, ReportAndResultFile) {
  jt::TempDir tmp;
  latency::Args a;
  a.dir = tmp.file("bench");
  a.num_drives = 2;
  a.block_size = 65536;
  a.data_size = 4096;
  a.iterations = 20;
  a.output = tmp.file("l.json");
  auto [r, text] = captured([&] { return latency::run(a); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(has(text, "Using 2 devices\nLatency Results (4KB data, 20 iterations):\n\nWRITE Latency:\n  Min:   ")) << text;
  EXPECT_TRUE(has(text, "\n\nREAD Latency:\n")) << text;
  EXPECT_TRUE(has(text, "  P99.9: ")) << text;
  EXPECT_TRUE(has(text, " µs\n")) << text;
  EXPECT_TRUE(no_test_files(a.dir));
  const Json j = Json::parse(slurp(*a.output));
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"benchmark", "config", "result"}));
  EXPECT_EQ(keys_of(j["config"]), (std::vector<std::string>{"devices", "block_size", "data_size", "iterations"}));
  EXPECT_EQ(keys_of(j["result"]), (std::vector<std::string>{"data_size_bytes", "iterations", "write", "read"}));
  EXPECT_EQ(keys_of(j["result"]["read"]),
            (std::vector<std::string>{"op", "min_us", "avg_us", "p50_us", "p90_us", "p99_us", "p999_us", "max_us"}));
  EXPECT_EQ(j["result"]["read"]["op"], "read");
  EXPECT_GT(j["result"]["write"]["max_us"].get<double>(), 0.0);
}

TEST(DriveBenchScalability, SeriesWithZeroPoints) {
  jt::TempDir tmp;
  scalability::Args a;
  a.dir = tmp.file("bench");
  a.drive_counts = {1, 2};
  a.thread_counts = {0, 2};
  a.key_counts = {0, 300};
  a.block_size = 65536;
  a.data_size = 4096;
  a.iterations = 10;
  a.output = tmp.file("s.json");
  auto [r, text] = captured([&] { return scalability::run(a); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(has(text, "=== Drive Count Scaling ===\nTesting 1 drives... W: ")) << text;
  EXPECT_TRUE(has(text, "\n=== Thread Count Scaling ===\nTesting 0 threads... W: 0.00 MB/s (0 IOPS), R: 0.00 MB/s (0 IOPS)\n"))
      << text;
  EXPECT_TRUE(has(text, "\n=== Key Count Scaling ===\nTesting 0 keys... 0 lookups/s, ~48.0 bytes/key\nTesting 300 keys... "))
      << text;
  EXPECT_TRUE(has(text, "\nResults saved to: " + *a.output + "\n")) << text;
  EXPECT_TRUE(no_test_files(a.dir));
  const Json j = Json::parse(slurp(*a.output));
  EXPECT_EQ(keys_of(j["config"]), (std::vector<std::string>{"block_size", "data_size", "iterations"}));
  EXPECT_EQ(keys_of(j["results"]), (std::vector<std::string>{"drive_scaling", "thread_scaling", "key_scaling"}));
  EXPECT_EQ(j["results"]["drive_scaling"].size(), 2u);
  EXPECT_EQ(keys_of(j["results"]["drive_scaling"][0]),
            (std::vector<std::string>{"num_drives", "write_mbps", "read_mbps", "write_iops", "read_iops"}));
  EXPECT_EQ(j["results"]["thread_scaling"][1]["threads"], 2u);
  EXPECT_GT(j["results"]["thread_scaling"][1]["write_iops"].get<double>(), 0.0);
  const Json& k0 = j["results"]["key_scaling"][0];
  EXPECT_EQ(keys_of(k0), (std::vector<std::string>{"key_count", "lookup_ops_per_sec", "memory_bytes", "bytes_per_key"}));
  EXPECT_EQ(k0["memory_bytes"], 0u);
  EXPECT_TRUE(k0["bytes_per_key"].is_null());
  EXPECT_EQ(j["results"]["key_scaling"][1]["memory_bytes"], 48u * 300);
  EXPECT_EQ(j["results"]["key_scaling"][1]["bytes_per_key"], 48.0);

  // A drive count above what a set holds gets as far as the engine, whose error ends the run.
  a.drive_counts = {1, 65};
  a.thread_counts = {};
  a.key_counts = {};
  auto [big, btext] = captured([&] { return scalability::run(a); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "65 drives configured; a set holds at most 64");
  EXPECT_TRUE(has(btext, "Testing 1 drives... W: ")) << btext;
  remove_test_files(a.dir, 65);
}

// Failed operations of a scaling point are counted and warned about; the run goes on to its
// result file and its IOPS count every requested operation.
TEST(DriveBenchScalability, FailedOpsAreWarnedAboutAndTheRunGoesOn) {
  jt::TempDir tmp;
  scalability::Args a;
  a.dir = tmp.file("bench");
  a.drive_counts = {};
  a.thread_counts = {2};
  a.key_counts = {};
  a.block_size = 65536;
  a.data_size = 4096;
  a.iterations = 5;
  a.output = tmp.file("s.json");
  auto seams = std::make_shared<storage::jbof::JbofSeams>();
  seams->write_result = [](std::uint64_t, std::uint64_t, std::uint32_t, std::int32_t) -> std::optional<std::int32_t> {
    return -EIO;
  };
  Hooks hooks;
  hooks.seams = seams;
  ::testing::internal::CaptureStderr();
  auto [r, text] = captured([&] { return scalability::run_with(a, hooks); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(has(err, "Warning: 10 write errors during benchmark\n")) << err;
  EXPECT_TRUE(has(text, "Testing 2 threads... W: 0.00 MB/s (")) << text;
  EXPECT_FALSE(has(text, "Failed ops")) << text;
  const Json j = Json::parse(slurp(*a.output));
  EXPECT_EQ(j["results"]["thread_scaling"][0]["write_mbps"], 0.0);
  EXPECT_GT(j["results"]["thread_scaling"][0]["write_iops"].get<double>(), 0.0);
  EXPECT_TRUE(no_test_files(a.dir));
}

// Clean reopen counts exactly K; after an abandoned set at least K - 10, and the abandoned
// instance does nothing more once abandoned: none of its seams runs again.
TEST(DriveBenchRecovery, CleanAndCrashCases) {
  jt::TempDir tmp;
  // One record per crash-case instance: its seam calls before and after it was abandoned.
  struct Watch {
    std::atomic<bool> abandoned{false};
    std::atomic<std::uint64_t> writes_before{0}, calls_after{0};
  };
  std::vector<std::shared_ptr<Watch>> watches;
  Hooks hooks;
  hooks.crash_seams = [&] {
    auto w = std::make_shared<Watch>();
    watches.push_back(w);
    auto seams = std::make_shared<storage::jbof::JbofSeams>();
    seams->now = [w] {
      if (w->abandoned.load()) w->calls_after.fetch_add(1);
      return std::chrono::steady_clock::now();
    };
    seams->write_result = [w](std::uint64_t, std::uint64_t, std::uint32_t, std::int32_t) -> std::optional<std::int32_t> {
      (w->abandoned.load() ? w->calls_after : w->writes_before).fetch_add(1);
      return std::nullopt;
    };
    seams->fsync_result = [w](std::uint64_t, std::int32_t) -> std::optional<std::int32_t> {
      if (w->abandoned.load()) w->calls_after.fetch_add(1);
      return std::nullopt;
    };
    seams->discard = [w](std::uint64_t, std::uint64_t, std::uint64_t)
        -> std::optional<std::expected<void, storage::jbof::DeviceError>> {
      if (w->abandoned.load()) w->calls_after.fetch_add(1);
      return std::nullopt;
    };
    return std::shared_ptr<const storage::jbof::JbofSeams>(seams);
  };
  std::vector<std::size_t> threads_left;
  hooks.after_abandon = [&](const std::vector<std::string>&) {
    watches.back()->abandoned.store(true);
    // The abandoned set is the only one alive here: none of its threads may be left to write.
    std::size_t n = 0;
    for (const auto& name : jt::thread_names()) n += name.starts_with("jbof-") ? 1 : 0;
    threads_left.push_back(n);
  };
  recovery::Args a;
  a.dir = tmp.file("bench");
  a.block_size = 65536;
  a.key_counts = {100, 1000};
  a.output = tmp.file("r.json");
  auto [r, text] = captured([&] { return recovery::run_with(a, hooks); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_EQ(threads_left, (std::vector<std::size_t>{0, 0}));
  for (const auto& w : watches) {
    EXPECT_GT(w->writes_before.load(), 0u);
    EXPECT_EQ(w->calls_after.load(), 0u);
  }
  EXPECT_TRUE(has(text, "=== Recovery Time Benchmarks ===\nUsing 2 devices\n\nTesting 100 keys... clean: ")) << text;
  EXPECT_TRUE(has(text, "\nRecovery Performance Summary:\n        Keys      Clean (ms)      Crash (ms)     Clean (k/s)     Crash (k/s)\n" +
                            std::string(75, '-') + "\n         100 "))
      << text;
  EXPECT_TRUE(no_test_files(a.dir));
  const Json j = Json::parse(slurp(*a.output));
  EXPECT_EQ(keys_of(j["config"]), (std::vector<std::string>{"devices", "block_size", "data_size"}));
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_EQ(keys_of(j["results"][1]), (std::vector<std::string>{"key_count", "clean_recovery_ms", "crash_recovery_ms",
                                                                "keys_per_second_clean", "keys_per_second_crash"}));
  EXPECT_EQ(j["results"][1]["key_count"], 1000u);
  EXPECT_GT(j["results"][1]["crash_recovery_ms"].get<double>(), 0.0);
}

// Copies `from` to `to` keeping its holes (the test files are large and mostly empty).
void sparse_copy(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0) << from;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0) << to;
  const off_t size = ::lseek(in, 0, SEEK_END);
  ASSERT_EQ(::ftruncate(out, size), 0);
  std::vector<char> buf(1 << 20);
  for (off_t at = ::lseek(in, 0, SEEK_DATA); at >= 0 && at < size;) {
    const off_t hole = ::lseek(in, at, SEEK_HOLE);
    for (off_t p = at; p < hole;) {
      const ssize_t n = ::pread(in, buf.data(), std::min<off_t>(static_cast<off_t>(buf.size()), hole - p), p);
      ASSERT_GT(n, 0);
      ASSERT_EQ(::pwrite(out, buf.data(), static_cast<std::size_t>(n), p), n);
      p += n;
    }
    at = ::lseek(in, hole, SEEK_DATA);
  }
  ::close(in);
  ::close(out);
}

// The crash case models a crash right after its writes: a copy of the drives taken when the
// writes have returned holds them all, with nothing flushed afterwards.
TEST(DriveBenchRecovery, CrashImageHoldsTheAcknowledgedWrites) {
  jt::TempDir tmp;
  std::vector<std::string> image;
  Hooks hooks;
  hooks.after_crash_writes = [&](const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      image.push_back(tmp.file(fmt::format("image-{}.dat", i)));
      sparse_copy(paths[i], image.back());
    }
  };
  recovery::Args a;
  a.dir = tmp.file("bench");
  a.block_size = 65536;
  a.key_counts = {300};
  auto [r, text] = captured([&] { return recovery::run_with(a, hooks); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(image.size(), 2u);
  auto opened = open_target(image, true);
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<storage::jbof::DriveHandle> drives;
  for (auto& o : *opened) {
    storage::jbof::DriveHandle h;
    h.path = o.path;
    h.size_bytes = o.size;
    h.fd = std::move(o.fd);
    drives.push_back(std::move(h));
  }
  auto m = Engine::open(std::move(drives), nullptr, storage::jbof::kDefaultFlapThreshold, false,
                        storage::jbof::KeyCheck{}, nullptr);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_GE((*m)->block_count(), 290u);
}

TEST(DriveBenchRecovery, TwoLoopDevices) {
  jt::TestDrives drives(2, 600ull << 20, true);
  VANTU_SKIP_WITHOUT(drives);
  recovery::Args a;
  a.devices = drives.paths();
  a.block_size = 65536;
  a.key_counts = {0, 200};
  auto [r, text] = captured([&] { return recovery::run(a); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(has(text, "Testing 0 keys... clean: ")) << text;
  EXPECT_TRUE(has(text, "(0 keys/s)")) << text;
  EXPECT_FALSE(has(text, "Results saved")) << text;
}

TEST(DriveBenchFull, RunsTheFourInOrderAndStopsAtTheFirstFailure) {
  jt::TempDir tmp;
  const std::string out_dir = tmp.file("results/nested");
  std::vector<std::string> calls;
  FullRunners stubs;
  stubs.throughput = [&](throughput::Args a) -> vantu::Status {
    calls.push_back("throughput");
    EXPECT_FALSE(a.devices);
    EXPECT_EQ(a.dir, "/x/dir");
    EXPECT_EQ(a.data_sizes, (std::vector<std::uint64_t>{4096, 65536, 262144, 1048576}));
    EXPECT_EQ(a.num_drives, 4u);
    EXPECT_EQ(a.iterations, 1000u);
    EXPECT_EQ(a.threads, 4u);
    EXPECT_EQ(*a.output, out_dir + "/throughput.json");
    return write_result_file(*a.output, "{}");
  };
  stubs.latency = [&](latency::Args a) -> vantu::Status {
    calls.push_back("latency");
    EXPECT_EQ(a.iterations, 5000u);
    EXPECT_EQ(a.data_size, 65536u);
    EXPECT_EQ(*a.output, out_dir + "/latency.json");
    return write_result_file(*a.output, "{}");
  };
  stubs.scalability = [&](scalability::Args a) -> vantu::Status {
    calls.push_back("scalability");
    EXPECT_EQ(a.thread_counts, (std::vector<std::uint64_t>{1, 2, 4, 8}));
    EXPECT_EQ(a.key_counts, (std::vector<std::uint64_t>{1000, 10000, 100000}));
    EXPECT_EQ(a.iterations, 500u);
    return write_result_file(*a.output, "{}");
  };
  stubs.recovery = [&](recovery::Args a) -> vantu::Status {
    calls.push_back("recovery");
    EXPECT_EQ(a.num_drives, 2u);
    EXPECT_EQ(a.data_size, 4096u);
    return write_result_file(*a.output, "{}");
  };
  Full full{"/x/dir", out_dir};
  auto [r, text] = captured([&] { return run_full(full, stubs); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls, (std::vector<std::string>{"throughput", "latency", "scalability", "recovery"}));
  EXPECT_EQ(text,
            "=== vantu Full Benchmark Suite ===\n\n--- Throughput Benchmarks ---\n\n--- Latency Benchmarks ---\n\n--- "
            "Scalability Benchmarks ---\n\n--- Recovery Benchmarks ---\n\n=== Benchmark Suite Complete ===\nResults "
            "saved to: " +
                out_dir + "\n");
  for (const char* f : {"throughput.json", "latency.json", "scalability.json", "recovery.json"})
    EXPECT_TRUE(fs::exists(out_dir + "/" + f)) << f;
  struct stat st {};
  ASSERT_EQ(::stat(out_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  calls.clear();
  stubs.latency = [&](latency::Args) -> vantu::Status {
    calls.push_back("latency");
    return vantu::fail("disk on fire");
  };
  auto [f, ftext] = captured([&] { return run_full(full, stubs); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "disk on fire");
  EXPECT_EQ(calls, (std::vector<std::string>{"throughput", "latency"}));
  EXPECT_FALSE(has(ftext, "Scalability"));

  // An output that cannot be made, or a link, fails before anything is printed.
  const std::string file = tmp.image("plain", 4096);
  fs::create_symlink(tmp.path(), tmp.file("link"));
  for (const std::string& bad : {file + "/sub", tmp.file("link")}) {
    calls.clear();
    auto [u, utext] = captured([&] { return run_full(Full{"/x/dir", bad}, stubs); });
    EXPECT_FALSE(u) << bad;
    EXPECT_EQ(utext, "") << bad;
    EXPECT_TRUE(calls.empty()) << bad;
  }
}

}  // namespace
}  // namespace vantu::main_linux::drivebench
