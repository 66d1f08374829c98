// What the router end-to-end suites share: a `vantu router` child, curl with a bound, polling.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"

namespace vantu::e2e {

// Polls `cond` every 10 ms for at most `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct Curl {
  int exit_code = -1;
  std::string out;
};

// curl with a bounded time; `-w` prints the status code after the body.
inline Curl curl(const std::string& args) {
  Curl c;
  const std::string cmd = "curl -s --max-time 20 " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return c;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  const int ws = ::pclose(p);
  c.exit_code = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return c;
}

inline std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A `vantu router` child in a temporary directory of its own, standard output and error in one
// log file there. Its environment is the test's without any VANTU_ variable (the test decides
// those) plus `env`, whose entries replace variables of the same name. `prefix` runs before the
// router's own argument vector (a wrapper such as unshare).
class RouterChild {
 public:
  explicit RouterChild(std::vector<std::string> args, std::vector<std::string> env = {},
                       std::vector<std::string> prefix = {}) {
    char tmpl[] = "/tmp/router_e2e_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/router.log";
    std::vector<std::string> all = std::move(prefix);
    all.insert(all.end(), {VANTU_BIN, "router"});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = name.rfind("VANTU_", 0) == 0;
      for (const auto& add : env) replaced = replaced || add.rfind(name + "=", 0) == 0;
      if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  RouterChild(const RouterChild&) = delete;
  RouterChild& operator=(const RouterChild&) = delete;
  ~RouterChild() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string log() const { return slurp(log_); }
  std::size_t count(std::string_view needle) const { return occurrences(log(), needle); }
  void signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
      exited_ = true;
      status_ = ws;
    }
    return !exited_;
  }
  // The exit status, or -1 when it did not exit within `limit` (or died of a signal).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!eventually([&] { return !running(); }, limit)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace vantu::e2e
