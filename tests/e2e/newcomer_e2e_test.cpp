// The mistakes of a first hour with vantu, each against real processes on loopback: every one
// must end in a message that says what to do, never in silence or a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "client/src/tcp/connection.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kServerKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kRejected(vantu_client::tcp::kRequestRejected);

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vantu-newcomer-e2e-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One child process with standard output and error in files; `env` entries are added to the
// test's environment without the VANTU_* settings, which each test sets itself.
class Proc {
 public:
  Proc(std::vector<std::string> args, const fs::path& dir, std::vector<std::string> env = {})
      : out_(dir / fmt::format("out-{}.txt", counter())), err_(dir / fmt::format("err-{}.txt", counter())) {
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!name.starts_with("VANTU_") && name != "MALLOC_CONF" && name != "NO_COLOR") env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { stop(); }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // The exit status, or nothing when the child still runs after `bound` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!reap() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (pid_ > 0) {
      stop();
      return std::nullopt;
    }
    return status_;
  }
  // Until `pred` holds or the child ended or `bound` passed.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      if (pred()) return true;
      if (reap()) return pred();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    while (!reap() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws;
      ::waitpid(pid_, &ws, 0);
      pid_ = -1;
    }
  }

 private:
  static int counter() {
    static int n = 0;
    return n++;
  }
  bool reap() {
    if (pid_ <= 0) return true;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pid_ = -1;
    return true;
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// `vantu start` on a free port pair with `config` (a YAML text whose network section this adds).
struct Started {
  TempDir dir;
  std::uint16_t port = vantu::e2e::free_port_pair();
  std::unique_ptr<Proc> proc;

  explicit Started(const std::string& config, std::vector<std::string> extra = {}) {
    std::ofstream(dir.path / "config.yaml") << fmt::format("network:\n  address: \"127.0.0.1:{}\"\n", port) << config;
    std::vector<std::string> args = {VANTU_BIN, "start", "--config", (dir.path / "config.yaml").string(),
                                     "--log-file", "none", "--metrics-history-path", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(std::move(args), dir.path);
  }
  // Whether the data port accepts within the bound: what a user checks when the log is silent.
  bool serving() {
    return proc->wait_until([&] { return vantu::e2e::connects(port); }, 30000ms);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port); }
};

std::vector<std::string> bench_args(const std::string& server, const std::string& key) {
  return {VANTU_BIN,      "bench",      "--tcp",      "--servers",  server, "--auth-key",
          key,            "--iterations", "20",       "--warmup",   "2",    "--block-size", "4096",
          "--threads",    "2"};
}

std::shared_ptr<vantu_client::engine::Engine> tcp_engine(const std::string& server, const std::string& key) {
  auto c = vantu_client::engine::PluginConfig::defaults();
  c.servers = {server};
  c.rdma_devices = {};
  c.bind_addresses = {std::nullopt};
  c.auth_key = key;
  c.transport = vantu_client::engine::TransportMode::Tcp;
  c.num_connections = 2;
  auto e = vantu_client::engine::Engine::create(c);
  EXPECT_TRUE(e) << (e ? "" : e.error().one_line());
  return e ? *e : nullptr;
}

vantu_proto::ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(NewcomerE2e, WrongAuthKeyFailsAtOnceWithTheCauseAndTheRightKeyThenWorks) {
  std::string why;
  vantu::e2e::ServerOptions opts;
  opts.auth_key_hex = kServerKey;
  auto server = vantu::e2e::E2eServer::start(opts, &why);
  ASSERT_TRUE(server) << why;
  TempDir dir;

  {
    // Each of the engine's two links learns the cause from its first answer, not from a timeout,
    // and every later request reconnects and fails just as fast.
    const auto t0 = Clock::now();
    auto wrong = tcp_engine(server->address(), kOtherKey);
    ASSERT_TRUE(wrong);
    for (int i = 0; i < 4; ++i) {
      const auto t = Clock::now();
      auto put = wrong->put(bytes(fmt::format("newcomer-{}", i)), bytes("value"));
      ASSERT_FALSE(put);
      EXPECT_NE(put.error().one_line().find(kRejected), std::string::npos) << put.error().one_line();
      EXPECT_LT(Clock::now() - t, 1s);
    }
    auto get = wrong->get(bytes("newcomer-0"));
    ASSERT_FALSE(get);
    EXPECT_NE(get.error().one_line().find(kRejected), std::string::npos) << get.error().one_line();
    // Engine creation asks every server for its identity: that, too, ends at once.
    EXPECT_LT(Clock::now() - t0, 5s);
  }

  // The bench ends at once with exit 1 and the cause.
  Proc bench(bench_args(server->address(), kOtherKey), dir.path);
  EXPECT_EQ(bench.wait(30s), 1) << bench.err();
  EXPECT_NE(bench.err().find(kRejected), std::string::npos) << bench.err();

  // The same server serves a client and a bench that carry its key.
  auto right = tcp_engine(server->address(), kServerKey);
  ASSERT_TRUE(right);
  ASSERT_TRUE(right->put(bytes("newcomer-ok"), bytes("hello")));
  auto got = right->get(bytes("newcomer-ok"));
  ASSERT_TRUE(got && *got) << (got ? "miss" : got.error().one_line());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size()), "hello");
  Proc good(bench_args(server->address(), kServerKey), dir.path);
  EXPECT_EQ(good.wait(60s), 0) << good.err();
  EXPECT_NE(good.out().find("Benchmark complete."), std::string::npos) << good.out();
  EXPECT_TRUE(server->running()) << server->stderr_text();
}

TEST(NewcomerE2e, MisspeltLogLevelWarnsAndListsTheLevelNames) {
  const std::string names = "off, error, warn, info, debug and trace";
  // From the command line and from the file alike.
  for (const auto& [config, extra, directive] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"storage: {mode: memory}\nlogging: {format: text}\n", {"--log-level", "nonsense"}, "nonsense"},
           {"storage: {mode: memory}\nlogging: {format: text, level: verbose}\n", {}, "verbose"}}) {
    Started s(config, extra);
    ASSERT_TRUE(s.serving()) << s.proc->err();
    const std::string err = s.proc->err();
    EXPECT_NE(err.find(fmt::format("warning: log filter '{}'", directive)), std::string::npos) << err;
    EXPECT_NE(err.find(names), std::string::npos) << err;
    EXPECT_EQ(err.find("debug and trace events are never written"), std::string::npos) << err;
  }
  // A real level keeps its meaning: warn hides the info events, and no warning is printed.
  Started warn("storage: {mode: memory}\nlogging: {format: text, level: warn}\n");
  ASSERT_TRUE(warn.serving()) << warn.proc->err();
  ASSERT_TRUE(warn.proc->wait_until([&] { return warn.proc->err().find("no auth_key configured") != std::string::npos; },
                                    10000ms))
      << warn.proc->err();
  EXPECT_EQ(warn.proc->err().find("INFO"), std::string::npos) << warn.proc->err();
  EXPECT_EQ(warn.proc->err().find("log filter"), std::string::npos) << warn.proc->err();
}

TEST(NewcomerE2e, MisspeltConfigSectionStartsAndNamesTheSkippedKeys) {
  Started s("storage: {mode: memory}\nmemroy:\n  max_size: 2 GiB\nlogging: {format: text, levle: warn}\n");
  ASSERT_TRUE(s.serving()) << s.proc->err();
  ASSERT_TRUE(s.proc->wait_until([&] { return s.proc->err().find("TCP server listening") != std::string::npos; },
                                 10000ms));
  const std::string err = s.proc->err();
  const auto at = err.find("configuration keys skipped");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(err.rfind('\n', at) + 1, err.find('\n', at) - err.rfind('\n', at) - 1);
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("memroy, logging.levle"), std::string::npos) << line;
  EXPECT_EQ(err.find("configuration keys skipped", at + 1), std::string::npos) << "logged once: " << err;
}

TEST(NewcomerE2e, ClientTextLogsAreColouredOnlyOnATerminal) {
  vantu::e2e::ServerOptions opts;
  opts.auth_key_hex = kServerKey;
  std::string why;
  auto server = vantu::e2e::E2eServer::start(opts, &why);
  ASSERT_TRUE(server) << why;
  TempDir dir;
  // The per-op bench builds a client engine, whose set-up logs at info through the commands' text sink.
  const std::vector<std::string> args = {VANTU_BIN,      "bench",   "--tcp",        "--engine-op", "--write-only",
                                         "--client-id",  "7",       "--iterations", "1",           "--warmup",
                                         "0",            "--servers", server->address(), "--auth-key", kServerKey};
  Proc piped(args, dir.path);
  ASSERT_EQ(piped.wait(60s), 0) << piped.err();
  ASSERT_NE(piped.err().find("Creating vantu engine"), std::string::npos) << piped.err();
  EXPECT_EQ(piped.err().find('\x1b'), std::string::npos) << piped.err();

  // script(1) gives the command a pseudo-terminal and copies what it writes there.
  std::string line;
  for (const auto& a : args) line += "'" + a + "' ";
  Proc tty({"script", "-qc", line + "2>&1", "/dev/null"}, dir.path);
  const auto st = tty.wait(60s);
  if (!st || tty.out().find("Creating vantu engine") == std::string::npos)
    GTEST_SKIP() << "script(1) could not run the command on a pseudo-terminal: " << tty.err();
  EXPECT_EQ(*st, 0) << tty.out();
  EXPECT_NE(tty.out().find('\x1b'), std::string::npos) << tty.out();
  // NO_COLOR still wins on a terminal.
  Proc plain({"script", "-qc", line + "2>&1", "/dev/null"}, dir.path, {"NO_COLOR=1"});
  ASSERT_EQ(plain.wait(60s), 0) << plain.out();
  EXPECT_NE(plain.out().find("Creating vantu engine"), std::string::npos) << plain.out();
  EXPECT_EQ(plain.out().find('\x1b'), std::string::npos) << plain.out();
}

TEST(NewcomerE2e, AdminPortSaysConnectionCloseAndATakenPortIsNamedAsDataPortPlusOne) {
  {
    Started s("storage: {mode: memory}\nlogging: {format: text}\n");
    ASSERT_TRUE(s.serving()) << s.proc->err();
    ASSERT_TRUE(s.proc->wait_until([&] { return vantu::e2e::connects(static_cast<std::uint16_t>(s.port + 1)); },
                                   10000ms));
    Proc curl({"curl", "-si", "--max-time", "10", fmt::format("http://127.0.0.1:{}/v1/health", s.port + 1)},
              s.dir.path);
    ASSERT_EQ(curl.wait(20s), 0) << curl.err();
    EXPECT_NE(curl.out().find("HTTP/1.1 200 OK\r\n"), std::string::npos) << curl.out();
    EXPECT_NE(curl.out().find("\r\nConnection: close\r\n"), std::string::npos) << curl.out();
  }
  // Something else holds the admin port: the error says where that port comes from, and the
  // serving line, which would claim the opposite, never appears.
  const std::uint16_t data = vantu::e2e::free_port_pair();
  ASSERT_NE(data, 0);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(data + 1));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  TempDir dir;
  std::ofstream(dir.path / "config.yaml") << fmt::format(
      "network:\n  address: \"127.0.0.1:{}\"\nstorage: {{mode: memory}}\nlogging: {{format: text}}\n", data);
  Proc busy({VANTU_BIN, "start", "--config", (dir.path / "config.yaml").string(), "--log-file", "none",
             "--metrics-history-path", "none"},
            dir.path);
  EXPECT_EQ(busy.wait(60s), 1) << busy.err();
  ::close(holder);
  const std::string err = busy.err();
  EXPECT_NE(err.find(fmt::format("bind admin address 127.0.0.1:{} (the admin port is the data port + 1", data + 1)),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Admin endpoint serving"), std::string::npos) << err;
}

TEST(NewcomerE2e, KvHelpGoesToStandardOutputWithStatusZero) {
  TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    Proc kv({VANTU_KV_BIN, flag}, dir.path);
    EXPECT_EQ(kv.wait(10s), 0) << kv.err();
    EXPECT_TRUE(kv.out().starts_with("usage: vantu-kv [--addr IP:PORT] put KEY VALUE | get KEY | delete KEY\n"))
        << kv.out();
    EXPECT_NE(kv.out().find("VANTU_AUTH_KEY"), std::string::npos);
    EXPECT_TRUE(kv.err().empty()) << kv.err();
  }
  Proc bare({VANTU_KV_BIN}, dir.path);
  EXPECT_EQ(bare.wait(10s), 2);
  EXPECT_NE(bare.err().find("usage: vantu-kv"), std::string::npos);
}

}  // namespace
