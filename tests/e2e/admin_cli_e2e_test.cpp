// `vantu admin` against real `vantu start` children on 127.0.0.1: the result and status tables,
// the JSON printer, failures of one server among several, HTTPS with a certificate made here,
// and the output on a pipe and on a pseudo-terminal.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/e2e_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/src/admin_cli/admin_cli_table.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantu::e2e::E2eServer;
using vantu::main_linux::admin_cli::display_width;

using vantu::e2e::Proc;

// The environment without the colour and server settings of whoever runs the tests, plus `set`.
std::vector<std::string> child_env(const std::map<std::string, std::string>& set) {
  static const std::set<std::string> dropped = {"FORCE_COLOR", "NO_COLOR",    "CLICOLOR_FORCE", "CLICOLOR",
                                                "COLORTERM",   "TERM",        "TERM_PROGRAM",   "IGNORE_IS_TERMINAL",
                                                "SSL_CERT_FILE", "SSL_CERT_DIR", "VANTU_SERVERS", "CI"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!dropped.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// `vantu admin ...` with its output on pipes; bounded at 60 s.
Proc admin(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), {VANTU_BIN, "admin"});
  return vantu::e2e::run_piped(std::move(args), child_env(env), 60s);
}

// `vantu admin ...` on a pseudo-terminal of `cols` columns: its output with CR LF made LF.
Proc admin_on_pty(std::vector<std::string> args, unsigned short cols, const std::map<std::string, std::string>& env) {
  args.insert(args.begin(), {VANTU_BIN, "admin"});
  std::vector<std::string> envs = child_env(env);
  auto argv = c_strings(args);
  auto envp = c_strings(envs);
  winsize ws{};
  ws.ws_row = 50;
  ws.ws_col = cols;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return {};
  if (pid == 0) {
    ::execve(VANTU_BIN, argv.data(), envp.data());
    ::_exit(127);
  }
  Proc r;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::string lf;
  for (char c : r.out)
    if (c != '\r') lf.push_back(c);
  r.out = lf;
  return r;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

bool has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// Until the admin port (data port + 1) accepts.
bool admin_ready(const E2eServer& s, std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has(s.stderr_text(), "Admin endpoint serving") && vantu::e2e::connects(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A port nothing listens on.
std::uint16_t closed_port() {
  for (int i = 0; i < 50; ++i) {
    const std::uint16_t p = vantu::e2e::free_port_pair();
    if (p != 0 && !vantu::e2e::connects(p)) return p;
  }
  return 0;
}

class AdminCliE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    a_ = E2eServer::start({}, &why).release();
    if (a_) b_ = E2eServer::start({}, &why).release();
    if (!a_ || !b_) start_error_ = why;
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(a_ && b_) << start_error_;
    ASSERT_TRUE(admin_ready(*a_, a_->admin_port())) << a_->stderr_text();
    ASSERT_TRUE(admin_ready(*b_, b_->admin_port())) << b_->stderr_text();
  }
  static std::string entry(const E2eServer* s) { return "127.0.0.1:" + std::to_string(s->admin_port()); }

  static inline E2eServer* a_ = nullptr;
  static inline E2eServer* b_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(AdminCliE2e, HealthAndReadyTables) {
  const std::string a = entry(a_);
  Proc h = admin({"--servers", a, "health"});
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.err, "");
  EXPECT_TRUE(has(h.out, "│ " + a + " ┆ ● ┆ healthy  │")) << h.out;
  EXPECT_FALSE(has(h.out, "\x1b")) << h.out;

  // Colour forced on a pipe: the dot is green, the header cells stay bare.
  Proc c = admin({"--servers", a, "health"}, {{"FORCE_COLOR", "1"}});
  EXPECT_TRUE(has(c.out, "┆ \x1b[32m●\x1b[39m ┆ healthy")) << c.out;
  EXPECT_TRUE(has(c.out, "│ SERVER")) << c.out;

  // VANTU_SERVERS, with Unicode white space around the entry.
  Proc r = admin({"ready"}, {{"VANTU_SERVERS", "\u00a0" + a + "\u3000,"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "│ " + a + " ┆ ● ┆ ready    │")) << r.out;

  Proc none = admin({"health"}, {{"VANTU_SERVERS", " , "}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: no servers configured (set --servers or VANTU_SERVERS)\n");
}

// Data addresses where admin URLs belong (VANTU_SERVERS copied from a client's settings): the data
// port closes the connection on the HTTP request, and the command says which URLs it expects.
TEST_F(AdminCliE2e, DataAddressesAreToldFromAdminUrls) {
  const std::string data = a_->address(), other = b_->address();
  const auto hint = [](const E2eServer* s) {
    return s->address() + " closed the connection without answering: vantu admin expects admin URLs such as "
           "http://host:9901, and a server's admin port is its data port plus one (http://127.0.0.1:" +
           std::to_string(s->admin_port()) + " if " + s->address() + " is a data address)";
  };
  Proc h = admin({"health"}, {{"VANTU_SERVERS", data + "," + entry(b_)}});
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.err, "Error: one or more servers returned errors\n" + hint(a_) + "\n");
  EXPECT_TRUE(has(h.out, "│ " + data + " ┆ ● ┆ connection closed before the response was complete │")) << h.out;
  EXPECT_TRUE(has(h.out, "│ " + entry(b_))) << h.out;

  Proc s = admin({"--servers", data + "," + other, "status", "-v"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, data + ": connection closed before the response was complete\n" + other +
                       ": connection closed before the response was complete\n"
                       "Error: one or more servers returned errors\n" + hint(a_) + "\n" + hint(b_) + "\n");

  Proc r = admin({"--servers", data, "drives", "reset", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: admin request failed: connection closed before the response was complete\n" + hint(a_) + "\n");
}

TEST_F(AdminCliE2e, StatusSummaryVerboseAndJson) {
  const std::string a = entry(a_), b = entry(b_);
  Proc js = admin({"--servers", a, "status", "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  // Keys in byte order at every level.
  const std::vector<std::string> top = {"\"blocks_persisted\"", "\"blocks_total\"", "\"memory\"", "\"rdma\": null",
                                        "\"storage\": null", "\"uptime_seconds\""};
  std::size_t at = 0;
  for (const auto& k : top) {
    const std::size_t next = js.out.find("\n  " + k, at);
    ASSERT_NE(next, std::string::npos) << k << "\n" << js.out;
    at = next;
  }
  EXPECT_TRUE(has(js.out, "\"memory\": {\n    \"slabs_allocated\": ")) << js.out;
  EXPECT_TRUE(js.out.starts_with("{\n  \"blocks_persisted\": ")) << js.out;
  EXPECT_TRUE(js.out.ends_with("\n}\n")) << js.out;
  const std::size_t bt = js.out.find("\"blocks_total\": ") + 16;
  const std::string blocks_total = js.out.substr(bt, js.out.find(',', bt) - bt);

  Proc sum = admin({"--servers", a, "status"});
  ASSERT_EQ(sum.status, 0) << sum.err;
  const auto lines = lines_of(sum.out);
  ASSERT_EQ(lines.size(), 5u) << sum.out;
  EXPECT_TRUE(has(lines[1], "┆ UPTIME ┆ MEMORY")) << sum.out;
  EXPECT_TRUE(has(lines[3], "│ " + a + " ┆ ● ┆ ")) << sum.out;
  // A memory store sends no storage: no drives, a grey dash, the index's blocks.
  EXPECT_TRUE(has(lines[3], "┆      0 ┆       — ┆ " + std::string(6 - blocks_total.size(), ' ') + blocks_total + " ┆    — │"))
      << sum.out;
  EXPECT_FALSE(has(sum.out, "── ")) << sum.out;

  // Two servers in detail: an empty line and a rule before each.
  Proc v = admin({"--servers", a + "," + b, "status", "-v"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("\n── " + a + " ")) << v.out;
  EXPECT_TRUE(has(v.out, "╯\n\n── " + b + " ")) << v.out;
  EXPECT_TRUE(has(v.out, "│ MEMORY ┆")) << v.out;
  EXPECT_TRUE(has(v.out, "│ BLOCKS ")) << v.out;
  EXPECT_FALSE(has(v.out, "STORAGE")) << v.out;
  EXPECT_FALSE(has(v.out, "\x1b")) << v.out;

  // Forced colour on a pipe: rules are coloured; bars and header cells are not.
  Proc fc = admin({"--servers", a, "status", "-v"}, {{"FORCE_COLOR", "1"}});
  ASSERT_EQ(fc.status, 0) << fc.err;
  EXPECT_TRUE(fc.out.starts_with("\x1b[90m──\x1b[39m \x1b[36;1m" + a + "\x1b[0m ")) << fc.out;
  EXPECT_TRUE(has(fc.out, "│ MEMORY ┆")) << fc.out;
  EXPECT_TRUE(has(fc.out, "┆ ░░░░░░░░░░░░░░░░░░░░░░░░  0% │")) << fc.out;
}

TEST_F(AdminCliE2e, OneClosedPortAmongServers) {
  const std::string a = entry(a_);
  const std::uint16_t p = closed_port();
  ASSERT_NE(p, 0);
  const std::string dead = "127.0.0.1:" + std::to_string(p);
  Proc s = admin({"--servers", a + "," + dead, "status"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "Error: one or more servers returned errors\n");
  const auto lines = lines_of(s.out);
  ASSERT_EQ(lines.size(), 6u) << s.out;
  EXPECT_TRUE(has(lines[3], "│ " + a)) << s.out;
  EXPECT_TRUE(has(lines[4], "│ " + dead)) << s.out;
  const std::string why = "error connecting to " + dead + ": Connection refused (os error 111)";
  EXPECT_TRUE(has(lines[4], "┆ " + why.substr(0, 59) + "… ┆")) << s.out;

  Proc h = admin({"--servers", a + "," + dead, "health"});
  EXPECT_EQ(h.status, 1);
  EXPECT_TRUE(has(h.out, "│ " + a)) << h.out;
  EXPECT_TRUE(has(h.out, "Connection refused (os error 111) │")) << h.out;

  // Modes that report failures at once on standard error.
  Proc m = admin({"--servers", dead + "," + a, "metrics"});
  EXPECT_EQ(m.status, 1);
  EXPECT_TRUE(m.err.starts_with(dead + ": error connecting to " + dead + ": ")) << m.err;
  EXPECT_TRUE(m.err.ends_with("Error: one or more servers returned errors\n")) << m.err;
  EXPECT_TRUE(m.out.starts_with("── " + dead + " ")) << m.out;
  EXPECT_TRUE(has(m.out, "\n── " + a + " ")) << m.out;
  EXPECT_TRUE(has(m.out, "# TYPE ")) << m.out;

  Proc d = admin({"--servers", a, "drives", "failed"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "✓ no failed drives\n");
  Proc reset = admin({"--servers", a + "," + dead, "drives", "reset", "3"});
  EXPECT_EQ(reset.status, 1);
  EXPECT_EQ(reset.err, "Error: reset requires exactly one server; got 2 — pass --servers <one>\n");
  Proc memory_reset = admin({"--servers", a, "drives", "reset", "3"});
  EXPECT_EQ(memory_reset.status, 1);
  EXPECT_EQ(memory_reset.err, "Error: device 3 not found\n");  // a memory store has no drives: 404
}

TEST_F(AdminCliE2e, ClosedStdoutIsAnErrorNotACrash) {
  const std::string a = entry(a_);
  // Standard output closed outright.
  std::vector<std::string> args = {VANTU_BIN, "admin", "--servers", a, "status", "-v"};
  std::vector<std::string> envs = child_env({});
  auto argv = c_strings(args);
  auto envp = c_strings(envs);
  int rd[2], err[2];
  ASSERT_EQ(::pipe2(rd, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(rd[0]);  // nobody reads standard output
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, rd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VANTU_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(rd[1]);
  ::close(err[1]);
  std::string text;
  char buf[4096];
  pollfd p{err[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws)) << "signal " << WTERMSIG(ws);
  EXPECT_EQ(WEXITSTATUS(ws), 1);
  EXPECT_EQ(text, "Error: admin task panicked\n\nCaused by:\n    failed printing to stdout: Broken pipe (os error 32)\n");
}

TEST_F(AdminCliE2e, PseudoTerminalStylingWideNamesAndWrapping) {
  const std::string a = entry(a_);
  // NO_COLOR on a terminal: header cells bold and faint, glyphs bare.
  Proc t = admin_on_pty({"--servers", a, "health"}, 200, {{"NO_COLOR", "1"}, {"TERM", "xterm"}});
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_TRUE(has(t.out, "│ \x1b[1;2mSERVER\x1b[0m")) << t.out;
  EXPECT_TRUE(has(t.out, "┆ \x1b[1;2m\x1b[0m  ┆ \x1b[1;2mRESPONSE\x1b[0m │")) << t.out;
  EXPECT_TRUE(has(t.out, "┆ ● ┆ healthy  │")) << t.out;
  EXPECT_FALSE(has(t.out, "\x1b[32m")) << t.out;

  // Colour on a terminal: bars are painted.
  Proc bar = admin_on_pty({"--servers", a, "status", "-v"}, 200, {{"TERM", "xterm"}});
  EXPECT_TRUE(has(bar.out, "\x1b[36m\x1b[39m\x1b[90m░░░░")) << bar.out;

  // A server name of wide characters keeps the borders aligned.
  const std::string wide = "http://" + a + "/日本語";
  Proc w = admin_on_pty({"--servers", a + "," + wide, "health"}, 200, {{"TERM", "xterm"}});
  EXPECT_EQ(w.status, 1) << w.out;
  auto wl = lines_of(w.out);
  ASSERT_GE(wl.size(), 6u) << w.out;
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(display_width(wl[i]), display_width(wl[0])) << i << "\n" << w.out;
  EXPECT_TRUE(has(w.out, "│ " + wide + " ┆")) << w.out;

  // Wider than a 40-column terminal: wrapped inside the columns.
  const std::uint16_t p = closed_port();
  const std::string dead = "127.0.0.1:" + std::to_string(p);
  Proc n = admin_on_pty({"--servers", a + "," + dead, "health"}, 40, {{"TERM", "xterm"}});
  EXPECT_EQ(n.status, 1) << n.out;
  auto nl = lines_of(n.out);
  std::size_t table_lines = 0;
  for (const auto& l : nl) {
    if (!l.starts_with("│") && !l.starts_with("╭") && !l.starts_with("╞") && !l.starts_with("╰")) continue;
    EXPECT_EQ(display_width(l), 40u) << l << "\n" << n.out;
    ++table_lines;
  }
  EXPECT_GT(table_lines, 6u) << n.out;
  EXPECT_TRUE(has(n.out, "Error: one or more servers returned errors")) << n.out;
}

// One `vantu start` child whose admin port speaks HTTPS.
class TlsServer {
 public:
  TlsServer(const fs::path& dir, const std::string& cert, const std::string& key) : dir_(dir) {
    port_ = vantu::e2e::free_port_pair();
    std::ofstream(dir / "config.yaml") << "network:\n  address: 127.0.0.1:" << port_ << "\n  tls_cert: " << cert
                                       << "\n  tls_key: " << key << "\nstorage:\n  mode: memory\n";
    std::vector<std::string> args = {VANTU_BIN, "start", "--config", (dir / "config.yaml").string(), "--log-file", "none",
                                     "--metrics-history-path", "none"};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "VANTU_AUTH_KEY" && name != "VANTU_LOG" && name != "VANTU_CONFIG" && name != "MALLOC_CONF")
        envs.push_back(entry);
    }
    auto argv = c_strings(args);
    auto envp = c_strings(envs);
    log_ = dir / "server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, VANTU_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TlsServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool ready() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int ws = 0;
      if (pid_ <= 0 || ::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (has(log(), "Admin endpoint serving HTTPS") && vantu::e2e::connects(admin_port())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::uint16_t admin_port() const { return static_cast<std::uint16_t>(port_ + 1); }

 private:
  fs::path dir_, log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(AdminCliTlsE2e, VerifiedWithSslCertFileAndRefusedWithout) {
  if (!vantu::e2e::shell_output("command -v openssl >/dev/null 2>&1")) GTEST_SKIP() << "openssl is needed to make a certificate";
  char tmpl[] = "/tmp/vantu-admin-cli-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(vantu::e2e::shell_output("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                 "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key + " -out " + cert + " 2>/dev/null"));
  {
    TlsServer s(dir, cert, key);
    ASSERT_TRUE(s.ready()) << s.log();
    const std::string https = "https://127.0.0.1:" + std::to_string(s.admin_port()) + "/";
    Proc h = admin({"--servers", https, "health"}, {{"SSL_CERT_FILE", cert}});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_TRUE(has(h.out, "│ " + https + " ┆ ● ┆ healthy  │")) << h.out;
    const std::string by_name = "https://localhost:" + std::to_string(s.admin_port());
    Proc st = admin({"--servers", by_name, "status", "--json"}, {{"SSL_CERT_FILE", cert}});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_TRUE(st.out.starts_with("{\n  \"blocks_persisted\": ")) << st.out;

    // Without the certificate in the trust store the handshake is refused.
    Proc bad = admin({"--servers", https, "health"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(has(bad.out, "certificate verify failed")) << bad.out;
    // Plain HTTP to the HTTPS port fails too.
    Proc plain = admin({"--servers", "127.0.0.1:" + std::to_string(s.admin_port()), "health"}, {{"SSL_CERT_FILE", cert}});
    EXPECT_EQ(plain.status, 1);
  }
  fs::remove_all(dir);
}

}  // namespace
