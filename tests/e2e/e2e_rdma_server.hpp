// A real `vantu start` child with one RDMA rail over the software verbs provider, in memory mode,
// on free 127.0.0.1 ports; its key comes from VANTU_AUTH_KEY. Also a small reader of the admin
// API's /v1/status, so a test sees how many blocks the server holds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

namespace vantu::e2e {

class RdmaServer {
 public:
  // `env`: the provider's environment (FakeRdma::env()); `device`: the server's rail.
  RdmaServer(const std::vector<std::string>& env, const std::string& device, const std::string& key_hex) {
    char tmpl[] = "/tmp/vantu-rdma-server-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = free_port_pair();
    if (port_ == 0) return;
    std::ofstream(dir_ / "config.yaml") << fmt::format(
        "network:\n  address: \"127.0.0.1:{}\"\n  node_id: \"rdma-e2e-{}\"\nstorage:\n  mode: memory\n"
        "  block_size: 64 MiB\n  max_size: 1 GiB\nlogging:\n  format: json\ncrypto:\n  enabled: false\n"
        "rdma:\n  devices: [{}]\n  num_dcis: 4\n  dc_key: 7340958237452910231\n  num_worker_threads: 4\n"
        "  num_responder_threads: 2\n",
        port_, port_, device);
    std::vector<std::string> e = env;
    for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
      if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
    e.push_back("VANTU_AUTH_KEY=" + key_hex);
    pid_ = spawn_with_env({VANTU_BIN, "start", "--config", (dir_ / "config.yaml").string(), "--log-file", "none",
                           "--metrics-history-path", "none"},
                          e, "/dev/null", dir_ / "stderr.txt");
  }
  RdmaServer(const RdmaServer&) = delete;
  RdmaServer& operator=(const RdmaServer&) = delete;
  ~RdmaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_bounded(pid_, std::chrono::seconds(20)) < 0) pid_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string log() const { return slurp(dir_ / "stderr.txt"); }
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits (bounded) until the data port listens.
  bool ready() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (!alive()) return false;
      if (has(log(), "TCP server listening")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

  // "blocks_total" of /v1/status; none when the admin API does not answer.
  std::optional<std::uint64_t> blocks() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_ + 1));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string resp;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const std::string field = "\"blocks_total\":";
    const auto p = resp.find(field);
    if (p == std::string::npos) return std::nullopt;
    return std::strtoull(resp.c_str() + p + field.size(), nullptr, 10);
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vantu::e2e
