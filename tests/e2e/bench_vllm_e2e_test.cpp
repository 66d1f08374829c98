// `vantu bench --vllm` as a real process with no server running: what works without an RDMA rail
// (the profile list, geometry errors and refusals), each with its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/src/storage/jbof/test_util.hpp"

extern char** environ;

namespace {

namespace jt = vantu::storage::jbof::testing;
using namespace std::chrono_literals;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Proc {
  int status = -1;
  std::string out, err;
};

Proc vantu(const jt::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {VANTU_BIN, "bench", "--auth-key", std::string(64, 'a')});
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string out = dir.file("out"), err = dir.file("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Proc p;
  if (rc != 0) return p;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      return p;
    }
    std::this_thread::sleep_for(5ms);
  }
  p.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  p.out = slurp(out);
  p.err = slurp(err);
  return p;
}

TEST(BenchVllmE2e, ProfileListNeedsNoServer) {
  jt::TempDir dir;
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--kv-geometry", "junk"}}) {
    std::vector<std::string> args{"--vllm", "--kv-model", "list", "--servers", "127.0.0.1:1"};
    args.insert(args.end(), extra.begin(), extra.end());
    Proc p = vantu(dir, args);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out.starts_with("Named KV geometries (verify against your model's config.json):\n\n  llama-3.1-8b "))
        << p.out;
    EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 11);
  }
}

TEST(BenchVllmE2e, RefusalsAndTheMissingRdmaPath) {
  jt::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool header;
  };
  const std::vector<Case> cases = {
      {{"--vllm", "--tcp", "--kv-model", "llama-3.1-8b"}, "Error: --vllm profiles the RDMA offload path, which is RDMA-only\n", false},
      {{"--vllm", "--batch", "--kv-model", "llama-3.1-8b"}, "Error: --vllm is mutually exclusive with the other bench modes\n", false},
      {{"--vllm", "gpu", "--kv-model", "llama-3.1-8b"},
       "Error: --vllm=gpu needs --gpu-devices; the default --vllm=host stages through pinned host memory instead\n", false},
      {{"--vllm", "gpu", "--gpu-devices", "0", "--kv-model", "llama-3.1-8b"},
       "Error: --vllm=gpu needs a GPU runtime (libcudart or libamdhip64) to allocate GPU buffers\n", false},
      {{"--vllm", "--kv-model", "llama-3.1-8b", "--gpu-block-size", "0"}, "Error: --tp and --gpu-block-size must be non-zero\n", false},
      {{"--vllm", "--kv-model", "llama-3.1-70B"}, "Error: unknown --kv-model 'llama-3.1-70B'; try --kv-model list\n", false},
      {{"--vllm", "--kv-geometry", "layers=4"}, "Error: --kv-geometry needs dtype=\n", false},
      {{"--vllm", "--kv-model", "llama-3.1-8b", "--iterations", "0"},
       "Error: --vllm needs --iterations of at least 1: with 0 no block is restored, so there is nothing to measure or "
       "check\n",
       false},
      {{"--vllm", "--kv-geometry", "value_len=1048576", "--concurrency", "1,4", "--iterations", "20", "--warmup", "2"},
       "Error: `bench --vllm` is not available in this build: it needs the RDMA data path\n", true},
  };
  for (const Case& c : cases) {
    Proc p = vantu(dir, c.args);
    EXPECT_EQ(p.status, 1) << c.err;
    EXPECT_EQ(p.err, c.err);
    if (c.header)
      EXPECT_TRUE(p.out.starts_with("Vantu GPUDirect KV path — vLLM plugin shape\n")) << p.out;
    else
      EXPECT_EQ(p.out, "") << c.err;
  }
}

}  // namespace
