// The real `vantu` binary as a child process: output streams and exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Proc {
  int status = -1;
  std::string out, err;
};

// Runs `bin args...` with `env` (NAME=value entries added to or, with an empty value after '=',
// replacing the inherited ones; a bare NAME removes it), bounded to 20 s.
Proc run_bin(const char* bin, std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& o : env) overridden |= o.substr(0, o.find('=')) == name;
    if (!overridden) envs.push_back(entry);
  }
  for (const auto& o : env)
    if (o.find('=') != std::string::npos) envs.push_back(o);
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, bin, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  Proc r;
  if (rc != 0) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (open_fds > 0) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

Proc vantu(std::vector<std::string> args, std::vector<std::string> env = {"VANTU_AUTH_KEY"}) {
  return run_bin(VANTU_BIN, std::move(args), std::move(env));
}

bool has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

}  // namespace

TEST(CliE2e, HelpVersionAndUsageStreams) {
  Proc bare = vantu({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_TRUE(has(bare.err, "Usage: vantu <COMMAND>"));
  std::size_t prev = 0;
  for (const char* c : {"setup", "start", "doc", "admin", "drive", "bench", "net", "router", "help"}) {
    std::size_t at = bare.err.find(std::string("\n  ") + c + " ", prev);
    ASSERT_NE(at, std::string::npos) << c;
    prev = at;
  }
  for (const char* v : {"-V", "--version"}) {
    Proc r = vantu({v});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("vantu ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_TRUE(r.err.empty());
  }
  Proc sv = vantu({"start", "--version"});
  EXPECT_EQ(sv.status, 2);
  EXPECT_TRUE(sv.out.empty());

  Proc lh = vantu({"drive", "reset", "--help"});
  Proc sh = vantu({"drive", "reset", "-h"});
  EXPECT_EQ(lh.status, 0);
  EXPECT_EQ(sh.status, 0);
  EXPECT_TRUE(has(lh.out, "Reads the drive's existing superblock"));
  EXPECT_FALSE(has(sh.out, "Reads the drive's existing superblock"));
  EXPECT_TRUE(has(sh.out, "Wipe and re-initialize a drive in place"));

  for (auto args : {std::vector<std::string>{"admin"}, {"net"}, {"drive"}, {"drive", "bench"}, {"admin", "drives"}}) {
    Proc r = vantu(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_TRUE(has(r.err, "Usage: ")) << args.back();
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(CliE2e, UsageErrorsExitTwoAndValidLinesReachTheBody) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {{"start", "--log-level", "a", "--log-level", "b"}, 2, "cannot be used multiple times"},
      {{"start", "--log-write-timing"}, 1, "Error: failed to read config file: /etc/vantu/config.yaml"},
      {{"setup", "--drives", "/nonexistent/a", "--drives", "b"}, 1, "Error: drive does not exist: /nonexistent/a"},
      {{"admin", "drives", "reset", "4294967296"}, 2, "4294967296 is not in 0..=4294967295"},
      {{"drive", "reset", "X", "--peer", "Y"}, 2, "--position <POSITION>"},
      {{"drive", "bench", "throughput", "--data-sizes", "1,,2"}, 2, "--data-sizes"},
      {{"bench", "--auth-key", "k", "--tcp", "--rc"}, 2, "cannot be used with"},
      {{"bench", "--auth-key", "k", "--rc", "--tcp"}, 2, "cannot be used with"},
      {{"bench", "--auth-key", "k", "--batch", "--engine-batch"}, 2, "cannot be used with"},
      {{"bench", "--auth-key", "k", "--vllm", "--kv-model", "llama-3.1-70B"}, 1, "Error: unknown --kv-model"},
      {{"bench"}, 2, "--auth-key <AUTH_KEY>"},
      {{"drive", "health", "/dev/null"}, 1, "Error: failed to open drive /dev/null"},
  };
  for (const auto& c : cases) {
    Proc r = vantu(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front() << " " << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
  // A blocking command whose body fails reports its own error, not a task failure.
  Proc b = vantu({"bench", "--auth-key", "k", "--vllm", "--kv-model", "llama-3.1-70B"});
  EXPECT_EQ(b.err, "Error: unknown --kv-model 'llama-3.1-70B'; try --kv-model list\n");
  Proc d = vantu({"admin", "--servers", "", "health"});
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err, "Error: no servers configured (set --servers or VANTU_SERVERS)\n");  // admin installs no logger
}

TEST(CliE2e, AuthKeyFromEnvironmentIsNamedButNeverShown) {
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  for (auto args : {std::vector<std::string>{"net", "verify", "--help"}, {"net", "verify", "-h"}, {"bench", "--help"}, {"bench", "-h"}}) {
    Proc r = vantu(args, {"VANTU_AUTH_KEY=" + secret});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "VANTU_AUTH_KEY")) << args.front();
    EXPECT_FALSE(has(r.out, secret)) << args.front();
    EXPECT_FALSE(has(r.out, "00112233")) << args.front();
  }
  // The variable satisfies the requirement.
  Proc r = vantu({"net", "verify", "--server", "10.0.0.5:9900"}, {"VANTU_AUTH_KEY=" + secret});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(has(r.err, secret));
}

TEST(CliE2e, ErrorChainsRenderAsSpecified) {
  Proc three = run_bin(CLI_PROBE_BIN, {"three-causes"});
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err, "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n");
  Proc os = run_bin(CLI_PROBE_BIN, {"os-error"});
  EXPECT_EQ(os.status, 1);
  EXPECT_EQ(os.err, "Error: failed to read config file\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(CliE2e, TextLoggerColourAndJsonLogger) {
  Proc plain = run_bin(CLI_PROBE_BIN, {"log-text"}, {"NO_COLOR=1", "VANTU_LOG=error"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_FALSE(has(plain.err, "\x1b")) << plain.err;
  EXPECT_TRUE(has(plain.err, " INFO vantu::probe: probe event n=3 path=\"/x\"\n")) << plain.err;  // VANTU_LOG ignored
  // Standard error is a file here, and the lines are coloured all the same with NO_COLOR empty or
  // unset: only a non-empty NO_COLOR turns the escapes off.
  for (const char* no_color : {"NO_COLOR=", "NO_COLOR"}) {
    Proc coloured = run_bin(CLI_PROBE_BIN, {"log-text"}, {no_color});
    EXPECT_EQ(coloured.status, 0);
    EXPECT_TRUE(has(coloured.err, "\x1b[")) << no_color << ": " << coloured.err;
    EXPECT_TRUE(has(coloured.err, " probe event ")) << coloured.err;
  }

  for (const char* filter : {"VANTU_LOG=not a filter!", "VANTU_LOG"}) {
    Proc js = run_bin(CLI_PROBE_BIN, {"log-json"}, {filter});
    EXPECT_EQ(js.status, 0);
    std::vector<std::string> lines;
    for (std::size_t s = 0, e; (e = js.err.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(js.err.substr(s, e - s));
    ASSERT_EQ(lines.size(), 2u) << js.err;  // falls back to "info"
    auto j = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(j["fields"]["message"], "probe event");
    EXPECT_EQ(j["fields"]["n"], 3);
    EXPECT_EQ(j["target"], "vantu::probe");
    std::string ts = j["timestamp"];
    EXPECT_EQ(ts.size(), 27u) << ts;  // 2026-01-02T03:04:05.123456Z
    EXPECT_EQ(ts.back(), 'Z');
  }
  Proc filtered = run_bin(CLI_PROBE_BIN, {"log-json"}, {"VANTU_LOG=vantu_router=error"});
  EXPECT_FALSE(has(filtered.err, "probe event"));
  EXPECT_TRUE(has(filtered.err, "\"routed\""));
}
