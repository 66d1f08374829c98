// A real `vantu start` child with one RDMA rail over the software verbs provider, in memory mode,
// on free 127.0.0.1 ports; its key comes from VANTU_AUTH_KEY. Also a small reader of the admin
// API's /v1/status, so a test sees how many blocks the server holds.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/start_child.hpp"

namespace vantu::e2e {

class RdmaServer : public StartChild {
 public:
  // `env`: the provider's environment (FakeRdma::env()); `device`: the server's rail; `pool_gib`:
  // its memory pool, registered whole with the rail.
  RdmaServer(const std::vector<std::string>& env, const std::string& device, const std::string& key_hex,
             std::uint64_t pool_gib = 1)
      : StartChild({.config =
                        [device, pool_gib](std::uint16_t port) {
                          return fmt::format(
                              "network:\n  address: \"127.0.0.1:{}\"\n  node_id: \"rdma-e2e-{}\"\nstorage:\n"
                              "  mode: memory\n  block_size: 64 MiB\n  max_size: {} GiB\nlogging:\n  format: json\n"
                              "crypto:\n  enabled: false\nrdma:\n  devices: [{}]\n  num_dcis: 4\n"
                              "  dc_key: 7340958237452910231\n  num_worker_threads: 4\n  num_responder_threads: 2\n",
                              port, port, pool_gib, device);
                        },
                    .env = server_env(env, key_hex)}) {}

  std::string log() const { return text(); }

  // "blocks_total" of /v1/status; none when the admin API does not answer.
  std::optional<std::uint64_t> blocks() const {
    const std::string resp = http_get(admin_port(), "/v1/status");
    const std::string field = "\"blocks_total\":";
    const auto p = resp.find(field);
    if (p == std::string::npos) return std::nullopt;
    return std::strtoull(resp.c_str() + p + field.size(), nullptr, 10);
  }

  // The environment of a server over the provider: `env` (FakeRdma::env()), the few variables of
  // this process a child needs, and the authentication key.
  static std::vector<std::string> server_env(std::vector<std::string> env, const std::string& key_hex) {
    for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.push_back("VANTU_AUTH_KEY=" + key_hex);
    return env;
  }
};

}  // namespace vantu::e2e
