// RDMA device contexts of the server's rails: the device found by name and opened, its port's
// parameters settled, a protection domain and the rail's shared receive completion queue made;
// and the completion-queue helpers every server RDMA component uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/src/rdma/verbs_loader.hpp"
#include "client/src/roce.hpp"
#include "common/src/error.hpp"
#include "server/src/config/config.hpp"
#include "server/src/rdma/memory.hpp"

namespace vantu::rdma::context {

using vantu_client::roce::DeviceHandle;
using vantu_client::roce::LidCell;
// A protection domain; keeps its device open.
using PdHandle = std::shared_ptr<ibv_pd>;

// One completion queue: basic (ibv_create_cq, polled 32 at a time) or extended (start/next/end).
class CompletionQueue {
 public:
  enum class Kind : std::uint8_t { Basic, Extended };
  static constexpr int kPollBatch = 32;
  CompletionQueue(DeviceHandle device, ibv_cq* cq, Kind kind = Kind::Basic)
      : device_(std::move(device)), cq_(cq), kind_(kind) {}
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;
  ibv_cq* get() const { return cq_; }
  Kind kind() const { return kind_; }

 private:
  DeviceHandle device_;
  ibv_cq* cq_;
  Kind kind_;
};
using CqHandle = std::shared_ptr<CompletionQueue>;

// A registration made through the verbs layer; dropping it deregisters it.
class VerbsRegistration final : public memory::MemoryRegistration {
 public:
  VerbsRegistration(PdHandle pd, ibv_mr* mr) : pd_(std::move(pd)), mr_(mr), lkey_(mr->lkey), rkey_(mr->rkey) {}
  ~VerbsRegistration() override;
  VerbsRegistration(const VerbsRegistration&) = delete;
  VerbsRegistration& operator=(const VerbsRegistration&) = delete;
  std::uint32_t lkey() const override { return lkey_; }
  std::uint32_t rkey() const override { return rkey_; }
  bool deregister() override;
  ibv_mr* mr() const { return mr_; }

 private:
  PdHandle pd_;
  ibv_mr* mr_;  // null once deregistered
  std::uint32_t lkey_, rkey_;
  bool refused_ = false;  // a deregistration failed (logged once)
};

// A rail's protection domain as the memory region and the Lookup read keys use it.
class VerbsProtectionDomain final : public memory::ProtectionDomain {
 public:
  explicit VerbsProtectionDomain(PdHandle pd) : pd_(std::move(pd)) {}
  Result<std::shared_ptr<memory::MemoryRegistration>> register_memory(void* addr, std::uint64_t len,
                                                                      int access) override;
  const PdHandle& handle() const { return pd_; }

 private:
  PdHandle pd_;
};

// The values the context is opened with (the `rdma` settings with the environment applied).
struct ContextSettings {
  std::uint8_t port = 1;
  std::uint8_t gid_index = 0;
  std::uint16_t pkey_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
  std::uint32_t mtu = 4096;
  std::uint32_t cq_depth = 4096;
  static ContextSettings from(const config::RdmaConfig& rdma);
};

class RdmaContext {
 public:
  // Opens `device` and settles its port; every failure is the context's error.
  static Result<std::shared_ptr<RdmaContext>> open(const std::string& device, const ContextSettings& settings);
  ~RdmaContext();

  CqHandle recv_cq;
  std::string device_name;
  DeviceHandle device;
  std::shared_ptr<VerbsProtectionDomain> pd;
  LidCell lid = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::unique_ptr<vantu_client::roce::AsyncEventWatcher> watcher;  // InfiniBand ports only
  std::uint8_t path_mtu = 5;
  std::uint16_t pkey_index = 0;
  bool dc_supported = false;
  // Type 1 memory windows (IBV_DEVICE_MEM_WINDOW): upload write keys are windows, not registrations.
  bool mem_windows = false;
  bool infiniband = false;
  std::uint8_t port = 1;
  std::uint8_t gid_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
};

}  // namespace vantu::rdma::context

namespace vantu::rdma::server {
// ibv_create_cq with `depth` entries, no context, no channel, vector 0.
Result<context::CqHandle> create_cq(const context::DeviceHandle& device, int depth);
// The names to open: the configured list, or "mlx5_0" alone.
std::vector<std::string> rdma_device_names(const std::vector<std::string>& configured);
}  // namespace vantu::rdma::server

namespace vantu::rdma::memory {
// Registers the whole region on the context's protection domain: local write and relaxed ordering,
// with window binding where the device has memory windows, never remote access.
Result<std::shared_ptr<SharedMemoryPool>> register_pool(const context::RdmaContext& ctx,
                                                        const std::shared_ptr<SharedRegion>& region);
}  // namespace vantu::rdma::memory

namespace vantu::rdma::handler {
// Waits for the completion of `wr_id`, dropping others; at most one second.
Status wait_completion(context::CompletionQueue& cq, std::uint64_t wr_id, std::string_view op);
// Empties a queue after a failure (at most 100 ms), discarding what it finds.
void flush_cq(context::CompletionQueue& cq);
}  // namespace vantu::rdma::handler
