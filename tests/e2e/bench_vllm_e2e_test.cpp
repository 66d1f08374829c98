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
#include "tests/e2e/e2e_spawn.hpp"


namespace {

namespace jt = vantu::storage::jbof::testing;
using namespace std::chrono_literals;

using vantu::e2e::Proc;

Proc vantu(const jt::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {VANTU_BIN, "bench", "--auth-key", std::string(64, 'a')});
  return vantu::e2e::run_to_files(std::move(args), vantu::e2e::own_env(), dir.file("out"), dir.file("err"), 30s);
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
  // The key is required by every mode: without it, a usage error before anything is printed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--vllm", "--kv-model", "llama-3.1-70b"}, std::vector<std::string>{"--vllm", "--kv-model", "list"}}) {
    std::vector<std::string> argv{VANTU_BIN, "bench"};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p = vantu::e2e::run_to_files(std::move(argv), vantu::e2e::own_env(), dir.file("out"), dir.file("err"), 30s);
    EXPECT_EQ(p.status, 2) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("--auth-key <AUTH_KEY>"), std::string::npos) << p.err;
  }
  // Without an RDMA rail for the server the sweep stops after the header, at the engine.
  if (std::filesystem::exists("/sys/class/infiniband/vantu-absent0")) return;
  Proc p = vantu(dir, {"--vllm", "--kv-geometry", "value_len=1048576", "--devices", "vantu-absent0", "--concurrency",
                       "1,4", "--iterations", "20", "--warmup", "2"});
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(p.err.ends_with("Error: no RDMA rail for 127.0.0.1:9900\n")) << p.err;
  EXPECT_TRUE(p.out.starts_with("Vantu GPUDirect KV path — vLLM plugin shape\n")) << p.out;
}

}  // namespace
