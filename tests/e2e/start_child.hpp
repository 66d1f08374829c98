// A `vantu start` child with a configuration of the test's own and JSON log lines on its standard
// error, for the suites that need more than the plain memory server of e2e_server.hpp (rails over
// the software verbs provider, injected faults, counters by process id).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"

namespace vantu::e2e {

struct StartOptions {
  // The whole configuration file, given the data port the child listens on (admin on port + 1).
  std::function<std::string(std::uint16_t port)> config;
  // Exactly the child's environment.
  std::vector<std::string> env;
  // A crash, an unclean exit or a sanitizer report of the child fails the running test.
  bool expect_clean_exit = false;
};

class StartChild {
 public:
  explicit StartChild(StartOptions opts) : opts_(std::move(opts)) {
    char tmpl[] = "/tmp/vantu-start-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    spawn();
  }
  StartChild(const StartChild&) = delete;
  StartChild& operator=(const StartChild&) = delete;
  ~StartChild() {
    const bool was_running = pid_ > 0;
    const int st = stop();
    if (opts_.expect_clean_exit) {
      const std::string log = text();
      if (was_running && !WIFEXITED(st)) ADD_FAILURE() << "server did not exit cleanly: " << st << "\n" << log;
      for (const char* bad : {"AddressSanitizer", "runtime error:", "LeakSanitizer"})
        if (log.find(bad) != std::string::npos) ADD_FAILURE() << "server reported " << bad << ":\n" << log;
    }
    std::filesystem::remove_all(dir_);
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t admin_port() const { return static_cast<std::uint16_t>(port_ + 1); }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  std::string text() const {
    std::ifstream in(dir_ + "/stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The JSON log events, in order.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("fields")) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e["fields"].value("message", ""));
    return out;
  }
  // The fields of the first event with `message`.
  std::optional<nlohmann::json> first(const std::string& message) const {
    for (auto& e : events())
      if (e["fields"].value("message", "") == message) return e["fields"];
    return std::nullopt;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (auto& e : events()) n += e["fields"].value("message", "") == message;
    return n;
  }
  // Waits until `message` was logged `times` times; false as soon as the child is gone.
  bool wait_for(const std::string& message, std::size_t times = 1,
                std::chrono::seconds bound = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (count(message) >= times) return true;
      if (!alive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count(message) >= times;
  }
  // Waits until both the data and the admin listener serve. A port taken by another process
  // between probing and binding ends the child: it starts again on fresh ports (port() changes).
  bool ready() {
    for (int attempt = 0;; ++attempt) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end && alive() && !serving())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (serving() && alive()) return true;
      if (alive() || attempt == 2 || text().find("in use") == std::string::npos) return false;
      spawn();
    }
  }
  bool alive() const {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then SIGKILL after 20 s; the wait status, or -1 when it had to be killed. Idempotent.
  int stop() {
    if (!alive()) return status_;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (!alive()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_ = -1;
  }

 private:
  bool serving() const {
    return count("TCP server listening") > 0 &&
           count("Admin endpoint serving HTTP") + count("Admin endpoint serving HTTPS") > 0;
  }
  void spawn() {
    port_ = free_port_pair();
    std::ofstream(dir_ + "/config.yaml", std::ios::trunc) << opts_.config(port_);
    std::vector<std::string> args = {VANTU_BIN, "start", "--config", dir_ + "/config.yaml", "--log-file", "none",
                                     "--metrics-history-path", "none"};
    pid_ = spawn_with_env(std::move(args), opts_.env, "/dev/null", dir_ + "/stderr.txt");
  }

  StartOptions opts_;
  std::string dir_;
  std::uint16_t port_ = 0;
  mutable pid_t pid_ = -1;
  mutable int status_ = -1;
};

// GET `path` from 127.0.0.1:`port` with a 5 s receive bound; the whole response, headers included.
inline std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vantu::e2e
