// The web console of a real `vantu start` child in Debian's chromium, driven by playwright-core
// (console_e2e.mjs): a memory store after a few hundred puts of 1 MiB, with an hour of history loaded
// from its history file, and a file store's figures beside those of `vantu admin status`. Without
// chromium or the npm packages it skips with the reason, except under CI, where it fails.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/src/history/history.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/e2e_spawn.hpp"
#include "tests/e2e/start_kv_client.hpp"

namespace {

namespace fs = std::filesystem;

void missing(const std::string& what) {
  if (std::getenv("CI")) FAIL() << what << " (run scripts/install-deps.sh)";
  GTEST_SKIP() << what << " (run scripts/install-deps.sh)";
}

// console_e2e.mjs against the console of the server at `admin_port`, with `extra` arguments: its
// exit status and output.
std::pair<int, std::string> run_console(std::uint16_t admin_port, const std::string& extra) {
  const std::string cmd = fmt::format("'{}' '{}/console_e2e.mjs' --url http://127.0.0.1:{}/ --chromium '{}' --web '{}' --screenshot '{}'{} 2>&1",
                                      VANTU_NODE, VANTU_E2E_DIR, admin_port, VANTU_CHROMIUM, VANTU_WEB, VANTU_SCREENSHOT, extra);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// `vantu admin --servers <admin URL> status ...`, colourless on a pipe.
vantu::e2e::Proc admin_status(std::uint16_t admin_port, std::vector<std::string> flags) {
  std::vector<std::string> args = {VANTU_BIN, "admin", "--servers", fmt::format("http://127.0.0.1:{}", admin_port), "status"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_COLOR=1"};
  return vantu::e2e::run_piped(std::move(args), std::move(env), std::chrono::seconds(60));
}

// A history file whose hour series holds the last ten minutes, each minute storing `bytes` in
// `ops` TCP puts: what the server would have sampled had it run them, without waiting a minute.
void write_hour_history(const fs::path& path, std::uint64_t bytes, std::uint64_t ops) {
  namespace history = vantu::main_linux::history;
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  std::vector<history::HistorySample> hour;
  for (std::uint64_t m = 10; m >= 1; --m) {
    history::HistorySample s;
    s.ts_unix = now - 60 * m;
    s.tcp_put_bytes = bytes;
    s.tcp_put_ops = ops;
    s.tcp_put_latency_us = 250;
    s.memory_total_bytes = 1 << 30;
    hour.push_back(s);
  }
  const auto st = history::MetricsHistory(hour, {}).persist(path.string());
  ASSERT_TRUE(st.has_value()) << st.error().render();
}

TEST(ConsoleE2e, OverviewAndLiveMetricsInChromium) {
  if (!fs::exists(VANTU_CHROMIUM)) return missing(fmt::format("{} is missing", VANTU_CHROMIUM));
  if (!fs::exists(fs::path(VANTU_WEB) / "node_modules/playwright-core")) return missing("assets/node_modules is missing");

  // 16 MiB a minute in 120 puts: 273 KiB/s and 2 puts/s on the hour's charts.
  const std::uint64_t minute_bytes = 16 << 20, minute_ops = 120;
  char tmpl[] = "/tmp/vantu-console-history-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path history_dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{history_dir};
  write_hour_history(history_dir / "history.bin", minute_bytes, minute_ops);

  std::string why;
  vantu::e2e::ServerOptions opts;
  opts.metrics_history_path = (history_dir / "history.bin").string();
  auto server = vantu::e2e::E2eServer::start(opts, &why);
  ASSERT_TRUE(server) << why;
  vantu::e2e::KvClient client(vantu_proto::AuthKey::development());
  auto c = client.connect("127.0.0.1", server->port());
  ASSERT_TRUE(c.has_value()) << c.error();
  // 300 MiB in the memory store: the console shows that fill.
  const std::string value(1 << 20, 'v');
  for (int i = 0; i < 300; ++i) {
    auto p = client.put(fmt::format("console-e2e-{}", i), value);
    ASSERT_TRUE(p.has_value()) << p.error();
  }

  const std::string shot = VANTU_SCREENSHOT;
  const auto [st, out] = run_console(server->admin_port(), fmt::format(" --minute '{} {}'", minute_bytes, minute_ops));
  EXPECT_EQ(st, 0) << out;
  std::printf("%s", out.c_str());
  EXPECT_TRUE(fs::exists(shot)) << shot;
  std::printf("console screenshot: %s\n", shot.c_str());
}

// A file store of one drive: the console shows the drive's share of slots rounded to the nearest
// whole percent, where `vantu admin status -v` truncates its fill, and both show the drive's
// capacity in blocks, one a slot. The values taken make the share's fraction at least a half,
// where the two roundings part.
TEST(ConsoleE2e, FileStoreFiguresBesideTheAdminCommands) {
  if (!fs::exists(VANTU_CHROMIUM)) return missing(fmt::format("{} is missing", VANTU_CHROMIUM));
  if (!fs::exists(fs::path(VANTU_WEB) / "node_modules/playwright-core")) return missing("assets/node_modules is missing");

  std::string why;
  vantu::e2e::ServerOptions opts;
  opts.storage =
      "storage:\n  mode: file\n  block_size: 1 MiB\n  eviction:\n    enabled: false\n  drives:\n"
      "    - media: \"{dir}/shard0.dat\"\n      max_size: 64 MiB\n";
  auto server = vantu::e2e::E2eServer::start(opts, &why);
  ASSERT_TRUE(server) << why;
  const auto slots_of = [&](const char* member) -> long {
    const auto js = admin_status(server->admin_port(), {"--json"});
    std::smatch m;
    if (js.status != 0 || !std::regex_search(js.out, m, std::regex(fmt::format("\"{}\": (\\d+)", member)))) {
      ADD_FAILURE() << js.out << js.err;
      return -1;
    }
    return std::stol(m[1]);
  };
  const long total = slots_of("total_slots");
  ASSERT_GT(total, 10);
  long used = total / 3;
  while ((used * 100 % total) * 2 < total) ++used;
  ASSERT_LT(used, total * 9 / 10);

  vantu::e2e::KvClient client(vantu_proto::AuthKey::development());
  auto c = client.connect("127.0.0.1", server->port());
  ASSERT_TRUE(c.has_value()) << c.error();
  const std::string value(256 << 10, 'f');  // one slot each
  for (long i = 0; i < used; ++i) {
    auto p = client.put(fmt::format("figures-{}", i), value);
    ASSERT_TRUE(p.has_value()) << p.error();
  }
  ASSERT_EQ(slots_of("allocated_slots"), used);

  // The admin command: the drive's fill truncated, and its slots as the storage's blocks.
  const long fill = used * 100 / total;
  const long share = (used * 200 + total) / (2 * total);  // to the nearest, a half up
  ASSERT_EQ(share, fill + 1);
  const auto v = admin_status(server->admin_port(), {"-v"});
  ASSERT_EQ(v.status, 0) << v.err;
  std::smatch row;
  ASSERT_TRUE(std::regex_search(v.out, row, std::regex("shard0\\.dat[^\n]* (\\d+)%"))) << v.out;
  EXPECT_EQ(std::stol(row[1]), fill) << v.out;
  EXPECT_TRUE(std::regex_search(v.out, std::regex(fmt::format("blocks +┆ {} ", total)))) << v.out;

  const auto [st, out] = run_console(server->admin_port(), fmt::format(" --drive '{} {} {}'", used, total, share));
  EXPECT_EQ(st, 0) << out;
  std::printf("%s", out.c_str());
}

}  // namespace
