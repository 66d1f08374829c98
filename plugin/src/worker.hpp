// The batch worker: one server's share of a posted transfer, over RDMA batches or the TCP
// fallback, crediting the request with every host descriptor whose bytes were moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plugin/src/engine_record.hpp"
#include "plugin/src/optimizer.hpp"

namespace vantu_nixl {

struct PostContext {
  vantu_client::engine::Engine* engine = nullptr;  // the TCP road and the downgrade flag
  const RdmaRoad* rdma = nullptr;
  vantu_client::engine::TransportMode transport = vantu_client::engine::TransportMode::Auto;
  bool is_write = false;
  XferRequest* request = nullptr;
  bool scatter = false;
  std::uint64_t chunk = 64;
  bool gpu_memory = false;
  std::uint32_t local_mem_type = 0;
  const gpu::Runtime* gpu = nullptr;
  // Host descriptors of this post that were not moved (failed, missed or skipped).
  std::atomic<std::uint64_t> failed{0};
  // Store operations handed to the RDMA road (what merging saves shows here).
  std::atomic<std::uint64_t> wire_ops{0};
};

using Group = std::pair<std::string, std::vector<XferOp>>;

void run_server_batch(PostContext& ctx, const std::string& server, std::span<const XferOp> ops);
// One thread per group; returns when all have ended. A group whose thread cannot start runs on
// the calling thread.
void run_batches_scoped(std::vector<Group>& groups, PostContext& ctx);

// The TCP write items of a group (key, local bytes); skipped ops are logged and counted failed.
// `staging` keeps host copies of GPU memory alive for the items that point into it.
std::vector<std::pair<vantu_proto::ByteView, vantu_proto::ByteView>> tcp_fallback_write(
    PostContext& ctx, const std::string& server, std::span<const XferOp> ops,
    std::vector<std::vector<std::uint8_t>>& staging);

}  // namespace vantu_nixl
