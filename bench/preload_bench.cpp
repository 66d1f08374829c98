// vantu-preload against a real `vantu start` child (memory mode) on loopback.
//
// Throughput: `cp` of a 256 MiB file into the cache prefix and `cat` of it to /dev/null, both
// under LD_PRELOAD, in GB/s, each iteration beside one-thread Engine::put or Engine::get of a
// 256 MiB value in this process; the summary prints each as a share of its engine reference
// (target: 70%).
//
// Pass-through cost: open plus close of a file outside the prefix in this process (libc alone),
// and the same benchmark run by this program again as a child under LD_PRELOAD with the prefix
// set; the summary prints how much slower the preloaded run is (target: at most 10%).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/e2e_server_bench_util.hpp"
#include "bench/engine_bench_util.hpp"
#include "client/src/engine/engine.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;

constexpr std::size_t kValue = 256u << 20;
constexpr const char* kChildMarker = "VANTU_PRELOAD_BENCH_CHILD";

using vantu::bench::view;

// Best-of and total figures each throughput benchmark leaves for the summary.
struct Rate {
  double bytes = 0, seconds = 0;
  double gbps() const { return seconds > 0 ? bytes / 1e9 / seconds : 0; }
};
std::map<std::string, Rate> g_rates;

struct Fixture {
  std::unique_ptr<vantu::e2e::E2eServer> server;
  std::shared_ptr<Engine> engine;
  fs::path dir;
  fs::path source;  // the 256 MiB file cp reads
  std::string prefix;
  std::vector<std::uint8_t> value;

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static std::once_flag once;
  static Fixture f;
  std::call_once(once, [] {
    f.server = vantu::bench::start_server();
    f.engine = vantu::bench::tcp_engine(f.server->address(), std::nullopt, PluginConfig{}.num_connections);
    char tmpl[] = "/tmp/vantu-preload-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::exit(1);
    f.dir = tmpl;
    f.prefix = (f.dir / "cache").string();
    f.value.resize(kValue);
    for (std::size_t i = 0; i < kValue; i += 8) f.value[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    f.source = f.dir / "source";
    std::ofstream(f.source, std::ios::binary).write(reinterpret_cast<const char*>(f.value.data()), kValue);
  });
  return f;
}

std::vector<std::string> child_env(const Fixture& f) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VANTU_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string("LD_PRELOAD=") + PRELOAD_LIB);
  env.push_back("VANTU_CACHE_DIR_PREFIX=" + f.prefix);
  env.push_back("VANTU_SERVERS=" + f.server->address());
  env.push_back("VANTU_TRANSPORT=tcp");
  env.push_back("VANTU_RDMA_DEVICES=");
  env.push_back("VANTU_LOG=off");
  return env;
}

// Runs a program to its end with stdout going to `out`; its exit status.
int run(std::vector<std::string> args, const std::vector<std::string>& env, const char* out = "/dev/null") {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each iteration measures the engine and the program back to back, so both meet the same load
// on a shared machine; the iteration time is the program's.
void report(benchmark::State& state, const std::string& program, const std::string& engine, double program_s,
            double engine_s) {
  auto& p = g_rates[program];
  auto& e = g_rates[engine];
  p.bytes += kValue;
  p.seconds += program_s;
  e.bytes += kValue;
  e.seconds += engine_s;
  state.SetIterationTime(program_s);
  state.counters["GB/s"] = p.gbps();
  state.counters["engine_GB/s"] = e.gbps();
  state.counters["share_%"] = e.gbps() > 0 ? 100.0 * p.gbps() / e.gbps() : 0;
}

void BM_CpIntoPrefixVsPut(benchmark::State& state) {
  auto& f = fixture();
  const auto env = child_env(f);
  const std::string key = f.prefix + "/engine";
  for (auto _ : state) {
    auto t = Clock::now();
    auto r = f.engine->put(view(key), f.value);
    const double engine_s = seconds_since(t);
    if (!r) return state.SkipWithError(r.error().one_line().c_str());
    t = Clock::now();
    const int rc = run({"cp", f.source.string(), f.prefix + "/cp"}, env);
    const double cp_s = seconds_since(t);
    if (rc != 0) return state.SkipWithError("cp into the prefix failed");
    report(state, "cp", "put", cp_s, engine_s);
  }
}

void BM_CatFromPrefixVsGet(benchmark::State& state) {
  auto& f = fixture();
  const auto env = child_env(f);
  const std::string key = f.prefix + "/engine";
  if (!f.engine->put(view(key), f.value)) return state.SkipWithError("put failed");
  if (run({"cp", f.source.string(), f.prefix + "/cat"}, env) != 0) return state.SkipWithError("cp failed");
  for (auto _ : state) {
    auto t = Clock::now();
    auto r = f.engine->get(view(key));
    const double engine_s = seconds_since(t);
    if (!r || !*r || (*r)->size() != kValue) return state.SkipWithError("get failed");
    t = Clock::now();
    const int rc = run({"cat", f.prefix + "/cat"}, env);
    const double cat_s = seconds_since(t);
    if (rc != 0) return state.SkipWithError("cat from the prefix failed");
    report(state, "cat", "get", cat_s, engine_s);
  }
}

BENCHMARK(BM_CpIntoPrefixVsPut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_CatFromPrefixVsGet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// A file that exists outside the prefix, opened and closed.
std::string g_plain_file;

void BM_OpenClose(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::open(g_plain_file.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  }
}
// Repeated, and compared by the fastest repetition of each side, so that load from other
// processes on the machine weighs as little as possible.
BENCHMARK(BM_OpenClose)->MinTime(0.5)->Repetitions(5);

// The same benchmark in a copy of this program loaded with the library; its real time per
// open plus close in ns, or a negative figure when the child failed.
double preloaded_open_close(const std::string& self, const std::string& file, double libc_ns) {
  char tmpl[] = "/tmp/vantu-preload-bench-json-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return -1;
  ::close(fd);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VANTU_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string("LD_PRELOAD=") + PRELOAD_LIB);
  env.push_back("VANTU_CACHE_DIR_PREFIX=/nonexistent-vantu-cache");
  env.push_back(std::string(kChildMarker) + "=" + file);
  const int rc = run({self, "--benchmark_filter=^BM_OpenClose", "--benchmark_format=json"}, env, tmpl);
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(tmpl);
  if (rc != 0) return -1;
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.contains("benchmarks") || doc["benchmarks"].empty()) return -1;
  double ns = -1;
  for (const auto& b : doc["benchmarks"]) {
    if (b.value("run_type", "iteration") != "iteration") continue;
    double t = b.value("real_time", -1.0);
    if (b.value("time_unit", "ns") == "us") t *= 1e3;
    if (t > 0 && (ns < 0 || t < ns)) ns = t;
  }
  if (ns < 0) return -1;
  std::printf("%-40s %12.1f ns   (fastest of 5 in a child under LD_PRELOAD; libc %.1f ns)\n",
              "BM_OpenClose/preloaded", ns, libc_ns);
  return ns;
}

// The libc figure of this run (its fastest repetition), picked up from the console report.
class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().rfind("BM_OpenClose", 0) != 0 || r.iterations <= 0 || r.run_type != Run::RT_Iteration)
        continue;
      const double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
      if (open_close_ns < 0 || ns < open_close_ns) open_close_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double open_close_ns = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const char* child = std::getenv(kChildMarker);
  if (child) {
    // The preloaded copy: the pass-through benchmark only, in JSON for the parent.
    g_plain_file = child;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  char tmpl[] = "/tmp/vantu-preload-bench-open-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return 1;
  ::close(fd);
  g_plain_file = tmpl;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Capture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double preloaded = -1;
  if (reporter.open_close_ns > 0)
    preloaded = preloaded_open_close(fs::canonical("/proc/self/exe").string(), g_plain_file, reporter.open_close_ns);
  ::unlink(tmpl);

  std::printf("\nsummary\n");
  auto share = [](const char* what, const char* a, const char* b) {
    if (!g_rates.count(a) || !g_rates.count(b)) return;
    const double x = g_rates[a].gbps(), y = g_rates[b].gbps();
    std::printf("  %-28s %.2f GB/s vs Engine::%s %.2f GB/s: %.0f%% (target >= 70%%)\n", what, x, b, y,
                y > 0 ? 100.0 * x / y : 0.0);
  };
  share("cp into the prefix", "cp", "put");
  share("cat from the prefix", "cat", "get");
  if (reporter.open_close_ns > 0 && preloaded > 0)
    std::printf("  open+close outside the prefix: %.1f ns preloaded vs %.1f ns libc: %+.1f%% (target <= +10%%)\n",
                preloaded, reporter.open_close_ns, 100.0 * (preloaded / reporter.open_close_ns - 1));
  else if (reporter.open_close_ns > 0)
    std::printf("  open+close under LD_PRELOAD: the child run failed\n");
  return 0;
}
