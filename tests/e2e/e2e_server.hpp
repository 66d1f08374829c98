// A real `vantu start` child process on free 127.0.0.1 ports for end-to-end tests: writes its
// config into a private temporary directory, waits until the data port accepts connections, and
// stops it with SIGTERM (then SIGKILL) under bounded waits. The destructor always reaps the child,
// so a failing test never leaks a server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"

extern char** environ;

namespace vantu::e2e {

namespace fs = std::filesystem;

struct ServerOptions {
  // `network.node_id`; unset lets the server publish the host name, shared by every local server.
  std::optional<std::string> node_id;
  // `network.auth_key` (64 hex characters); unset means the loopback development key.
  std::optional<std::string> auth_key_hex;
  std::chrono::seconds start_bound{60};
  // A fixed data port (to restart a server where its clients expect it); unset picks a free one.
  std::optional<std::uint16_t> port;
  // The config's storage section, "{dir}" standing for the server's private directory; unset is a
  // memory store.
  std::optional<std::string> storage;
  // `--metrics-history-path`; unset means "none".
  std::optional<std::string> metrics_history_path;
};

class E2eServer {
 public:
  // Starts a server, or returns nothing with the reason in `why`. A port lost to another process
  // between probing and binding is retried on fresh ports.
  static std::unique_ptr<E2eServer> start(const ServerOptions& opts, std::string* why = nullptr) {
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto s = std::unique_ptr<E2eServer>(new E2eServer(opts));
      if (s->port_ == 0) {
        last = "no free port pair on 127.0.0.1";
        continue;
      }
      if (s->await_serving(opts.start_bound, last)) return s;
      const bool port_race = s->stderr_text().find("in use") != std::string::npos;
      last += "\n--- server stderr ---\n" + s->stderr_text();
      if (!port_race) break;
    }
    if (why) *why = last;
    return nullptr;
  }

  E2eServer(const E2eServer&) = delete;
  E2eServer& operator=(const E2eServer&) = delete;
  ~E2eServer() {
    stop(std::chrono::seconds(10));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t admin_port() const { return static_cast<std::uint16_t>(port_ + 1); }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  pid_t pid() const { return pid_; }

  std::string stderr_text() const {
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Sends SIGTERM and waits up to `bound` for the exit, then kills. Returns the exit status
  // (128 + signal for a signal death, -1 when it had to be killed); idempotent.
  int stop(std::chrono::seconds bound = std::chrono::seconds(20)) {
    if (pid_ <= 0) return status_;
    if (!reap(false)) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);  // a stopped child would hold the termination pending
      const auto deadline = std::chrono::steady_clock::now() + bound;
      while (!reap(false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
        status_ = -1;
      }
    }
    return status_;
  }

  bool running() { return pid_ > 0 && !reap(false); }
  // SIGSTOP makes a silent peer: the kernel still accepts and buffers, nothing answers.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  explicit E2eServer(const ServerOptions& opts) {
    char tmpl[] = "/tmp/vantu-client-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = opts.port ? *opts.port : free_port_pair();
    if (port_ == 0) return;
    std::string network = fmt::format("network:\n  address: \"{}\"\n", address());
    if (opts.node_id) network += fmt::format("  node_id: \"{}\"\n", *opts.node_id);
    if (opts.auth_key_hex) network += fmt::format("  auth_key: \"{}\"\n", *opts.auth_key_hex);
    std::string storage = opts.storage.value_or("storage:\n  mode: memory\n");
    for (std::size_t at; (at = storage.find("{dir}")) != std::string::npos;) storage.replace(at, 5, dir_.string());
    std::ofstream(dir_ / "config.yaml") << network << storage << "logging:\n  format: text\n";
    spawn(opts.metrics_history_path.value_or("none"));
  }

  void spawn(const std::string& history) {
    std::vector<std::string> args = {VANTU_BIN,  "start",      "--config", (dir_ / "config.yaml").string(),
                                     "--log-file", "none", "--metrics-history-path", history};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // The child's settings come from its config file alone.
      if (name != "VANTU_AUTH_KEY" && name != "VANTU_LOG" && name != "VANTU_CONFIG" && name != "MALLOC_CONF")
        env.push_back(entry);
    }
    pid_ = spawn_with_env(std::move(args), std::move(env), "/dev/null", dir_ / "stderr.txt");
  }

  // The start-up event first, then a real connect: the event alone may precede the accept loop.
  bool await_serving(std::chrono::seconds bound, std::string& why) {
    if (pid_ <= 0) {
      why = "cannot spawn " + std::string(VANTU_BIN);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) {
        why = fmt::format("vantu start exited with status {} before serving", status_);
        return false;
      }
      if (stderr_text().find("TCP server listening") != std::string::npos && connects(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = fmt::format("vantu start did not serve within {} s", bound.count());
    stop(std::chrono::seconds(5));
    return false;
  }

  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pid_ = -1;
    return true;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace vantu::e2e
