// `vantu start` as a real child process on 127.0.0.1: start-up events, a TCP round trip, signals,
// restarts with persistent values, and the refusals of bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"
#include "tests/e2e/start_kv_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vantu-start-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A listener on 127.0.0.1 that the test holds, to learn a free port or to keep one busy.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

using vantu::e2e::free_port_pair;
using vantu::e2e::port_free;

// One `vantu` child with standard error in a file.
class Child {
 public:
  // `set_env` entries (NAME=value) replace inherited ones; the listed variables are removed.
  Child(std::vector<std::string> args, const fs::path& err_file, std::vector<std::string> set_env = {},
        std::vector<std::string> unset_env = {"VANTU_AUTH_KEY", "VANTU_LOG", "MALLOC_CONF"}) {
    for (const auto& e : set_env) unset_env.push_back(e.substr(0, e.find('=')));
    err_ = err_file;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const auto& u : unset_env) drop |= u == name;
      if (!drop) envs.push_back(entry);
    }
    envs.insert(envs.end(), set_env.begin(), set_env.end());
    envs_ = envs;
    std::vector<char*> argv{const_cast<char*>(VANTU_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, VANTU_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
    }
  }

  std::string err() const { return slurp(err_); }

  // Waits until standard error holds `needle`, or the child exited, or the bound passed.
  bool wait_for(std::string_view needle, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(needle) != std::string::npos) return true;
      if (exited()) return err().find(needle) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool exited() {
    if (status_) return true;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
    return status_.has_value();
  }

  // The exit status, or -1 (after SIGKILL) when the child outlives the bound.
  int wait_exit(std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
      status_ = ws;
      return -1;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  fs::path err_;
  std::vector<std::string> envs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Scene {
  TempDir dir;
  std::uint16_t port = free_port_pair();
  fs::path config = dir.path / "config.yaml";
  fs::path log = dir.path / "vantu.log";

  void write_config(const std::string& body) const { std::ofstream(config) << body; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port); }
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"start", "--config", config.string(), "--log-file", log.string(),
                                  "--metrics-history-path", "none"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string memory_config() const {
    return fmt::format(
        "network:\n  address: \"{}\"\nstorage:\n  mode: memory\nlogging:\n  format: text\n", address());
  }
  std::string file_config() const {
    return fmt::format(
        "network:\n  address: \"{}\"\nstorage:\n  mode: file\n  block_size: 1 MiB\n  drives:\n"
        "    - media: \"{}\"\n      max_size: 64 MiB\n    - media: \"{}\"\n      max_size: 64 MiB\n",
        address(), (dir.path / "shard0.dat").string(), (dir.path / "shard1.dat").string());
  }
};

// Every needle appears in `text`, each after the previous one.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& n : needles) {
    auto p = text.find(n, at);
    if (p == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order) \"" << n << "\" in:\n" << text;
    at = p + n.size();
  }
  return ::testing::AssertionSuccess();
}

std::unique_ptr<vantu::e2e::KvClient> connect(const Scene& s) {
  auto c = std::make_unique<vantu::e2e::KvClient>(vantu_proto::AuthKey::development());
  auto ok = c->connect("127.0.0.1", s.port);
  EXPECT_TRUE(ok) << ok.error();
  return c;
}

std::string value_of(std::size_t n, std::uint32_t seed) {
  std::string v(n, '\0');
  std::mt19937 g(seed);
  for (auto& ch : v) ch = static_cast<char>(g());
  return v;
}

const std::vector<std::string> kStartEvents = {
    "vantu starting",
    "no auth_key configured but bind is loopback",
    "Memory configuration",
    "no RDMA device came up; using fallback memory pool",
    "RDMA data path inactive",
    "Memory storage initialized",
    "Node identity published to clients",
    "Memory pool: 1 GB (512 slabs of 2 MB)",
    "Starting admin server",
    "Admin endpoint serving HTTP",
    "Starting TCP server",
    "TCP server listening",
};

TEST(StartE2e, MemoryModeRoundTripThenSignalEndsWithOrderlyShutdown) {
  for (const auto& [sig, event] : std::vector<std::pair<int, std::string>>{
           {SIGTERM, "Received SIGTERM, shutting down"}, {SIGINT, "Received SIGINT, shutting down"}}) {
    Scene s;
    ASSERT_NE(s.port, 0);
    s.write_config(s.memory_config());
    Child child(s.args(), s.dir.path / "stderr.txt");
    ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
    EXPECT_NE(child.err().find("Logging to " + s.log.string()), std::string::npos);
    {
      auto c_ = connect(s);
      auto& c = *c_;
      const std::string big = value_of(3 << 20, 7);  // more than one slab
      ASSERT_TRUE(c.put("alpha", "first value"));
      ASSERT_TRUE(c.put("big", big));
      auto got = c.get("alpha");
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->value_or("<miss>"), "first value");
      auto gb = c.get("big");
      ASSERT_TRUE(gb && *gb);
      EXPECT_TRUE(**gb == big);
      ASSERT_TRUE(c.put("alpha", "second"));
      EXPECT_EQ(c.get("alpha")->value_or("<miss>"), "second");
      EXPECT_EQ(c.remove("alpha").value_or(false), true);
      EXPECT_FALSE(c.get("alpha").value_or("x").has_value());
      EXPECT_EQ(c.remove("alpha").value_or(true), false);
    }
    child.signal(sig);
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    auto expected = kStartEvents;
    for (const char* e : {"Flushing storage metadata...", "Storage metadata flushed successfully"}) expected.insert(expected.end(), e);
    expected.insert(expected.end() - 2, event);
    const std::string log = slurp(s.log);
    EXPECT_TRUE(in_order(log, expected));
    EXPECT_TRUE(in_order(child.err(), expected));  // standard error carries the same events
  }
}

TEST(StartE2e, FileModeValuesSurviveRestartAndKill) {
  Scene s;
  ASSERT_NE(s.port, 0);
  s.write_config(s.file_config());
  std::vector<std::pair<std::string, std::string>> values;
  for (std::uint32_t i = 0; i < 6; ++i) values.emplace_back(fmt::format("key-{}", i), value_of(1000 + i * 700'000, i));

  {
    Child child(s.args(), s.dir.path / "stderr1.txt");
    ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
    EXPECT_NE(child.err().find("No blocks to recover from storage"), std::string::npos);
    auto c_ = connect(s);
      auto& c = *c_;
    for (const auto& [k, v] : values) ASSERT_TRUE(c.put(k, v)) << k;
    child.signal(SIGTERM);
    ASSERT_EQ(child.wait_exit(), 0) << child.err();
    EXPECT_TRUE(in_order(child.err(), {"Received SIGTERM, shutting down", "Flushing storage metadata...",
                                       "Storage metadata flushed successfully"}));
  }
  {
    Child child(s.args(), s.dir.path / "stderr2.txt");
    ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
    EXPECT_NE(child.err().find("Index recovered from storage"), std::string::npos) << child.err();
    auto c_ = connect(s);
      auto& c = *c_;
    for (const auto& [k, v] : values) {
      auto got = c.get(k);
      ASSERT_TRUE(got && *got) << k;
      EXPECT_TRUE(**got == v) << k;
    }
    // Completed puts survive a kill without any shutdown.
    ASSERT_TRUE(c.put("after-kill", "still here"));
    EXPECT_TRUE(c.remove("key-0").value_or(false));
    child.signal(SIGKILL);
    child.wait_exit();
  }
  {
    Child child(s.args(), s.dir.path / "stderr3.txt");
    ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
    auto c_ = connect(s);
      auto& c = *c_;
    EXPECT_EQ(c.get("after-kill")->value_or("<miss>"), "still here");
    EXPECT_FALSE(c.get("key-0").value_or("x").has_value());
    auto last = c.get(values.back().first);
    ASSERT_TRUE(last && *last);
    EXPECT_TRUE(**last == values.back().second);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
  }
}

TEST(StartE2e, BadInputStopsWithClearErrorAndStatusOne) {
  struct Case {
    std::string name;
    std::function<std::string(const Scene&)> config;
    std::vector<std::string> extra_args;
    std::string error;  // in standard error
  };
  const std::vector<Case> cases = {
      {"missing config file", nullptr, {}, "Error: failed to read config file: "},
      {"validation",
       [](const Scene& s) {
         return fmt::format("network:\n  address: \"{}\"\nstorage:\n  mode: memory\n  eviction:\n    low_watermark: 80\n"
                            "    high_watermark: 70\n",
                            s.address());
       },
       {},
       "storage.eviction needs low_watermark < high_watermark (got low=80, high=70)"},
      {"no key on a non-loopback address",
       [](const Scene&) { return std::string("network:\n  address: \"0.0.0.0:9\"\nstorage:\n  mode: memory\n"); },
       {},
       "Error: no auth_key configured: set `network.auth_key` in config.yaml or VANTU_AUTH_KEY"},
      {"malformed key",
       [](const Scene& s) {
         return fmt::format("network:\n  address: \"{}\"\n  auth_key: \"abc\"\nstorage:\n  mode: memory\n",
                            s.address());
       },
       {},
       "Error: parse network.auth_key\n\nCaused by:\n    invalid hex in auth key: Odd number of digits"},
      {"tls key without certificate",
       [](const Scene& s) {
         return fmt::format("network:\n  address: \"{}\"\n  tls_key: \"/nonexistent/key.pem\"\nstorage:\n  mode: memory\n",
                            s.address());
       },
       {},
       "Error: network.tls_cert and network.tls_key must be set together"},
      {"log file in a missing directory", [](const Scene& s) { return s.memory_config(); },
       {"--log-file", "/nonexistent-dir-for-vantu/vantu.log"},
       "Error: failed to open log file: /nonexistent-dir-for-vantu/vantu.log"},
      {"file mode without drives",
       [](const Scene& s) { return fmt::format("network:\n  address: \"{}\"\nstorage:\n  mode: file\n", s.address()); },
       {},
       "Error: storage.mode = file requires at least one entry in storage.drives (regular file paths)"},
  };
  for (auto c : cases) {
    Scene s;
    if (c.config) s.write_config(c.config(s));
    std::vector<std::string> args = {"start", "--config", s.config.string(), "--metrics-history-path", "none"};
    if (c.extra_args.empty()) c.extra_args = {"--log-file", "none"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Child child(args, s.dir.path / "stderr.txt");
    EXPECT_EQ(child.wait_exit(), 1) << c.name << "\n" << child.err();
    EXPECT_NE(child.err().find(c.error), std::string::npos) << c.name << "\n" << child.err();
    EXPECT_EQ(child.err().find("TCP server listening"), std::string::npos) << c.name;
  }
}

// What a configuration without a `storage` section and a `logging.format` other than "json" start,
// and the whole error (the message and its causes, then the hint line) for a key or a size that is
// not one.
TEST(StartE2e, ConfigurationSettingsAndTheirMessages) {
  const std::string key_rule = "it must be 64 hex characters (32 bytes), such as `openssl rand -hex 32` prints\n";
  const std::string size_forms =
      "    a size is a whole number of bytes (4096) or a number and a unit: B, KB, MB, GB, TB, PB (powers of 1000) "
      "or KiB, MiB, GiB, TiB, PiB (powers of 1024), in any case, such as 4 GiB or 1.5 TB\n";
  struct Refused {
    std::string name;
    std::string config;  // after the network section
    std::vector<std::string> env;
    std::string error;  // standard error from "Error: " to its end
  };
  const Refused refused[] = {
      {"key from the environment", "storage:\n  mode: memory\n", {"VANTU_AUTH_KEY=xyz"},
       "Error: parse network.auth_key\n\nCaused by:\n    invalid hex in auth key: Odd number of digits\n"
       "    the key comes from VANTU_AUTH_KEY, which wins over network.auth_key: " + key_rule},
      {"key from the file", "  auth_key: \"0123\"\nstorage:\n  mode: memory\n", {},
       "Error: parse network.auth_key\n\nCaused by:\n    invalid auth key: expected 32 bytes (64 hex chars), got 2\n"
       "    the key comes from network.auth_key in the configuration file: " + key_rule},
      {"negative size", "memory:\n  max_size: -1\n", {},
       "Error: failed to parse YAML config\n\nCaused by:\n    memory.max_size: invalid value: integer `-1`, expected "
       "integer overflow at line 4 column 13\n    a size cannot be negative\n" + size_forms},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.write_config(fmt::format("network:\n  address: \"{}\"\n", s.address()) + c.config);
    Child child({"start", "--config", s.config.string(), "--log-file", "none", "--metrics-history-path", "none"},
                s.dir.path / "stderr.txt", c.env);
    EXPECT_EQ(child.wait_exit(), 1) << child.err();
    const std::string err = child.err();
    const auto at = err.find("Error: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(at), c.error);
  }

  struct Served {
    std::string name;
    std::string config;       // after the network section
    std::string line;         // a whole line of standard error
  };
  const Served served[] = {
      // Direct mode with no drives: values in memory only.
      {"no storage section", "logging:\n  format: text\n", " INFO vantu::main_linux: No storage configured\n"},
      // Only the exact text "json" selects JSON lines.
      {"misspelt format", "storage:\n  mode: memory\nlogging:\n  format: jsn\n", " INFO vantu::main_linux: vantu starting\n"},
      {"upper-case format", "storage:\n  mode: memory\nlogging:\n  format: JSON\n", " INFO vantu::main_linux: vantu starting\n"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.write_config(fmt::format("network:\n  address: \"{}\"\n", s.address()) + c.config);
    Child child({"start", "--config", s.config.string(), "--log-file", "none", "--metrics-history-path", "none"},
                s.dir.path / "stderr.txt");
    ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
    const std::string err = child.err();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(err.find("{\""), std::string::npos) << "a JSON line in:\n" << err;
    {
      auto c_ = connect(s);
      ASSERT_TRUE(c_->put("k", "in memory"));
      EXPECT_EQ(c_->get("k")->value_or("<miss>"), "in memory");
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
  }
}

TEST(StartE2e, BusyDataPortEndsWithErrorNamingAddressAfterOrderlyShutdown) {
  Scene s;
  HeldPort busy;
  s.port = busy.port;
  s.write_config(s.memory_config());
  Child child(s.args(), s.dir.path / "stderr.txt");
  EXPECT_EQ(child.wait_exit(), 1) << child.err();
  const std::string err = child.err();
  EXPECT_TRUE(in_order(err, {"Starting TCP server", "TCP server error: failed to bind TCP listener on " + s.address(),
                             "Flushing storage metadata...", "Storage metadata flushed successfully",
                             "Error: TCP server error", "failed to bind TCP listener on " + s.address()}));
}

TEST(StartE2e, BusyAdminPortEndsWithErrorNamingAddressAfterOrderlyShutdown) {
  Scene s;
  HeldPort busy;  // the admin port is the data port + 1
  s.port = static_cast<std::uint16_t>(busy.port - 1);
  if (busy.port == 0 || !port_free(s.port)) GTEST_SKIP() << "the port below the held one is taken";
  s.write_config(s.memory_config());
  Child child(s.args(), s.dir.path / "stderr.txt");
  EXPECT_EQ(child.wait_exit(), 1) << child.err();
  const std::string admin = fmt::format("127.0.0.1:{}", busy.port);
  EXPECT_TRUE(in_order(child.err(), {"Starting TCP server", "Admin server error: ", admin, "Flushing storage metadata...",
                                     "Storage metadata flushed successfully", "Error: Admin server error", admin}));
}

TEST(StartE2e, KeyFromEnvironmentAndWarnOnlyFilter) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  Scene s;
  ASSERT_NE(s.port, 0);
  s.write_config(s.memory_config());
  std::vector<std::string> args = {"start", "--config", s.config.string(), "--log-file", "none",
                                   "--metrics-history-path", "none", "--log-level", "warn"};
  Child child(args, s.dir.path / "stderr.txt", {"VANTU_AUTH_KEY= " + hex + " ", "MALLOC_CONF=prof:true"});
  ASSERT_TRUE(child.wait_for("jemalloc heap profiling is sampling allocations")) << child.err();
  ASSERT_TRUE(child.wait_for("no RDMA device came up; using fallback memory pool")) << child.err();
  {
    vantu::e2e::KvClient c(*vantu_proto::AuthKey::from_hex(hex));
    // Listening is logged at info, which this filter hides: retry the connection briefly.
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
      vantu::e2e::KvClient probe(*vantu_proto::AuthKey::from_hex(hex));
      connected = probe.connect("127.0.0.1", s.port).has_value();
      if (!connected) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(connected);
    ASSERT_TRUE(c.connect("127.0.0.1", s.port));
    ASSERT_TRUE(c.put("k", "v"));
    EXPECT_EQ(c.get("k")->value_or("<miss>"), "v");
    // A client with another key is refused.
    auto dev_ = connect(s);
    EXPECT_FALSE(dev_->put("k", "w"));
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  const std::string err = child.err();
  for (const char* hidden : {"vantu starting", "HMAC auth key loaded", "Received SIGTERM", "Logging to"})
    EXPECT_EQ(err.find(hidden), std::string::npos) << hidden << "\n" << err;
  EXPECT_EQ(err.find("dev key"), std::string::npos);
}

TEST(StartE2e, ReadmeClientStoresAndLoadsAValue) {
  Scene s;
  ASSERT_NE(s.port, 0);
  s.write_config(s.memory_config());
  Child child(s.args(), s.dir.path / "stderr.txt");
  ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
  auto run_kv = [&](std::vector<std::string> a) {
    const fs::path out = s.dir.path / "kv.out";
    std::string cmd = fmt::format("'{}' --addr {}", VANTU_KV_BIN, s.address());
    for (auto& x : a) cmd += " '" + x + "'";
    cmd += " >'" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    return std::pair<int, std::string>(WEXITSTATUS(rc), slurp(out));
  };
  EXPECT_EQ(run_kv({"put", "greeting", "hello vantu"}).first, 0);
  auto got = run_kv({"get", "greeting"});
  EXPECT_EQ(got.first, 0);
  // Written to a file, the value comes back as its bytes alone.
  EXPECT_EQ(got.second, "hello vantu");
  EXPECT_EQ(run_kv({"delete", "greeting"}).first, 0);
  EXPECT_EQ(run_kv({"get", "greeting"}).first, 3);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// `vantu-kv` with the development key, its input from `in` when given.
vantu::e2e::Proc kv(const fs::path& dir, std::vector<std::string> args, const std::optional<std::string>& in = {}) {
  args.insert(args.begin(), VANTU_KV_BIN);
  if (!in) return vantu::e2e::run_to_files(args, vantu::e2e::child_env({}), dir / "kv.out", dir / "kv.err", 30s);
  std::ofstream(dir / "kv.in", std::ios::binary) << *in;
  std::string cmd = "exec";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " <'" + (dir / "kv.in").string() + "'";
  return vantu::e2e::run_to_files({"/bin/sh", "-c", cmd}, vantu::e2e::child_env({}), dir / "kv.out", dir / "kv.err", 30s);
}

// A data port that answers every request with NoSpace, and nothing on the port above it.
class NoSpacePeer {
 public:
  NoSpacePeer() : port_(free_port_pair()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (port_ == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) port_ = 0;
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
        auto frame = vantu_proto::tcp::read_frame(c);
        if (!frame) continue;
        auto h = vantu_proto::parse_message_header(*frame);
        if (!h) continue;
        auto reply =
            vantu_proto::encode_empty(vantu_proto::AuthKey::development(), vantu_proto::MessageType::NoSpace, h->request_id);
        if (reply) (void)vantu_proto::tcp::write_frame(c, *reply);
      }
    });
  }
  ~NoSpacePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  std::thread thread_;
};

// What `vantu-kv` says when it is pointed at the admin port, when a value can never fit or the
// store is merely full, and how it counts what it stored.
TEST(StartE2e, KvSaysWhatWentWrongAndWhatToDo) {
  Scene s;
  ASSERT_NE(s.port, 0);
  s.write_config(fmt::format("network:\n  address: \"{}\"\nstorage:\n  mode: memory\n  max_size: 4 MiB\n  eviction:\n"
                             "    enabled: false\nlogging:\n  format: text\n",
                             s.address()));
  Child child(s.args(), s.dir.path / "stderr.txt");
  ASSERT_TRUE(child.wait_for("Admin endpoint serving HTTP")) << child.err();
  ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
  const std::string admin = fmt::format("127.0.0.1:{}", s.port + 1);
  const std::string http = fmt::format(
      "{} answered in HTTP: it looks like an HTTP port, such as a vantu server's admin port; the data port is the admin "
      "port minus one ({})\n",
      admin, s.address());
  // Eviction is off: retrying cannot help.
  const std::string full =
      "the server has no room for the value: its store is full and it evicts nothing (storage.eviction.enabled is "
      "false), so retrying will not help; delete values, or give the server more room";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> in;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      // The admin server answers only once its 10 s deadline for a request head has passed.
      {"a put at the admin port", {"--addr", admin, "put", "k", "v"}, {}, 1, "",
       "put failed: tcp frame 1347703880 exceeds cap 16785408\n" + http},
      {"one byte", {"--addr", s.address(), "put", "one", "x"}, {}, 0, "stored 1 byte under one\n", ""},
      {"no byte", {"--addr", s.address(), "put", "none", "-"}, "", 0, "stored 0 bytes under none\n", ""},
      {"two bytes", {"--addr", s.address(), "put", "two", "xy"}, {}, 0, "stored 2 bytes under two\n", ""},
      {"a value larger than 94% of the store", {"--addr", s.address(), "put", "big", "-"}, std::string(4000000, 'v'), 1, "",
       // A memory store's admin API does not tell its size, so vantu-kv cannot tell this value never fits.
       "put failed: TcpPut: server error NoSpace\n" + full + " (storage.max_size)\n"},
      {"filling the store", {"--addr", s.address(), "put", "fill", "-"}, std::string(3500000, 'f'), 0,
       "stored 3500000 bytes under fill\n", ""},
      {"a value that fits an empty store", {"--addr", s.address(), "put", "more", "-"}, std::string(600000, 'm'), 1, "",
       "put failed: TcpPut: server error NoSpace\n" + full + " (storage.max_size)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = kv(s.dir.path, c.args, c.in);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();

  // A store whose admin API does not answer: both settings, and what a value too large means.
  NoSpacePeer peer;
  ASSERT_NE(peer.port(), 0);
  const auto r = kv(s.dir.path, {"--addr", fmt::format("127.0.0.1:{}", peer.port()), "put", "k", "v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "put failed: TcpPut: server error NoSpace\nthe server has no room for the value: its store or memory "
                   "pool is full. Retrying helps only while the server evicts: it evicts nothing with "
                   "storage.eviction.enabled false, no value touched in the last 500 ms, and nothing for 6 s after a "
                   "pass that freed nothing; otherwise delete values, or give the server more room (storage.max_size in "
                   "memory mode, "
                   "storage.drives[].max_size of each file in file mode); a value that needs more than 94% of the whole "
                   "store never fits, and retrying will not help it\n");
}

TEST(StartE2e, KvNamesTheDriveSettingOfAFileStore) {
  Scene s;
  ASSERT_NE(s.port, 0);
  s.write_config(fmt::format("network:\n  address: \"{}\"\nstorage:\n  mode: file\n  block_size: 1 MiB\n  eviction:\n"
                             "    enabled: false\n  drives:\n    - media: \"{}\"\n      max_size: 16 MiB\n",
                             s.address(), (s.dir.path / "shard0.dat").string()));
  Child child(s.args(), s.dir.path / "stderr.txt");
  ASSERT_TRUE(child.wait_for("Admin endpoint serving HTTP")) << child.err();
  ASSERT_TRUE(child.wait_for("TCP server listening")) << child.err();
  const std::string drives = "storage.drives[].max_size of each file in file mode, or larger or more drives in direct mode";
  // 15 MiB is below the file's 16 but above 94% of what its slots hold.
  auto big = kv(s.dir.path, {"--addr", s.address(), "put", "big", "-"}, std::string(15 << 20, 'b'));
  EXPECT_EQ(big.status, 1);
  EXPECT_TRUE(big.err.starts_with("put failed: TcpPut: server error NoSpace\nthe value (15728640 bytes) can never fit: "
                                  "the server's whole store holds "))
      << big.err;
  EXPECT_TRUE(big.err.ends_with(" bytes and a write may fill it to at most 94%, so retrying will not help; give the "
                                "server more room (" + drives + ")\n"))
      << big.err;
  // Values that fit an empty store, until it is full.
  vantu::e2e::Proc last;
  for (int i = 0; i < 20 && last.status != 1; ++i)
    last = kv(s.dir.path, {"--addr", s.address(), "put", fmt::format("v{}", i), "-"}, std::string(1 << 20, 'v'));
  EXPECT_EQ(last.status, 1) << last.out;
  EXPECT_EQ(last.err,
            "put failed: TcpPut: server error NoSpace\nthe server has no room for the value: its store is full and it "
            "evicts nothing (storage.eviction.enabled is false), so retrying will not help; delete values, or give the "
            "server more room (" + drives + ")\n");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
