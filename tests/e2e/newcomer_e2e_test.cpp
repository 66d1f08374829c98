// The mistakes of a first hour with vantu, each against real processes on loopback: every one
// must end in a message that says what to do, never in silence or a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "client/src/tcp/connection.hpp"
#include "tests/e2e/e2e_engine.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/start_kv_client.hpp"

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
  // `cwd` is the child's working directory (the test's when unset), `in` its standard input
  // (/dev/null when unset).
  Proc(std::vector<std::string> args, const fs::path& dir, std::vector<std::string> env = {},
       std::optional<fs::path> cwd = std::nullopt, std::optional<fs::path> in = std::nullopt)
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
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    posix_spawn_file_actions_addopen(&fa, 0, in ? in->c_str() : "/dev/null", O_RDONLY, 0);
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
  // SIGTERM, then the exit status within `bound`, or nothing (the child is then killed).
  std::optional<int> terminate(std::chrono::milliseconds bound) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait(bound);
  }
  bool running() { return !reap(); }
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

  explicit Started(const std::string& config, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::ofstream(dir.path / "config.yaml") << fmt::format("network:\n  address: \"127.0.0.1:{}\"\n", port) << config;
    std::vector<std::string> args = {VANTU_BIN, "start", "--config", (dir.path / "config.yaml").string(),
                                     "--log-file", "none", "--metrics-history-path", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Proc>(std::move(args), dir.path, std::move(env));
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
  return vantu::e2e::tcp_engine({server}, key, 2);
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

// The commands' text logs carry their colours into a pipe or a file as well as onto a terminal;
// NO_COLOR set to any non-empty value is the one way to turn them off.
TEST(NewcomerE2e, CommandTextLogsAreColouredUnlessNoColorIsSet) {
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
  for (const auto& [env, coloured] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{}, true}, {{"NO_COLOR="}, true}, {{"NO_COLOR=1"}, false}}) {
    SCOPED_TRACE(env.empty() ? "NO_COLOR unset" : env[0]);
    Proc piped(args, dir.path, env);
    ASSERT_EQ(piped.wait(60s), 0) << piped.err();
    ASSERT_NE(piped.err().find("Creating vantu engine"), std::string::npos) << piped.err();
    EXPECT_EQ(piped.err().find('\x1b') != std::string::npos, coloured) << piped.err();
  }

  // script(1) gives the command a pseudo-terminal and copies what it writes there.
  std::string line;
  for (const auto& a : args) line += "'" + a + "' ";
  Proc tty({"script", "-qc", line + "2>&1", "/dev/null"}, dir.path);
  const auto st = tty.wait(60s);
  if (!st || tty.out().find("Creating vantu engine") == std::string::npos)
    GTEST_SKIP() << "script(1) could not run the command on a pseudo-terminal: " << tty.err();
  EXPECT_EQ(*st, 0) << tty.out();
  EXPECT_NE(tty.out().find('\x1b'), std::string::npos) << tty.out();
  // NO_COLOR wins on a terminal too.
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
    EXPECT_TRUE(kv.out().starts_with(
        "usage: vantu-kv [--addr HOST:PORT] put KEY VALUE | put KEY - | get KEY | delete KEY\n"))
        << kv.out();
    EXPECT_NE(kv.out().find("VANTU_AUTH_KEY"), std::string::npos);
    EXPECT_TRUE(kv.err().empty()) << kv.err();
  }
  Proc bare({VANTU_KV_BIN}, dir.path);
  EXPECT_EQ(bare.wait(10s), 2);
  EXPECT_NE(bare.err().find("usage: vantu-kv"), std::string::npos);
}

// ---- the messages of a first hour ------------------------------------------------------------

// `vantu-kv` against `server`, with `env` (VANTU_AUTH_KEY and such) and standard input from `in`.
struct KvRun {
  std::optional<int> status;
  std::string out, err;
};
KvRun kv(const std::string& addr, std::vector<std::string> args, const fs::path& dir, std::vector<std::string> env = {},
         std::optional<fs::path> in = std::nullopt) {
  std::vector<std::string> a = {VANTU_KV_BIN, "--addr", addr};
  a.insert(a.end(), args.begin(), args.end());
  Proc p(std::move(a), dir, std::move(env), std::nullopt, std::move(in));
  KvRun r;
  r.status = p.wait(30s);
  r.out = p.out();
  r.err = p.err();
  return r;
}

TEST(NewcomerE2e, KvClientSaysWhatWentWrong) {
  vantu::e2e::ServerOptions opts;
  opts.auth_key_hex = kServerKey;
  std::string why;
  auto server = vantu::e2e::E2eServer::start(opts, &why);
  ASSERT_TRUE(server) << why;
  TempDir dir;
  const std::string key_env = "VANTU_AUTH_KEY=" + kServerKey;
  const std::string by_name = fmt::format("localhost:{}", server->port());
  const std::string longest(512, 'k'), too_long(600, 'k');
  struct Case {
    const char* what;
    std::string addr;
    std::vector<std::string> args;
    std::string env;
    int status;
    std::string err;  // what standard error says ("" for nothing)
    std::string out;  // what standard output says exactly, when the status is 0
  };
  const std::vector<Case> cases = {
      {"a host name", by_name, {"put", "named", "by name"}, key_env, 0, "", "stored 7 bytes under named\n"},
      {"a host name reads", by_name, {"get", "named"}, key_env, 0, "", "by name"},
      {"another key", server->address(), {"get", "named"}, "VANTU_AUTH_KEY=" + kOtherKey, 1,
       "get failed: " + kRejected + "\n", ""},
      {"the development key", server->address(), {"put", "named", "x"}, "", 1, "put failed: " + kRejected + "\n", ""},
      {"a key of 512 bytes", server->address(), {"put", longest, "v"}, key_env, 0, "",
       "stored 1 byte under " + longest + "\n"},
      {"a key of 600 bytes", server->address(), {"put", too_long, "v"}, key_env, 1,
       "put failed: key too long: 600 bytes (max 512)\n", ""},
      {"a get of 600 bytes", server->address(), {"get", too_long}, key_env, 1,
       "get failed: key too long: 600 bytes (max 512)\n", ""},
      {"no port", "localhost", {"get", "named"}, key_env, 2,
       "bad address localhost: give HOST:PORT, such as 127.0.0.1:9900, localhost:9900 or [::1]:9900\n", ""},
      {"an unknown host", "no-such-host.invalid:9900", {"get", "named"}, key_env, 1, "cannot resolve no-such-host.invalid",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    const KvRun r = kv(c.addr, c.args, dir.path, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  EXPECT_TRUE(server->running()) << server->stderr_text();
}

// A server started by another user (through sudo, most often) derives its development key from
// that user's $HOME: every request of a client run as oneself is rejected, and the rejection says
// so, from vantu-kv and from the client library alike.
TEST(NewcomerE2e, RejectedDevelopmentKeySaysBothSidesDeriveItFromHome) {
  TempDir dir;
  const fs::path root_home = dir.path / "root", user_home = dir.path / "user";
  fs::create_directories(root_home);
  fs::create_directories(user_home);
  Started s("storage: {mode: memory}\nlogging: {format: text}\n", {}, {"HOME=" + root_home.string()});
  ASSERT_TRUE(s.serving()) << s.proc->err();
  const std::string hint(vantu_client::tcp::kDevelopmentKeyHint);

  const KvRun other = kv(s.address(), {"put", "greeting", "hello"}, dir.path, {"HOME=" + user_home.string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "put failed: " + kRejected + "\n" + hint + "\n");
  const KvRun same = kv(s.address(), {"put", "greeting", "hello"}, dir.path, {"HOME=" + root_home.string()});
  EXPECT_EQ(same.status, 0) << same.err;

  // A program that embeds the client library: the preload library's read of a key.
  Proc cat({"cat", (dir.path / "cache/greeting").string()}, dir.path,
           {"HOME=" + user_home.string(), std::string("LD_PRELOAD=") + PRELOAD_LIB,
            "VANTU_CACHE_DIR_PREFIX=" + (dir.path / "cache").string(), "VANTU_SERVERS=" + s.address(),
            "VANTU_TRANSPORT=tcp", "VANTU_LOG=warn", "NO_COLOR=1"});
  EXPECT_EQ(cat.wait(60s), 1) << cat.err();
  EXPECT_NE(cat.err().find(kRejected + "\n" + hint + "\n"), std::string::npos) << cat.err();
  EXPECT_TRUE(s.proc->running()) << s.proc->err();
}

TEST(NewcomerE2e, KvPutsStandardInputAndGetsExactlyTheValue) {
  std::string why;
  auto server = vantu::e2e::E2eServer::start({}, &why);
  ASSERT_TRUE(server) << why;
  TempDir dir;
  std::string value(120000, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>((i * 131 + 7) % 251);
  value.back() = 'x';  // not a line feed: a newline added by `get` would show
  std::ofstream(dir.path / "value.bin", std::ios::binary) << value;
  auto put = kv(server->address(), {"put", "blob", "-"}, dir.path, {}, dir.path / "value.bin");
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "stored 120000 bytes under blob\n");
  auto get = kv(server->address(), {"get", "blob"}, dir.path);
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out.size(), value.size());
  EXPECT_TRUE(get.out == value);
  // An empty standard input is an empty value; a value may itself be a line.
  auto empty = kv(server->address(), {"put", "empty", "-"}, dir.path);
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(kv(server->address(), {"get", "empty"}, dir.path).out, "");
  ASSERT_EQ(kv(server->address(), {"put", "line", "ends\n"}, dir.path).status, 0);
  EXPECT_EQ(kv(server->address(), {"get", "line"}, dir.path).out, "ends\n");

  // On a terminal a value gets a line of its own, but one that is a line already gets no second
  // newline; through a pipe the bytes alone.
  ASSERT_EQ(kv(server->address(), {"put", "word", "hello"}, dir.path).status, 0);
  std::string script;
  for (const char* cmd : {"get word", "get line", "get blob | wc -c", "get empty"})
    script += fmt::format("'{}' --addr {} {}; ", VANTU_KV_BIN, server->address(), cmd);
  Proc tty({"script", "-qc", script + "echo END", "/dev/null"}, dir.path);
  const auto st = tty.wait(60s);
  if (st != 0 || tty.out().find("END") == std::string::npos)
    GTEST_SKIP() << "script(1) could not give the commands a pseudo-terminal: " << tty.err();
  EXPECT_EQ(tty.out(), "hello\r\nends\r\n120000\r\n\r\nEND\r\n");
}

TEST(NewcomerE2e, RefusedSizeSettingNamesTheKeyAndTheFormsAccepted) {
  const std::string forms =
      "a size is a whole number of bytes (4096) or a number and a unit: B, KB, MB, GB, TB, PB (powers of 1000) or "
      "KiB, MiB, GiB, TiB, PiB (powers of 1024), in any case, such as 4 GiB or 1.5 TB";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"storage:\n  max_size: lots\n",
       "storage.max_size: invalid value: string \"lots\", expected parsable string at line 4 column 13"},
      {"storage:\n  max_size: 1.5\n",
       "storage.max_size: invalid type: floating point `1.5`, expected an integer or string at line 4 column 13"},
      {"memory:\n  block_size: -1\n", "memory.block_size: invalid value: integer `-1`, expected integer overflow"},
      {"storage:\n  drives:\n    - media: /tmp/x\n      max_size: 4 GiBs\n",
       "storage.drives[0].max_size: invalid value: string \"4 GiBs\", expected parsable string"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    Started s(yaml);
    EXPECT_EQ(s.proc->wait(30s), 1) << s.proc->err();
    const std::string err = s.proc->err();
    EXPECT_NE(err.find("Error: failed to parse YAML config\n\nCaused by:\n    " + message), std::string::npos) << err;
    EXPECT_NE(err.find("\n    " + forms + "\n"), std::string::npos) << err;
  }
}

TEST(NewcomerE2e, StartWithoutAConfigFileSaysHowToPassOne) {
  if (fs::exists("/etc/vantu/config.yaml")) GTEST_SKIP() << "this host has /etc/vantu/config.yaml";
  TempDir dir;
  Proc bare({VANTU_BIN, "start", "--log-file", "none", "--metrics-history-path", "none"}, dir.path, {}, dir.path);
  EXPECT_EQ(bare.wait(30s), 1);
  EXPECT_EQ(bare.err(),
            "Error: failed to read config file: /etc/vantu/config.yaml\n"
            "vantu start reads this file when --config names no other: pass yours with `vantu start --config FILE` "
            "(`vantu setup` prints one for raw drives; examples/dev.yaml in the source tree runs a memory-only server "
            "on loopback)\n\nCaused by:\n    No such file or directory (os error 2)\n");
  Proc named({VANTU_BIN, "start", "--config", (dir.path / "missing.yaml").string(), "--log-file", "none"}, dir.path, {},
             dir.path);
  EXPECT_EQ(named.wait(30s), 1);
  EXPECT_NE(named.err().find(fmt::format("failed to read config file: {}\nno file at the path --config names: check "
                                         "the path\n",
                                         (dir.path / "missing.yaml").string())),
            std::string::npos)
      << named.err();
}

TEST(NewcomerE2e, CheckOfABlankDriveSaysItHoldsNoDriveSet) {
  TempDir dir;
  const fs::path blank = dir.path / "blank.img";
  {
    std::ofstream f(blank, std::ios::binary);
  }
  fs::resize_file(blank, 64ull << 20);
  for (const char* cmd : {"verify", "fsck"}) {
    SCOPED_TRACE(cmd);
    Proc p({VANTU_BIN, "drive", cmd, blank.string()}, dir.path);
    EXPECT_EQ(p.wait(30s), 1) << p.err();
    EXPECT_TRUE(p.out().empty()) << p.out();
    EXPECT_TRUE(p.err().starts_with(fmt::format(
        "Error: fsck failed for {0}\n{0} holds no vantu drive set (no valid superblock), so there is nothing to "
        "check. A blank drive becomes part of a set through `vantu setup --drives ...` or `vantu start` with it in "
        "storage.drives, or as a replacement member through `vantu drive reset {0} --peer <a drive of the set> "
        "--position <its index in storage.drives>`\n\nCaused by:\n",
        blank.string())))
        << p.err();
  }
}

TEST(NewcomerE2e, OptionsSayWhatTheyTake) {
  TempDir dir;
  // --client-id: the refusal says what it takes, and so does the help.
  Proc fill({VANTU_BIN, "bench", "--client-id", "fill", "--auth-key", kServerKey}, dir.path);
  EXPECT_EQ(fill.wait(30s), 2);
  EXPECT_TRUE(fill.err().starts_with(
      "error: invalid value 'fill' for '--client-id <CLIENT_ID>': invalid digit found in string\n\n  tip: --client-id "
      "takes a number from 0 to 4294967295; give the same number to a write-only and a read-only run to share their "
      "keys\n"))
      << fill.err();
  Proc help({VANTU_BIN, "bench", "--help"}, dir.path);
  ASSERT_EQ(help.wait(30s), 0);
  EXPECT_NE(help.out().find("Pass the same value to write-only and read-only runs to share keys. A number from 0 to "
                            "4294967295.\n"),
            std::string::npos)
      << help.out();
  EXPECT_NE(help.out().find("Required — must match the server's network.auth_key.\n"), std::string::npos) << help.out();
  // A comma list shows its default as it is written.
  const std::vector<std::pair<std::vector<std::string>, std::string>> lists = {
      {{"throughput"}, "--data-sizes <DATA_SIZES>  [default: 4096,65536,1048576]"},
      {{"scalability"}, "--drive-counts <DRIVE_COUNTS>    Drive counts to test (ignored if --devices specified) "
                        "[default: 1,2,4]"},
      {{"scalability"}, "--key-counts <KEY_COUNTS>        [default: 1000,10000,100000]"},
  };
  for (const auto& [sub, line] : lists) {
    std::vector<std::string> args = {VANTU_BIN, "drive", "bench"};
    args.insert(args.end(), sub.begin(), sub.end());
    args.push_back("--help");
    Proc h(args, dir.path);
    ASSERT_EQ(h.wait(30s), 0);
    EXPECT_NE(h.out().find(line), std::string::npos) << h.out();
  }
}

// Every bench mode asks the command line for the key, the vLLM profile included; with it, the
// profile list and the geometry need no server.
TEST(NewcomerE2e, VllmProfilesAndGeometryNeedNoServer) {
  TempDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--vllm", "--kv-model", "list"},
                                               std::vector<std::string>{"--tcp"}}) {
    std::vector<std::string> argv{VANTU_BIN, "bench"};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p(argv, dir.path);
    EXPECT_EQ(p.wait(30s), 2);
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find("the following required arguments were not provided:\n  --auth-key <AUTH_KEY>"),
              std::string::npos)
        << p.err();
  }
  Proc list({VANTU_BIN, "bench", "--auth-key", kServerKey, "--vllm", "--kv-model", "list"}, dir.path);
  EXPECT_EQ(list.wait(30s), 0) << list.err();
  EXPECT_TRUE(list.out().starts_with("Named KV geometries (verify against your model's config.json):\n")) << list.out();
  Proc geometry({VANTU_BIN, "bench", "--auth-key", kServerKey, "--vllm", "--kv-model", "llama-3.1-70b", "--servers",
                 "127.0.0.1:1", "--devices", "vantu-absent0"},
                dir.path);
  EXPECT_EQ(geometry.wait(30s), 1) << geometry.err();
  EXPECT_NE(geometry.out().find("TP 1, GPU block 16 tokens -> one block = 5.00 MiB/rank"), std::string::npos)
      << geometry.out();
  EXPECT_TRUE(geometry.err().ends_with("Error: no RDMA rail for 127.0.0.1:1\n")) << geometry.err();
}

TEST(NewcomerE2e, BenchAndKvOnAFullStoreSayWhyAndFiguresAreRound) {
  // 4 MiB of store and no eviction: 1100 values of 4 KiB do not fit.
  Started s("storage: {mode: memory, max_size: 4 MiB, eviction: {enabled: false}}\nlogging: {format: text}\n", {},
            {"VANTU_AUTH_KEY=" + kServerKey});
  ASSERT_TRUE(s.serving()) << s.proc->err();
  TempDir dir;
  auto bench = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {VANTU_BIN,  "bench", "--tcp",        "--servers", s.address(), "--auth-key",
                                  kServerKey, "--warmup", "0", "--block-size", "4096"};
    a.insert(a.end(), extra.begin(), extra.end());
    return std::make_unique<Proc>(std::move(a), dir.path);
  };
  // A run that fits, and deletes what it wrote: every operations-per-second figure is a plain
  // decimal (no exponent, no NaN).
  auto fits = bench({"--iterations", "50", "--drop"});
  ASSERT_EQ(fits->wait(60s), 0) << fits->err();
  const std::string report = fits->out();
  static const std::regex iops_line(R"(^(.*[ ,])?[0-9]+(\.[0-9]+)? IOPS$)");
  int iops_lines = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("IOPS") == std::string::npos) continue;
    ++iops_lines;
    EXPECT_TRUE(std::regex_match(line, iops_line)) << line;
  }
  EXPECT_EQ(iops_lines, 3) << report;  // write, read, delete

  auto full = bench({"--iterations", "1100"});
  EXPECT_EQ(full->wait(60s), 1);
  EXPECT_NE(full->err().find("Error: 1 of 1 benchmark workers failed: TcpPut: server error NoSpace\nthe server's store "
                             "is full: it evicts only values idle for at least 500 ms (none with eviction off), and this "
                             "run writes 1100 values of 4096 bytes (4.2 MiB); lower --threads, --iterations or "
                             "--block-size, or give the server a larger storage.max_size (a memory store also holds "
                             "what earlier runs wrote until it restarts)\n"),
            std::string::npos)
      << full->err();

  auto unread = bench({"--iterations", "5", "--read-only", "--client-id", "4242"});
  EXPECT_EQ(unread->wait(60s), 1);
  EXPECT_NE(unread->err().find("Error: 1 of 1 benchmark workers failed: thread 0: TCP get returned NotFound for key 0\n"
                               "a read-only run reads what an earlier --write-only run stored under the same "
                               "--client-id (by default each run uses its process id): pass that run's --client-id\n"),
            std::string::npos)
      << unread->err();

  // The store is still full of what the run above wrote: vantu-kv says why its put fails.
  const KvRun put = kv(s.address(), {"put", "one-more", std::string(8192, 'v')}, dir.path,
                       {"VANTU_AUTH_KEY=" + kServerKey});
  EXPECT_EQ(put.status, 1);
  // Its eviction is off: retrying cannot help.
  EXPECT_EQ(put.err,
            "put failed: TcpPut: server error NoSpace\nthe server has no room for the value: its store is full and it "
            "evicts nothing (storage.eviction.enabled is false), so retrying will not help; delete values, or give the "
            "server more room (storage.max_size)\n");
  EXPECT_TRUE(s.proc->running()) << s.proc->err();
}

// What vantu-kv says after NoSpace, by what the admin API told it: whether the value can ever fit,
// and whether retrying can help (the evictor is off, backing off, or at work), and what to change.
TEST(NewcomerE2e, NoSpaceHintSaysWhetherRetryingCanHelp) {
  using vantu::e2e::EvictionPasses;
  using vantu::e2e::StoreSize;
  const std::string memory = "(storage.max_size)";
  const std::string drives =
      "(storage.drives[].max_size of each file in file mode, or larger or more drives in direct mode)";
  struct Case {
    const char* what;
    std::uint64_t len;
    std::optional<StoreSize> store;
    std::optional<EvictionPasses> eviction;
    std::string starts, ends;  // of the hint
  };
  const StoreSize mem{false, 4u << 20}, file{true, 64u << 20};
  const std::string full = "the server has no room for the value: ";
  const std::vector<Case> cases = {
      {"too large ever", 4u << 20, mem, EvictionPasses{3, 0},
       "the value (4194304 bytes) can never fit: the server's whole store holds 4194304 bytes",
       "so retrying will not help; give the server more room (storage.max_size)"},
      {"eviction off", 8192, mem, EvictionPasses{0, 0},
       full + "its store is full and it evicts nothing (storage.eviction.enabled is false), so retrying will not help",
       "delete values, or give the server more room " + memory},
      {"eviction off, drives", 8192, file, EvictionPasses{0, 0}, full + "its store is full and it evicts nothing",
       drives},
      {"every pass starved", 8192, mem, EvictionPasses{2, 2},
       full + "its store is full, its evictor found only values touched in the last 500 ms",
       "and it waits 6 s after such a pass before the next, so retrying at once will not help; retry in a few "
       "seconds, delete values, or give the server more room " + memory},
      {"evicting", 8192, mem, EvictionPasses{5, 0},
       full + "its store or memory pool is full, and values written in the last 500 ms cannot be evicted yet; retry "
              "shortly",
       memory},
      {"evicting, once starved", 8192, file, EvictionPasses{5, 1},
       full + "its store or memory pool is full, values touched in the last 500 ms cannot be evicted yet, and after a "
              "pass that frees nothing its evictor waits 6 s before the next; retry in a few seconds",
       drives},
      {"evictor unknown", 8192, mem, std::nullopt, full + "its store or memory pool is full. Retrying helps only while",
       "otherwise delete values, or give the server more room " + memory},
      {"nothing known", 8192, std::nullopt, std::nullopt, full,
       "a value that needs more than 94% of the whole store never fits, and retrying will not help it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hint = vantu::e2e::no_space_hint(c.len, c.store, c.eviction);
    EXPECT_TRUE(hint.starts_with(c.starts)) << hint;
    EXPECT_TRUE(hint.ends_with(c.ends)) << hint;
    EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
  }
}

// The storage events write sizes in decimal units with one decimal; the pool event's own fields
// keep the binary units the pool is sized in.
TEST(NewcomerE2e, LogsShowSizesAsTheReadmeSays) {
  TempDir files;
  Started s(fmt::format("storage:\n  mode: file\n  drives:\n    - media: {}\n      max_size: 64 MiB\n"
                        "logging: {{format: text}}\n",
                        (files.path / "shard0.dat").string()));
  ASSERT_TRUE(s.serving()) << s.proc->err();
  ASSERT_TRUE(s.proc->wait_until([&] { return s.proc->err().find("TCP server listening") != std::string::npos; },
                                 10000ms));
  const std::string err = s.proc->err();
  EXPECT_NE(err.find("FileStore (mmap) opened files=1 block_size=\"4.2 MB\" blocks_recovered=0"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Memory pool: 1 GB (512 slabs of 2 MB) size=\"1 GiB\" slab_size=\"2 MiB\""), std::string::npos)
      << err;
}

// ---- the README as written ---------------------------------------------------------------------

// One code block of the README with the marker comment above it ("<!-- newcomer: KIND -->", or
// "<!-- newcomer: skip: REASON -->"), which says how this test treats it.
struct ReadmeBlock {
  std::string kind;
  std::string reason;
  std::vector<std::string> commands;  // an indented block: its lines, continuations joined
  std::string text;                   // a fenced block: its body
  int line = 0;
};

std::vector<ReadmeBlock> readme_blocks(const std::string& readme, std::vector<std::string>& problems) {
  std::vector<std::string> lines;
  std::istringstream in(readme);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  static const std::regex marker(R"(^<!-- newcomer: ([a-z]+)(?:: (.*))? -->$)");
  std::vector<ReadmeBlock> out;
  std::optional<ReadmeBlock> pending;
  auto take = [&](ReadmeBlock b, int at) {
    if (!pending) {
      problems.push_back(fmt::format("README.md:{}: a code block without a newcomer marker", at + 1));
      return;
    }
    b.kind = pending->kind;
    b.reason = pending->reason;
    b.line = at + 1;
    out.push_back(std::move(b));
    pending.reset();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::smatch m;
    if (std::regex_match(l, m, marker)) {
      if (pending) problems.push_back(fmt::format("README.md:{}: a marker without its block", i + 1));
      pending = ReadmeBlock{m[1].str(), m[2].str(), {}, {}, 0};
    } else if (l.starts_with("```")) {
      ReadmeBlock b;
      const int at = static_cast<int>(i);
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) b.text += lines[i] + "\n";
      take(std::move(b), at);
    } else if (l.starts_with("    ") && i > 0 && lines[i - 1].empty()) {
      ReadmeBlock b;
      const int at = static_cast<int>(i);
      std::string command;
      for (; i < lines.size() && (lines[i].starts_with("    ") || lines[i].empty()); ++i) {
        if (lines[i].empty()) continue;
        std::string piece = lines[i].substr(4);
        const bool more = piece.ends_with("\\");
        if (more) piece.pop_back();
        command += command.empty() ? piece : " " + piece.substr(piece.find_first_not_of(' '));
        if (!more) {
          b.commands.push_back(command);
          command.clear();
        }
      }
      --i;
      take(std::move(b), at);
    } else if (!l.empty() && pending) {
      problems.push_back(fmt::format("README.md:{}: text between a marker and its block", i + 1));
      pending.reset();
    }
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The targets that a script's `--target` options name (continued lines already joined).
std::set<std::string> targets_built_by(const std::string& script) {
  std::set<std::string> out;
  for (std::size_t at = script.find("--target"); at != std::string::npos; at = script.find("--target", at + 1)) {
    const std::size_t end = script.find_first_of("\n;&|", at);
    std::istringstream words(script.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8));
    for (std::string w; words >> w;) {
      if (w.starts_with("-")) break;
      std::erase(w, '"');
      std::erase(w, '\'');
      if (w.starts_with("=")) w.erase(0, 1);
      if (!w.empty()) out.insert(w);
    }
  }
  return out;
}

// A program or library of the build that the README's commands use: where the README says it is,
// the target that makes it, and the file this build made.
struct Built {
  std::string readme;
  std::string target;
  std::string file;
};
const std::vector<Built>& built_deliverables() {
  static const std::vector<Built> built = {
      {"build/release/server/vantu", "vantu", VANTU_BIN},
      {"build/release/tests/e2e/vantu-kv", "vantu-kv", VANTU_KV_BIN},
      {"build/release/preload/libvantu-preload.so", "vantu-preload", PRELOAD_LIB},
      {"build/release/plugin/libvantu_nixl.so", "vantu_nixl", NIXL_LIB},
  };
  return built;
}

// The client reference lists every variable that the client library, the preload library and
// the shared logging read: the names are taken from their sources, so a new one shows up here.
TEST(NewcomerE2e, ClientReferenceNamesEveryVariableTheClientsRead) {
  const fs::path src(VANTU_SOURCE_DIR);
  static const std::regex name_re(R"re("((?:VANTU|OTEL)_[A-Z_]+|NO_COLOR|ROCM_PATH)")re");
  std::set<std::string> names;
  for (const char* dir : {"client/src", "preload", "plugin/src", "common/src"}) {
    for (const auto& e : fs::recursive_directory_iterator(src / dir)) {
      const std::string file = e.path().filename().string();
      if (!e.is_regular_file() || file.find("_test.") != std::string::npos) continue;
      if (!file.ends_with(".cpp") && !file.ends_with(".hpp")) continue;
      const std::string text = slurp(e.path());
      for (std::sregex_iterator it(text.begin(), text.end(), name_re), end; it != end; ++it) names.insert((*it)[1]);
    }
  }
  ASSERT_TRUE(names.contains("VANTU_SERVERS")) << "the sources were not found under " << src;
  // The keys of the client's YAML file, as the reader lists them.
  const std::string config = slurp(src / "client/src/engine/config.cpp");
  const std::size_t from = config.find("kFields{"), to = config.find("};", from);
  ASSERT_NE(from, std::string::npos);
  const std::string fields = config.substr(from, to - from);
  std::set<std::string> keys;
  static const std::regex key_re(R"re("([a-z_]+)")re");
  for (std::sregex_iterator it(fields.begin(), fields.end(), key_re), end; it != end; ++it) keys.insert((*it)[1]);
  ASSERT_TRUE(keys.contains("servers")) << fields;
  // The docs site gives the client's settings on its clients page and the preload library's and the
  // plugin's own variables on theirs: the three pages read as one reference.
  const std::vector<std::vector<std::string>> references = {
      {"README.md"},
      {"assets/docs/src/integrate/clients/index.md", "assets/docs/src/integrate/preload/index.md",
       "assets/docs/src/integrate/nixl/index.md"}};
  for (const auto& pages : references) {
    std::string text;
    for (const std::string& p : pages) {
      const std::string one = slurp(src / p);
      ASSERT_FALSE(one.empty()) << p;
      text += one;
    }
    const std::string& page = pages.front();
    for (const std::string& n : names) EXPECT_NE(text.find("`" + n + "`"), std::string::npos) << page << ": " << n;
    for (const std::string& k : keys) EXPECT_NE(text.find("| `" + k + "` |"), std::string::npos) << page << ": " << k;
  }
}

TEST(NewcomerE2e, ReadmeCommandsWorkAsWritten) {
  const std::string readme = slurp(fs::path(VANTU_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(readme.empty());
  std::vector<std::string> problems;
  const std::vector<ReadmeBlock> blocks = readme_blocks(readme, problems);
  for (const auto& p : problems) ADD_FAILURE() << p;
  ASSERT_FALSE(blocks.empty());

  // The run script starts the very server the README shows.
  std::string run_sh = replace_all(slurp(fs::path(VANTU_SOURCE_DIR) / "scripts/run.sh"), "\\\n", " ");
  run_sh = std::regex_replace(run_sh, std::regex(" +"), " ");
  EXPECT_NE(run_sh.find("start --config examples/dev.yaml --log-file none --metrics-history-path none \"$@\""),
            std::string::npos)
      << run_sh;

  // It builds every program and library the README names, and the README names each where the
  // build puts it: a newcomer runs the commands right after run.sh, in no other tree.
  // run.sh may leave the building to scripts it calls: their targets count as its own.
  std::string builds = run_sh;
  static const std::regex called_re(R"re("\$root/(scripts/[A-Za-z0-9_.-]+\.sh)")re");
  for (std::sregex_iterator it(run_sh.begin(), run_sh.end(), called_re), end; it != end; ++it)
    builds += replace_all(slurp(fs::path(VANTU_SOURCE_DIR) / (*it)[1].str()), "\\\n", " ");
  const std::set<std::string> run_targets = targets_built_by(builds);
  for (const Built& b : built_deliverables()) {
    SCOPED_TRACE(b.readme);
    if (readme.find(b.readme) == std::string::npos) continue;
    EXPECT_EQ("build/release/" + fs::relative(b.file, VANTU_BINARY_DIR).string(), b.readme)
        << "the target " << b.target << " is built elsewhere";
    EXPECT_TRUE(run_targets.contains(b.target))
        << "the README uses " << b.readme << ", and scripts/run.sh does not build the target " << b.target
        << " (it builds: " << fmt::format("{}", fmt::join(run_targets, " ")) << ")";
  }
  static const std::regex output_re(R"(build/release/[A-Za-z0-9_./-]+)");
  for (const ReadmeBlock& b : blocks) {
    if (b.kind != "run" && b.kind != "start") continue;
    for (const std::string& command : b.commands) {
      for (std::sregex_iterator it(command.begin(), command.end(), output_re), end; it != end; ++it) {
        const std::string used = it->str();
        EXPECT_TRUE(std::any_of(built_deliverables().begin(), built_deliverables().end(),
                                [&](const Built& d) { return d.readme == used; }))
            << "README.md:" << b.line << " runs " << used << ", which this test does not know run.sh to build";
      }
    }
  }

  TempDir dir;
  const std::uint16_t data = vantu::e2e::free_port_pair();
  const std::uint16_t router = vantu::e2e::free_port();
  ASSERT_TRUE(data != 0 && router != 0);
  fs::create_directories(dir.path / "state");
  // The commands run in a directory of their own, as in a clone's root: what they leave there is
  // what they would leave in the repository. Files are made as a user's shell makes them.
  const fs::path root = dir.path / "root";
  fs::create_directories(root);
  struct Umask {
    mode_t was = ::umask(022);
    ~Umask() { ::umask(was); }
  } umask_as_usual;
  // The install step goes to a prefix of the test's own in place of /usr/local.
  const fs::path prefix = dir.path / "usr/local";
  std::ofstream(dir.path / "dev.yaml")
      << replace_all(slurp(fs::path(VANTU_SOURCE_DIR) / "examples/dev.yaml"), "127.0.0.1:9900",
                     fmt::format("127.0.0.1:{}", data));
  // Where the commands run here instead of a clone: the same programs, on free ports.
  std::vector<std::pair<std::string, std::string>> here;
  for (const Built& b : built_deliverables()) {
    here.emplace_back("$PWD/" + b.readme, b.file);
    // vantu-kv's own default is 127.0.0.1:9900; here it is pointed at the free port.
    here.emplace_back(b.readme, b.target == "vantu-kv" ? fmt::format("{} --addr 127.0.0.1:{}", b.file, data) : b.file);
  }
  here.insert(here.end(), {
      {"cmake --install build/release",
       fmt::format("{} --install {} --prefix {}", VANTU_CMAKE, VANTU_BINARY_DIR, prefix.string())},
      // The unit runs what the install step put in place.
      {"/usr/local/bin/vantu", (prefix / "bin/vantu").string()},
      {"examples/dev.yaml", (dir.path / "dev.yaml").string()},
      {"127.0.0.1:9900", fmt::format("127.0.0.1:{}", data)},
      {"127.0.0.1:9901", fmt::format("127.0.0.1:{}", data + 1)},
      {"127.0.0.1:8080", fmt::format("127.0.0.1:{}", router)},
      {"/tmp/vantu-bench", (dir.path / "bench").string()},
      {"/var/lib/vantu", (dir.path / "state").string()},
      {"/etc/vantu/config.yaml", (dir.path / "config.yaml").string()},
  });
  // One pass, the first entry that matches at a place winning: a replacement is never rewritten.
  auto local = [&](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      const auto hit = std::find_if(here.begin(), here.end(),
                                    [&](const auto& h) { return s.compare(i, h.first.size(), h.first) == 0; });
      if (hit == here.end()) {
        out += s[i++];
      } else {
        out += hit->second;
        i += hit->first.size();
      }
    }
    return out;
  };
  std::map<std::string, std::string> exported;
  auto env = [&] {
    std::vector<std::string> e;
    for (const auto& [k, v] : exported) e.push_back(k + "=" + v);
    return e;
  };
  // A server started from a config block, or from the unit's ExecStart line: it must serve and
  // stop on SIGTERM with status 0.
  auto serves = [&](std::vector<std::string> args, std::uint16_t port, const fs::path& cwd) {
    Proc p(std::move(args), dir.path, env(), cwd);
    EXPECT_TRUE(p.wait_until([&] { return vantu::e2e::connects(port); }, 60000ms)) << p.err();
    EXPECT_EQ(p.terminate(30s), 0) << p.err();
  };

  std::unique_ptr<Proc> started;
  std::string started_what;
  auto stop_started = [&] {
    if (!started) return;
    EXPECT_EQ(started->terminate(30s), 0) << started_what << "\n" << started->err();
    started.reset();
  };
  static const std::regex comment(R"(^(.*?)\s{2,}# (.*)$)");
  static const std::regex status_re(R"(exit status ([0-9]+))");
  static const std::regex export_re(R"(^export ([A-Z_]+)=)");
  static const std::regex iops_line(R"(^(.*[ ,])?[0-9]+(\.[0-9]+)? IOPS$)");
  for (const ReadmeBlock& b : blocks) {
    SCOPED_TRACE(fmt::format("README.md:{} ({})", b.line, b.kind));
    if (b.kind == "skip") {
      EXPECT_FALSE(b.reason.empty());
      continue;
    }
    if (b.kind == "start") {
      ASSERT_EQ(b.commands.size(), 1u);
      stop_started();
      started_what = b.commands[0];
      const bool is_router = started_what.find(" router ") != std::string::npos;
      started = std::make_unique<Proc>(std::vector<std::string>{"bash", "-c", "exec " + local(started_what)}, dir.path,
                                       env(), root);
      const std::uint16_t port = is_router ? router : data;
      ASSERT_TRUE(started->wait_until([&] { return vantu::e2e::connects(port); }, 60000ms))
          << started_what << "\n" << started->err();
      continue;
    }
    if (b.kind == "run") {
      for (const std::string& written : b.commands) {
        SCOPED_TRACE(written);
        std::string command = written, note;
        std::smatch m;
        if (std::regex_match(written, m, comment)) {
          command = m[1].str();
          note = m[2].str();
        }
        if (std::regex_search(command, m, export_re)) {
          const std::string name = m[1].str();
          Proc p({"bash", "-c", local(command) + "; printf %s \"$" + name + "\""}, dir.path, env(), root);
          ASSERT_EQ(p.wait(30s), 0) << p.err();
          exported[name] = p.out();
          continue;
        }
        int want = 0;
        if (std::regex_search(note, m, status_re)) want = std::stoi(m[1].str());
        Proc p({"bash", "-c", local(command)}, dir.path, env(), root);
        const auto st = p.wait(180s);
        EXPECT_EQ(st, want) << p.out() << p.err();
        std::string out = p.out();
        if (auto at = note.find("prints: "); at != std::string::npos) {
          if (out.ends_with("\n")) out.pop_back();
          EXPECT_EQ(out, note.substr(at + 8)) << p.err();
        } else if (auto shows = note.find("shows: "); shows != std::string::npos) {
          EXPECT_NE(out.find(note.substr(shows + 7)), std::string::npos) << out << p.err();
        }
        std::istringstream lines(p.out());
        for (std::string line; std::getline(lines, line);) {
          if (line.ends_with(" IOPS")) {
            EXPECT_TRUE(std::regex_match(line, iops_line)) << line;
          }
        }
      }
      continue;
    }
    if (b.kind == "config") {
      // As written, the file binds loopback: without its own address a server binds 0.0.0.0:9900,
      // every interface, and will not start without a key.
      const std::uint16_t port = vantu::e2e::free_port_pair();
      static const std::regex bind_re(R"((^|\n)network:\n(  .*\n)*  address: "127\.0\.0\.1:9900"\n)");
      EXPECT_TRUE(std::regex_search(b.text, bind_re)) << "the block does not set network.address to 127.0.0.1:9900";
      // Saved where the README says, and started from there as the development server is.
      std::smatch saved;
      const std::string name =
          std::regex_search(readme, saved, std::regex(R"(Saved as `([^`/]+)`)")) ? saved[1].str() : "block.yaml";
      std::ofstream(root / name) << local(replace_all(b.text, "127.0.0.1:9900", fmt::format("127.0.0.1:{}", port)));
      serves({VANTU_BIN, "start", "--config", name, "--log-file", "none", "--metrics-history-path", "none"}, port,
             root);
      continue;
    }
    if (b.kind == "unit") {
      const fs::path unit = dir.path / "vantu.service";
      std::ofstream(unit) << local(b.text);
      Proc verify({"bash", "-c", "command -v systemd-analyze >/dev/null || exit 77; systemd-analyze verify " +
                                     unit.string()},
                  dir.path);
      const auto st = verify.wait(60s);
      if (st == 77) {
        std::printf("systemd-analyze is not on this host: the unit's syntax is not checked\n");
      } else {
        EXPECT_EQ(st, 0) << verify.err();
        EXPECT_EQ(verify.err(), "");
      }
      // Its ExecStart line, run the way the unit runs it: from its working directory, on the
      // configuration file it names.
      std::smatch m;
      const std::string text = local(b.text);
      ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nExecStart=(.*)\n)")));
      const std::string exec = m[1].str();
      ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nWorkingDirectory=(.*)\n)")));
      const fs::path cwd = m[1].str();
      const std::uint16_t port = vantu::e2e::free_port_pair();
      std::ofstream(dir.path / "config.yaml")
          << fmt::format("network:\n  address: \"127.0.0.1:{}\"\nstorage:\n  mode: memory\n", port);
      serves({"bash", "-c", "exec " + exec}, port, cwd);
      ASSERT_TRUE(std::regex_search(exec, m, std::regex(R"(--metrics-history-path (\S+))")));
      EXPECT_TRUE(fs::exists(m[1].str())) << "the history is saved where the unit says: " << m[1].str();
      continue;
    }
    ADD_FAILURE() << "unknown marker kind " << b.kind;
  }
  stop_started();

  // The install step put every deliverable under the prefix, and what it put there runs.
  for (const auto& [file, args] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
           {prefix / "bin/vantu", {"--version"}}, {prefix / "bin/vantu-kv", {"--help"}}}) {
    SCOPED_TRACE(file.string());
    if (!fs::exists(file)) {
      ADD_FAILURE() << "the README's install step did not put it in place";
      continue;
    }
    std::vector<std::string> a = {file.string()};
    a.insert(a.end(), args.begin(), args.end());
    Proc p(a, dir.path);
    EXPECT_EQ(p.wait(30s), 0) << p.err();
  }
  for (const std::string lib : {"libvantu-preload.so", "libvantu_nixl.so"}) {
    SCOPED_TRACE(lib);
    std::optional<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == lib) found = it->path();
    if (!found) {
      ADD_FAILURE() << "the README's install step did not put it under " << prefix;
      continue;
    }
    // The loader takes it: a library it cannot open is reported on standard error.
    Proc p({"true"}, dir.path, {"LD_PRELOAD=" + found->string()});
    EXPECT_EQ(p.wait(30s), 0) << p.err();
    EXPECT_EQ(p.err(), "");
  }

  // The deployment key the examples make is the user's alone, and nothing the examples leave in
  // the root would be committed by `git add -A`.
  if (fs::exists(root / "vantu.key"))
    EXPECT_EQ(fs::status(root / "vantu.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "vantu.key can be read by others";
  else
    ADD_FAILURE() << "the README's examples made no vantu.key";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  Proc repo({"git", "-C", VANTU_SOURCE_DIR, "rev-parse", "--is-inside-work-tree"}, dir.path);
  if (repo.wait(30s) != 0) {
    std::printf("the sources are not a git work tree: what the examples leave is not checked against .gitignore\n");
    return;
  }
  for (const std::string& name : left) {
    SCOPED_TRACE(name);
    Proc ignored({"git", "-C", VANTU_SOURCE_DIR, "check-ignore", "-q", "--no-index", "--", name}, dir.path);
    EXPECT_EQ(ignored.wait(30s), 0) << "the README's examples leave " << name
                                    << " in the repository root, and .gitignore does not cover it";
  }
}

}  // namespace
