// Child programs of the e2e tests: started with posix_spawn, their standard output and error in
// files, waited for with a bound so a hung child fails its test instead of the whole run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantu::e2e {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The environment of the children: the test's own, without the variables the cases set.
inline std::vector<std::string> child_env(const std::map<std::string, std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "VANTU_AUTH_KEY" && name != "VANTU_MASTER_KEY" && name != "VANTU_LOG" && name != "MALLOC_CONF")
      env.push_back(entry);
  }
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

// Starts `args` (argv[0] a path, or a name looked up on PATH when `search_path`) with exactly
// `env`, standard input from /dev/null; -1 when it cannot be started.
inline pid_t spawn_with_env(std::vector<std::string> args, std::vector<std::string> env,
                            const std::filesystem::path& out, const std::filesystem::path& err,
                            bool search_path = false) {
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data())
                             : posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// `spawn_with_env` with the test's environment as `child_env` makes it.
inline pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& out, const std::filesystem::path& err) {
  return spawn_with_env(args, child_env(env), out, err);
}

// Waits for `pid` at most `bound`, then kills it; the exit status (128 + signal), or -1 after a kill.
inline int wait_bounded(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// A finished child: its exit status and what it wrote.
struct Proc {
  int status = -1;
  std::string out;
  std::string err;
};

}  // namespace vantu::e2e
