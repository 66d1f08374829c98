// Mode choice, option lists, latency statistics and report texts of `vantu bench`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "server/src/bench_linux/bench_linux.hpp"
#include "server/src/bench_linux/bench_linux_direct.hpp"
#include "server/src/bench_linux/bench_linux_engine.hpp"
#include "server/src/bench_linux/bench_linux_workers.hpp"

namespace vantu::main_linux::bench_linux {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

std::vector<Nanos> us_list(std::initializer_list<long> us) {
  std::vector<Nanos> v;
  for (long u : us) v.push_back(microseconds(u));
  return v;
}

struct ModeCase {
  const char* what;
  BenchArgs args;
  std::optional<Mode> mode;
  const char* error = "";
};

BenchArgs with(auto f) {
  BenchArgs a;
  f(a);
  return a;
}

TEST(BenchModeChoice, FirstRuleThatAppliesDecides) {
  const std::string gpu_refusal =
      "--gpu-devices supports the direct/--batch RDMA modes and --engine-read; the write-side engine modes stage "
      "through host memory and reject GPU buffers (see engine staging paths)";
  const std::string op_phase =
      "--engine-op requires exactly one of --write-only or --read-only; run the phases as separate invocations with "
      "the same --client-id";
  std::vector<ModeCase> cases = {
      {"default is direct", {}, Mode::Direct},
      {"vllm wins over everything",
       with([](BenchArgs& a) {
         a.vllm = Medium::Host;
         a.engine_batch = true;
         a.gpu_devices = "0";
       }),
       Mode::Vllm},
      {"gpu with engine batch", with([](BenchArgs& a) { a.engine_batch = true, a.gpu_devices = "0"; }), {},
       gpu_refusal.c_str()},
      {"gpu with nixl", with([](BenchArgs& a) { a.nixl = true, a.gpu_devices = "1"; }), {}, gpu_refusal.c_str()},
      {"gpu with engine op", with([](BenchArgs& a) { a.engine_op = true, a.gpu_devices = "1"; }), {},
       gpu_refusal.c_str()},
      {"gpu with engine read is fine", with([](BenchArgs& a) { a.engine_read = true, a.gpu_devices = "0"; }),
       Mode::EngineRead},
      {"engine batch over the others",
       with([](BenchArgs& a) { a.engine_batch = a.engine_op = a.nixl = a.engine_read = true; }), Mode::EngineBatch},
      {"engine batch with batch", with([](BenchArgs& a) { a.engine_batch = a.batch = true; }), {},
       "--engine-batch and --batch are mutually exclusive — pick one"},
      {"engine read over nixl", with([](BenchArgs& a) { a.engine_read = a.nixl = true; }), Mode::EngineRead},
      {"nixl over engine op", with([](BenchArgs& a) { a.nixl = a.engine_op = true; }), Mode::Nixl},
      {"nixl with batch", with([](BenchArgs& a) { a.nixl = a.batch = true; }), {},
       "--nixl is mutually exclusive with --batch / --engine-batch / --engine-read"},
      {"batch alone is direct", with([](BenchArgs& a) { a.batch = true; }), Mode::Direct},
      {"engine op without a phase", with([](BenchArgs& a) { a.engine_op = true, a.client_id = 1; }), {},
       op_phase.c_str()},
      {"engine op with both phases",
       with([](BenchArgs& a) { a.engine_op = a.read_only = a.write_only = true, a.client_id = 1; }), {},
       op_phase.c_str()},
      {"engine op zero threads",
       with([](BenchArgs& a) { a.engine_op = a.write_only = true, a.threads = 0, a.client_id = 1; }), {},
       "--engine-op requires --threads > 0 and --iterations > 0"},
      {"engine op zero iterations",
       with([](BenchArgs& a) { a.engine_op = a.read_only = true, a.iterations = 0, a.client_id = 1; }), {},
       "--engine-op requires --threads > 0 and --iterations > 0"},
      {"engine op without client id", with([](BenchArgs& a) { a.engine_op = a.read_only = true; }), {},
       "--engine-op requires --client-id so the write-only and read-only invocations share a stable key namespace"},
      {"engine op ignores batch",
       with([](BenchArgs& a) { a.engine_op = a.read_only = a.batch = true, a.client_id = 7; }), Mode::EngineOp},
  };
  for (const auto& c : cases) {
    auto m = choose_mode(c.args);
    if (c.mode) {
      ASSERT_TRUE(m) << c.what << ": " << m.error().message();
      EXPECT_EQ(*m, *c.mode) << c.what;
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().message(), c.error) << c.what;
    }
  }
}

TEST(BenchLists, SplitTrimsAndKeepsEmptyPieces) {
  EXPECT_EQ(split_list("a, b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_list("\u00a0a\u3000,,b "), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_list(""), (std::vector<std::string>{""}));
  auto binds = bind_list(std::string("10.0.0.1,"), 1);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0], "10.0.0.1");
  EXPECT_FALSE(binds[1]);
  EXPECT_EQ(bind_list(std::nullopt, 3).size(), 3u);
}

TEST(BenchLists, GpuListErrors) {
  EXPECT_EQ(*parse_gpu_list(" 0, +4,-1"), (std::vector<std::int32_t>{0, 4, -1}));
  EXPECT_EQ(parse_gpu_indexes("0,-1").error().message(), "invalid --gpu-devices '0,-1': device index -1 is negative");
  EXPECT_EQ(parse_gpu_list("0,,1").error().message(),
            "invalid --gpu-devices '0,,1': cannot parse integer from empty string");
  EXPECT_EQ(parse_gpu_list("x").error().message(), "invalid --gpu-devices 'x': invalid digit found in string");
  EXPECT_EQ(parse_gpu_list("2147483648").error().message(),
            "invalid --gpu-devices '2147483648': number too large to fit in target type");
}

TEST(BenchLists, CpuList) {
  EXPECT_EQ(parse_cpu_list("0-2,5,+7,x,4-3, 9"), (std::vector<std::uint32_t>{0, 1, 2, 5, 7, 9}));
}

TEST(BenchKeys, NamespaceIsClientIdXorThreadInHex) {
  EXPECT_EQ(key_namespace(0x10, 1), "11");
  EXPECT_EQ(key_namespace(0, 0), "0");
  EXPECT_EQ(key_namespace(0xdeadbeef, 0xf), "deadbee0");
  EXPECT_EQ(bench_key(42, 3, 7), "c29-t3-bench-7");
  EXPECT_EQ(cap_key(std::string(600, 'k')).size(), 512u);
}

TEST(BenchStats, PercentileRules) {
  auto one = latency_stats(us_list({7}));
  EXPECT_EQ(one.min, microseconds(7));
  EXPECT_EQ(one.avg, microseconds(7));
  EXPECT_EQ(one.p50, microseconds(7));
  EXPECT_EQ(one.p99, microseconds(7));
  EXPECT_EQ(one.max, microseconds(7));

  std::vector<Nanos> hundred;
  for (int i = 99; i >= 0; --i) hundred.push_back(Nanos(i));  // unsorted input
  auto h = latency_stats(hundred);
  EXPECT_EQ(h.p50, Nanos(50));
  EXPECT_EQ(h.p99, Nanos(99));
  EXPECT_EQ(h.min, Nanos(0));
  EXPECT_EQ(h.max, Nanos(99));

  // n = 3: P50 = element 1, P99 = element floor(2.97) = 2; Avg truncated to whole nanoseconds.
  const std::vector<Nanos> three = {Nanos(5), Nanos(1), Nanos(2)};
  auto t = latency_stats(three);
  EXPECT_EQ(t.p50, Nanos(2));
  EXPECT_EQ(t.p99, Nanos(5));
  EXPECT_EQ(t.avg, Nanos(2));

  // n = 250: floor(0.99 * 250) = 247.
  std::vector<Nanos> many;
  for (int i = 0; i < 250; ++i) many.push_back(Nanos(i));
  EXPECT_EQ(latency_stats(many).p99, Nanos(247));
  EXPECT_EQ(latency_stats({}).count, 0u);
}

TEST(BenchReport, PerOpReportText) {
  EXPECT_EQ(format_report("READ", {}, 1 << 20), "");
  // Two 1 MB operations taking 1 ms and 3 ms back to back: 2 MB over 4 ms.
  const auto lat = us_list({3000, 1000});
  EXPECT_EQ(format_report("WRITE", lat, 1000000),
            "\nWRITE Results:\n"
            "  Latency:\n"
            "    Min:       1000.00 µs\n"
            "    Avg:       2000.00 µs\n"
            "    P50:       3000.00 µs\n"
            "    P99:       3000.00 µs\n"
            "    Max:       3000.00 µs\n"
            "  Throughput:\n"
            "          0.50 GB/s\n"
            "          4.00 Gbps\n"
            "           500 IOPS\n");
  // Every operation of the list counts, failed or not; failures add a line of their own.
  for (std::uint64_t failed : {1, 2})
    EXPECT_EQ(format_report("READ", lat, 1000000, failed).substr(format_report("READ", lat, 1000000, failed).find("  Throughput")),
              fmt::format("  Throughput:\n"
                          "          0.50 GB/s\n"
                          "          4.00 Gbps\n"
                          "           500 IOPS\n"
                          "    Failed ops: {} of 2\n",
                          failed));
  // IOPS in the shortest decimal form that reads back as the same value.
  struct Iops {
    std::vector<Nanos> lat;
    const char* text;
  } iops[] = {{us_list({3}), "333333.3333333333"}, {us_list({6}), "166666.66666666666"},
              {us_list({7}), "142857.14285714287"}, {us_list({4}), "250000"}, {us_list({1000, 3000}), "500"}};
  for (const auto& c : iops)
    EXPECT_NE(format_report("READ", c.lat, 1).find(fmt::format("    {:>10} IOPS\n", c.text)), std::string::npos)
        << c.text << "\n" << format_report("READ", c.lat, 1);
  // Zero elapsed time: all rates are 0.
  EXPECT_NE(format_report("READ", std::vector<Nanos>{Nanos(0)}, 10).find("         0 IOPS"), std::string::npos);
  EXPECT_EQ(first_error_line(std::string("connection closed")), "  First error: connection closed\n");
  EXPECT_EQ(first_error_line(std::nullopt), "");
}

TEST(BenchReport, BatchReportText) {
  const std::vector<Nanos> lat = {milliseconds(2), milliseconds(4)};
  EXPECT_EQ(format_batch_report(lat, std::chrono::seconds(2), 3, 1, 1000000),
            "  Per-batch wall (across 2 batches):\n"
            "    Min:        2.00 ms\n"
            "    Avg:        3.00 ms\n"
            "    P50:        4.00 ms\n"
            "    P99:        4.00 ms\n"
            "    Max:        4.00 ms\n"
            "  Aggregate:\n"
            "    Phase wall:  2.00 s\n"
            "    Throughput:  1.50 MB/s (0.01 Gbps)\n"
            "    Successful ops: 3 / 4 (75.0%)\n"
            "    Failed ops:     1\n");
  // A zero wall is floored, not divided by; no attempts at all reads as 0 %.
  auto zero = format_batch_report(lat, Nanos(0), 0, 0, 1);
  EXPECT_NE(zero.find("Throughput:  0.00 MB/s (0.00 Gbps)"), std::string::npos);
  EXPECT_NE(zero.find("Successful ops: 0 / 0 (0.0%)"), std::string::npos);
  // Nothing succeeded: the same lines, with nothing moved.
  EXPECT_EQ(format_batch_report(lat, std::chrono::seconds(2), 0, 128, 1000000),
            "  Per-batch wall (across 2 batches):\n"
            "    Min:        2.00 ms\n"
            "    Avg:        3.00 ms\n"
            "    P50:        4.00 ms\n"
            "    P99:        4.00 ms\n"
            "    Max:        4.00 ms\n"
            "  Aggregate:\n"
            "    Phase wall:  2.00 s\n"
            "    Throughput:  0.00 MB/s (0.00 Gbps)\n"
            "    Successful ops: 0 / 128 (0.0%)\n"
            "    Failed ops:     128\n");
  EXPECT_EQ(batch_progress_line(32, 128, 16, 1000000, 1.0), "\r32/128 (25.0%) | 0.13 Gbps    ");
}

TEST(BenchGates, FailedWorkerReleasesTheOthers) {
  Gates gates(2, 3);
  auto waiter = [&] {
    bool first = gates.pass(0);
    bool second = gates.pass(1);
    return std::pair{first, second};
  };
  auto w1 = std::async(std::launch::async, waiter);
  auto w2 = std::async(std::launch::async, waiter);
  // The third party fails before its first barrier and still passes both.
  gates.fail_from(0);
  ASSERT_EQ(w1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(w2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(w1.get(), (std::pair{false, false}));
  EXPECT_EQ(w2.get(), (std::pair{false, false}));

  // Parties that never started are stood in for.
  Gates partial(1, 2);
  auto one = std::async(std::launch::async, [&] { return partial.pass(0); });
  partial.release_missing(1);
  ASSERT_EQ(one.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(one.get());
}

TEST(BenchWorkers, EscapedFaultIsAPanicAndTheOthersStillReport) {
  Workers<int> workers;
  Gates gates(1, 3);
  ASSERT_TRUE(workers.start(
      3,
      [&](std::size_t i) -> int {
        gates.pass(0);
        if (i == 1) throw std::runtime_error("boom");
        return static_cast<int>(i) * 10;
      },
      &gates));
  auto& outcomes = workers.join();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].result, 0);
  EXPECT_TRUE(outcomes[1].panicked());
  EXPECT_EQ(outcomes[2].result, 20);
  EXPECT_TRUE(workers.all_finished());
}

TEST(BenchEngineSetup, CountChecks) {
  struct Case {
    const char* what;
    EngineShape shape;
    bool devices_even_with_tcp;
    BenchArgs args;
    const char* error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"batch tcp two servers one device", EngineShape::Staged, false,
       with([](BenchArgs& a) { a.tcp = true, a.servers = "a:1,b:2"; }), ""},
      {"batch rdma mismatch", EngineShape::Staged, false, with([](BenchArgs& a) { a.servers = "a:1,b:2"; }),
       "Number of devices (1) must match number of servers (2)"},
      {"nixl checks devices with tcp", EngineShape::Plugin, true,
       with([](BenchArgs& a) { a.tcp = true, a.servers = "a:1,b:2"; }),
       "Number of devices (1) must match number of servers (2)"},
      {"per-op device mismatch", EngineShape::PerOp, false,
       with([](BenchArgs& a) { a.servers = "a:1,b:2", a.devices = "m0,m1,m2"; }),
       "--engine-op: number of --devices (3) must match --servers (2)"},
      {"per-op bind short even with tcp", EngineShape::PerOp, false,
       with([](BenchArgs& a) { a.tcp = true, a.servers = "a:1,b:2", a.bind = "10.0.0.1"; }),
       "--engine-op: number of --bind addresses (1) must match --servers (2)"},
      {"per-op tcp", EngineShape::PerOp, false, with([](BenchArgs& a) { a.tcp = true, a.servers = "a:1, b:2"; }), ""},
  };
  for (const auto& c : cases) {
    auto s = check_engine_counts(c.args, c.shape, c.devices_even_with_tcp);
    if (*c.error == 0) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().message(), c.error) << c.what;
    }
  }
}

TEST(BenchEngineSetup, ConfigFromOptions) {
  BenchArgs a;
  a.servers = "h1:1, h2:2";
  a.devices = "m0,m1";
  a.bind = ",10.0.0.2";
  a.auth_key = std::string(64, 'a');
  a.connections = 0;
  a.batch_size = 0;
  a.engine_staging_mb = 64;
  a.engine_slot_mb = 4;
  a.rc = true;
  auto c = engine_config(a, EngineShape::Staged);
  EXPECT_EQ(c.servers, (std::vector<std::string>{"h1:1", "h2:2"}));
  EXPECT_EQ(c.rdma_devices, (std::vector<std::string>{"m0", "m1"}));
  ASSERT_EQ(c.bind_addresses.size(), 2u);
  EXPECT_FALSE(c.bind_addresses[0]);
  EXPECT_EQ(c.bind_addresses[1], "10.0.0.2");
  EXPECT_EQ(c.transport, vantu_client::engine::TransportMode::RdmaRc);
  EXPECT_EQ(c.num_connections, 1u);
  EXPECT_EQ(c.max_batch_size, 1u);
  EXPECT_EQ(c.staging_size_mb, 64u);
  EXPECT_EQ(c.staging_slot_mb, 4u);
  a.tcp = true;
  auto p = engine_config(a, EngineShape::PerOp);
  EXPECT_EQ(p.transport, vantu_client::engine::TransportMode::Tcp);
  EXPECT_EQ(p.max_batch_size, 64u);
  EXPECT_EQ(p.staging_slot_mb, 16u);
  a.tcp = a.rc = false;
  EXPECT_EQ(engine_config(a, EngineShape::Plugin).transport, vantu_client::engine::TransportMode::Rdma);
}

TEST(BenchDirect, RailChecks) {
  struct Case {
    const char* what;
    BenchArgs args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tcp two servers one device", with([](BenchArgs& a) { a.tcp = true, a.servers = "a:1,b:2"; }),
       "Number of servers (2) must match number of devices (1)"},
      {"bind count", with([](BenchArgs& a) { a.bind = "1.1.1.1,"; }),
       "Number of bind addresses (2) must match number of servers (1)"},
      {"negative gpu", with([](BenchArgs& a) { a.gpu_devices = "0,-3"; }),
       "invalid --gpu-devices '0,-3': device index -3 is negative"},
      {"gpu over tcp", with([](BenchArgs& a) { a.tcp = true, a.gpu_devices = "0"; }),
       "--gpu-devices needs the RDMA data path; the TCP path cannot send from GPU memory"},
  };
  for (const auto& c : cases) {
    auto r = direct_rails(c.args);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  BenchArgs two = with([](BenchArgs& a) { a.servers = "a:1,b:2", a.devices = "m0,m1", a.gpu_devices = "0"; });
  auto rails = direct_rails(two);
  ASSERT_TRUE(rails);
  EXPECT_EQ((*rails)[0].gpu, 0);
  EXPECT_EQ((*rails)[1].gpu, 0);
  two.gpu_devices = "0,4";
  EXPECT_EQ((*direct_rails(two))[1].gpu, 4);
}

TEST(BenchDirect, HeaderText) {
  BenchArgs a = with([](BenchArgs& x) {
    x.tcp = true, x.servers = "a:1,b:2", x.devices = "m0,m1", x.bind = "10.0.0.1,", x.threads = 3;
    x.iterations = 10, x.block_size = 4096, x.batch = true, x.batch_size = 8;
  });
  auto rails = direct_rails(a);
  ASSERT_TRUE(rails);
  EXPECT_EQ(direct_header(a, *rails),
            "vantu TCP Benchmark\n"
            "==========================\n"
            "Rails: 2 (multi-NIC aggregation)\n"
            "  Rail 0: tcp (10.0.0.1) -> a:1\n"
            "  Rail 1: tcp -> b:2\n"
            "Threads: 3 (1 per rail)\n"
            "Block size: 4096 bytes (4 KB)\n"
            "Iterations per thread: 10\n"
            "Batch mode: ENABLED (batch_size=8)\n"
            "Total iterations: 60 (30 writes + 30 reads)\n"
            "Total data: 0.00 GB per phase\n\n");
  a.read_only = a.write_only = true;
  EXPECT_NE(direct_header(a, *rails).find("Total iterations: 30 (0 writes + 0 reads)"), std::string::npos);
}

TEST(BenchDirect, ReportCountsEveryOperation) {
  BenchArgs a = with([](BenchArgs& x) { x.threads = 2, x.block_size = 1000000; });
  DirectTotals t;
  t.rails.resize(2);
  t.write_latencies = us_list({1000, 1000, 1000, 1000});
  t.write_failed = 1;
  t.bytes_written = 3000000;
  t.write_time = milliseconds(4);
  t.rails[0] = {2000000, 0, milliseconds(2), Nanos(0)};
  t.rails[1] = {1000000, 0, milliseconds(4), Nanos(0)};
  t.deletes = 10;
  t.delete_time = milliseconds(5);
  t.errors = {"not found"};
  const std::string r = direct_report(a, t, {"m0", "m1"});
  EXPECT_EQ(r.find("First distinct per-op errors:\n  - not found\n\n"), 0u);
  EXPECT_NE(r.find("          1000 IOPS\n    Failed ops: 1 of 4\n"), std::string::npos);
  EXPECT_NE(r.find("  Per-Rail Throughput:\n    Rail 0 (m0):       8.00 Gbps\n    Rail 1 (m1):       2.00 Gbps\n"),
            std::string::npos);
  EXPECT_NE(r.find("  Aggregate Throughput (2 threads, 2 rails):\n          0.75 GB/s\n          6.00 Gbps\n"),
            std::string::npos);
  EXPECT_NE(r.find("\nDELETE Results:\n        2000 IOPS\n          10 total deletes\n       0.005 seconds\n"),
            std::string::npos);
  EXPECT_EQ(r.find("READ"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\nBenchmark complete.\n"));
  // A phase in which every operation failed still shows its figures.
  t.write_failed = 4;
  const std::string all = direct_report(a, t, {"m0", "m1"});
  EXPECT_NE(all.find("    Failed ops: 4 of 4\n  Per-Rail Throughput:\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  Aggregate Throughput (2 threads, 2 rails):\n"), std::string::npos) << all;
  // One rail: no per-rail lines.
  t.rails.resize(1);
  EXPECT_EQ(direct_report(a, t, {"m0"}).find("Per-Rail"), std::string::npos);
}

// The run's error: one line of failures, each hint of theirs once, then what the failures say
// stopped the run. The probes stand in for the servers and record whom they were asked about.
TEST(BenchDirect, FailureSummarySaysWhatStoppedTheRun) {
  const std::string http =
      "connection closed\n10.0.0.1:9901 answered in HTTP: it looks like an HTTP port, such as a vantu server's admin "
      "port; the data port is the admin port minus one (10.0.0.1:9900)";
  const std::string run = "this run writes 24 values of 4194304 bytes (96 MiB)";
  struct Case {
    const char* what;
    std::vector<WorkerFailure> failures;
    std::optional<StoreRoom> room;
    bool accepts;
    std::string message;
    std::vector<std::string> asked;  // "room <server>" and "accepts <server>", in order
  };
  const std::vector<Case> cases = {
      {"an HTTP answer, hinted once", {{"10.0.0.1:9901", http}, {"10.0.0.1:9901", http}}, std::nullopt, false,
       "2 of 2 benchmark workers failed: connection closed; connection closed\n" + http.substr(18), {}},
      {"a server that went away",
       {{"10.0.0.1:9900", "connection closed"}, {"10.0.0.1:9900", std::string(kStoppedByOther)}},
       std::nullopt, false,
       "2 of 2 benchmark workers failed: connection closed; stopped because another bench worker failed\nthe server "
       "10.0.0.1:9900 went away during the run: it closed the connection and refuses new ones; start it again (its "
       "log says why it stopped), then rerun",
       {"accepts 10.0.0.1:9900"}},
      {"a server that still listens", {{"10.0.0.2:9900", "connection closed"}}, std::nullopt, true,
       "1 of 2 benchmark workers failed: connection closed\nthe server 10.0.0.2:9900 closed the connection during the "
       "run and accepts new ones: it is restarting or shutting down, or it dropped this client (its log says which)",
       {"accepts 10.0.0.2:9900"}},
      {"a value larger than the whole store", {{"10.0.0.1:9900", "TcpPut: server error NoSpace"}},
       StoreRoom{false, 4 << 20}, false,
       "1 of 2 benchmark workers failed: TcpPut: server error NoSpace\na value of 4194304 bytes (4 MiB) can never "
       "fit: the server's whole store holds 4 MiB and a write may fill it to at most 94%, so retrying will not help; "
       "lower --block-size, or give the server more room (storage.max_size)",
       {"room 10.0.0.1:9900"}},
      {"a value above 94% of a file store", {{"10.0.0.1:9900", "TcpPut: server error NoSpace"}},
       StoreRoom{true, 4400000}, false,
       "1 of 2 benchmark workers failed: TcpPut: server error NoSpace\na value of 4194304 bytes (4 MiB) can never "
       "fit: the server's whole store holds 4.1 MiB and a write may fill it to at most 94%, so retrying will not help; "
       "lower --block-size, or give the server more room (storage.drives[].max_size of each file in file mode, or "
       "larger or more drives in direct mode)",
       {"room 10.0.0.1:9900"}},
      {"a full memory store", {{"10.0.0.1:9900", "TcpPut: server error NoSpace"}}, StoreRoom{false, 64 << 20}, false,
       "1 of 2 benchmark workers failed: TcpPut: server error NoSpace\nthe server's store is full: it evicts only "
       "values idle for at least 500 ms (none with eviction off), and " + run +
           "; lower --threads, --iterations or --block-size, or give the server a larger storage.max_size (a memory "
           "store also holds what earlier runs wrote until it restarts)",
       {"room 10.0.0.1:9900"}},
      {"a full file store", {{"10.0.0.2:9900", "TcpPut: server error NoSpace"}}, StoreRoom{true, 64 << 20}, false,
       "1 of 2 benchmark workers failed: TcpPut: server error NoSpace\nthe server's store is full: it evicts only "
       "values idle for at least 500 ms (none with eviction off), and " + run +
           "; lower --threads, --iterations or --block-size, or give the server more room (storage.drives[].max_size "
           "of each file in file mode, or larger or more drives in direct mode; the store also keeps what earlier "
           "runs wrote, across restarts)",
       {"room 10.0.0.2:9900"}},
      {"a full store whose admin API did not answer", {{"10.0.0.1:9900", "TcpPut: server error NoSpace"}}, std::nullopt,
       false,
       "1 of 2 benchmark workers failed: TcpPut: server error NoSpace\nthe server's store is full: it evicts only "
       "values idle for at least 500 ms (none with eviction off), and " + run +
           "; lower --threads, --iterations or --block-size, or give the server more room (storage.max_size in "
           "memory mode, storage.drives[].max_size of each file in file mode); a single value that needs more than "
           "94% of the whole store never fits, whatever is deleted",
       {"room 10.0.0.1:9900"}},
      {"a value gone before its read", {{"10.0.0.1:9900", "thread 1: TCP get returned NotFound for key 3"}},
       StoreRoom{false, 64 << 20}, false,
       "1 of 2 benchmark workers failed: thread 1: TCP get returned NotFound for key 3\na value this run wrote was "
       "gone when it was read back: the store evicted it to make room, or another client deleted it, and " + run +
           "; lower --threads, --iterations or --block-size, or give the server a larger storage.max_size (a memory "
           "store also holds what earlier runs wrote until it restarts)",
       {"room 10.0.0.1:9900"}},
      {"nothing listens at the address", {{"10.0.0.1:9900", "Connection refused (os error 111)"},
                                           {"10.0.0.1:9900", "Connection refused (os error 111)"}},
       std::nullopt, false,
       "2 of 2 benchmark workers failed: Connection refused (os error 111); Connection refused (os error 111)\n"
       "nothing accepts connections on 10.0.0.1:9900: start a vantu server there, or name a running one with "
       "--servers",
       {}},
      {"nothing to add", {{"10.0.0.1:9900", "TCP request timed out after 30s"}}, std::nullopt, false,
       "1 of 2 benchmark workers failed: TCP request timed out after 30s", {}},
  };
  BenchArgs a = with([](BenchArgs& x) { x.threads = 2, x.iterations = 10, x.warmup = 2, x.block_size = 4 << 20; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    FailureProbes probes;
    probes.store_room = [&](const std::string& s) {
      asked.push_back("room " + s);
      return c.room;
    };
    probes.accepts = [&](const std::string& s) {
      asked.push_back("accepts " + s);
      return c.accepts;
    };
    EXPECT_EQ(failure_summary(a, c.failures, probes), c.message);
    EXPECT_EQ(asked, c.asked);
  }
  // A read-only run that finds nothing names the client id, whatever the store.
  a.read_only = true;
  FailureProbes none;
  none.store_room = [](const std::string&) -> std::optional<StoreRoom> { ADD_FAILURE() << "asked"; return {}; };
  EXPECT_EQ(failure_summary(a, {{"s:1", "thread 0: TCP get returned NotFound for key 0"}}, none),
            "1 of 2 benchmark workers failed: thread 0: TCP get returned NotFound for key 0\na read-only run reads what "
            "an earlier --write-only run stored under the same --client-id (by default each run uses its process id): "
            "pass that run's --client-id");
}

// A missing RDMA device says what the host has and that --tcp exists, on a line of its own.
TEST(BenchDirect, MissingRdmaDeviceHintNamesTheDevicesAndTcp) {
  EXPECT_EQ(rdma_device_hint({}), "this host has no RDMA device: add --tcp to run the benchmark over TCP");
  EXPECT_EQ(rdma_device_hint({"mlx5_1", "rxe0"}),
            "this host's RDMA devices are mlx5_1, rxe0: name them with --devices, or add --tcp to run the benchmark "
            "over TCP");
}

TEST(BenchDirect, ServerThatListensAcceptsAndAClosedPortRefuses) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string server = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  EXPECT_TRUE(accepts_connections(server, std::chrono::seconds(2)));
  ::close(fd);
  EXPECT_FALSE(accepts_connections(server, std::chrono::seconds(2)));
  // Nothing that answers on the port above a data port: no store to tell of.
  EXPECT_EQ(ask_store_room(server), std::nullopt);
  EXPECT_EQ(ask_store_room("no port"), std::nullopt);
}

}  // namespace
}  // namespace vantu::main_linux::bench_linux

namespace vantu::main_linux::bench_linux {
namespace {

// The plugin write path behind the transfer interface: what each batch carried, where, and
// whether the bytes under every descriptor were the 0xAB block; `fail_key` fails that entry.
class RecordingXfer : public KvTransfer {
 public:
  std::mutex mu;
  std::map<std::string, std::set<std::string>> keys_by_server;
  std::vector<std::pair<void*, std::uint64_t>> registered, deregistered;
  std::size_t bad_bytes = 0, batches = 0;
  std::string fail_key;

  vantu::Status ensure_connection(const std::string&) override { return {}; }
  vantu::Status register_memory(void* p, std::uint64_t len) override {
    std::lock_guard l(mu);
    registered.emplace_back(p, len);
    return {};
  }
  void deregister_memory(void* p, std::uint64_t len) override {
    std::lock_guard l(mu);
    deregistered.emplace_back(p, len);
  }
  std::vector<vantu::Status> batch_xfer_for_server(const std::string& server, std::span<const SlotDescriptor> descs,
                                                   bool write) override {
    std::lock_guard l(mu);
    ++batches;
    std::vector<vantu::Status> out;
    for (const auto& d : descs) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(d.local_addr);
      if (!write || d.remote_offset != 0 || std::any_of(p, p + d.length, [](std::uint8_t b) { return b != 0xAB; }))
        ++bad_bytes;
      keys_by_server[server].insert(d.key);
      out.push_back(d.key == fail_key ? vantu::Status(vantu::fail("server: NoSpace")) : vantu::Status());
    }
    return out;
  }
};

template <class F>
std::pair<vantu::Status, std::string> captured(F f) {
  ::testing::internal::CaptureStdout();
  vantu::Status s = f();
  return {std::move(s), ::testing::internal::GetCapturedStdout()};
}

BenchArgs nixl_args() {
  BenchArgs a;
  a.nixl = true;
  a.servers = "10.0.0.1:9900, 10.0.0.2:9900";
  a.devices = "c0,c1";
  a.threads = 3;
  a.iterations = 4;
  a.warmup = 1;
  a.batch_size = 5;
  a.block_size = 4096;
  a.auth_key = std::string(64, 'a');
  return a;
}

TEST(BenchNixl, WritesEveryBatchFromTheRegisteredBufferToTheThreadsServer) {
  auto xfer = std::make_shared<RecordingXfer>();
  KvTransferFactory factory = [&](const vantu_client::engine::PluginConfig& c) -> vantu::Result<std::shared_ptr<KvTransfer>> {
    EXPECT_EQ(c.transport, vantu_client::engine::TransportMode::Rdma);
    EXPECT_EQ(c.max_batch_size, 5u);
    return xfer;
  };
  auto [r, out] = captured([&] { return run_nixl(nixl_args(), factory); });
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(xfer->bad_bytes, 0u);
  EXPECT_EQ(xfer->batches, 3u * (4 + 1));
  // Threads 0 and 2 write to the first server, thread 1 to the second.
  const auto& a = xfer->keys_by_server["10.0.0.1:9900"];
  const auto& b = xfer->keys_by_server["10.0.0.2:9900"];
  EXPECT_EQ(a.size(), 2u * 5 * 5);
  EXPECT_EQ(b.size(), 1u * 5 * 5);
  EXPECT_TRUE(a.contains("nixl-t0-warm-0-4") && a.contains("nixl-t2-bench-3-0") && b.contains("nixl-t1-bench-0-0"));
  // Each thread registers its one buffer and withdraws exactly that range.
  ASSERT_EQ(xfer->registered.size(), 3u);
  std::sort(xfer->registered.begin(), xfer->registered.end());
  std::sort(xfer->deregistered.begin(), xfer->deregistered.end());
  EXPECT_EQ(xfer->registered, xfer->deregistered);
  EXPECT_EQ(xfer->registered[0].second, 5u * 4096);
  for (const char* needle :
       {"vantu Engine::batch_xfer_for_server (NIXL plugin write path) benchmark\n==========================\n",
        "Threads (sharing one Engine): 3\nServers: 10.0.0.1:9900,10.0.0.2:9900\nDevices: c0,c1\n"
        "Per-batch payload: 5 entries × 4096 bytes (4 KB)\nPer-thread iterations: 4 (warmup 1)\nTotal ops: 60 (0.00 GB)\n\n",
        "\nNIXL_PLUGIN_PATH Results:\n  Per-batch wall (across 12 batches):\n", "    Successful ops: 60 / 60 (100.0%)\n",
        "    Failed ops:     0\n"})
    EXPECT_NE(out.find(needle), std::string::npos) << needle << "\n" << out;
  EXPECT_EQ(out.find("Staging pool"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\nBenchmark complete.\n")) << out;
}

TEST(BenchNixl, FailedEntriesAreCountedAndTheRunSucceeds) {
  auto xfer = std::make_shared<RecordingXfer>();
  xfer->fail_key = "nixl-t0-bench-2-3";
  KvTransferFactory factory = [&](const auto&) -> vantu::Result<std::shared_ptr<KvTransfer>> { return xfer; };
  auto a = nixl_args();
  a.threads = 1;
  auto [r, out] = captured([&] { return run_nixl(a, factory); });
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_NE(out.find("    Successful ops: 19 / 20 (95.0%)\n    Failed ops:     1\n"
                     "  First error: server: NoSpace (key nixl-t0-bench-2-3)\n\nBenchmark complete.\n"),
            std::string::npos)
      << out;
}

TEST(BenchNixl, RefusalsComeBeforeTheHeader) {
  KvTransferFactory broken = [](const auto&) -> vantu::Result<std::shared_ptr<KvTransfer>> {
    return vantu::fail("no RDMA rail for 10.0.0.1:9900");
  };
  auto [r, out] = captured([&] { return run_nixl(nixl_args(), broken); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "Engine::new: no RDMA rail for 10.0.0.1:9900");
  EXPECT_EQ(out, "");
  auto counts = nixl_args();
  counts.devices = "c0";
  counts.tcp = true;
  auto [c, cout] = captured([&] { return run_nixl(counts, broken); });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Number of devices (1) must match number of servers (2)");
  auto none = nixl_args();
  none.threads = 0;
  KvTransferFactory idle = [](const auto&) -> vantu::Result<std::shared_ptr<KvTransfer>> {
    return std::shared_ptr<KvTransfer>(std::make_shared<RecordingXfer>());
  };
  auto [z, zout] = captured([&] { return run_nixl(none, idle); });
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "no batches completed");
}

}  // namespace
}  // namespace vantu::main_linux::bench_linux
