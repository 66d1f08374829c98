// The RDMA server record of one rail: its connection numbering, its GID and, on mlx5 devices, the
// DC initiators through which the server reaches clients and the DC target clients address.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/config/config.hpp"
#include "server/src/rdma/context.hpp"
#include "server/src/rdma/write_keys.hpp"

namespace vantu::rdma::server {

// A small concurrent map, locked per shard by its own operations.
template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;
  void insert(const K& k, V v) {
    Shard& s = shard(k);
    std::lock_guard lk(s.mu);
    s.map.insert_or_assign(k, std::move(v));
  }
  std::optional<V> get(const K& k) const {
    const Shard& s = shard(k);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> remove(const K& k) {
    Shard& s = shard(k);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    V v = std::move(it->second);
    s.map.erase(it);
    return v;
  }
  // Runs f(map) on the key's shard with its lock held.
  template <class F>
  decltype(auto) with_shard(const K& k, F&& f) {
    Shard& s = shard(k);
    std::lock_guard lk(s.mu);
    return f(s.map);
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lk(s.mu);
      n += s.map.size();
    }
    return n;
  }
  // Takes everything out (teardown).
  std::vector<V> drain() {
    std::vector<V> out;
    for (Shard& s : shards_) {
      std::lock_guard lk(s.mu);
      for (auto& [k, v] : s.map) out.push_back(std::move(v));
      s.map.clear();
    }
    return out;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& shard(const K& k) const { return shards_[Hash{}(k) % kShards]; }
  Shard shards_[kShards];
};

// One queue pair with what it was made with; dropping it destroys the queue pair, then lets the
// queues and the protection domain go.
struct QpHandle {
  QpHandle(ibv_qp* qp, context::CqHandle send_cq, context::CqHandle recv_cq, context::PdHandle pd)
      : qp(qp), send_cq(std::move(send_cq)), recv_cq(std::move(recv_cq)), pd(std::move(pd)) {}
  ~QpHandle();
  QpHandle(const QpHandle&) = delete;
  QpHandle& operator=(const QpHandle&) = delete;
  ibv_qp* qp;
  context::CqHandle send_cq;
  context::CqHandle recv_cq;
  context::PdHandle pd;
};

// An RC connection registered while its rail has no request handler.
struct ServerConnection {
  std::shared_ptr<QpHandle> qp;
  context::CqHandle send_cq;
};

struct Dci {
  std::atomic<std::uint8_t> lock{0};  // bit 0 owned, bit 1 a waiter
  std::unique_ptr<QpHandle> qp;
  ibv_qp_ex* qpx = nullptr;
  mlx5dv_qp_ex* dvqp = nullptr;
  context::CqHandle send_cq;
  std::atomic<bool> dead{false};
};

struct DciPool {
  std::vector<std::unique_ptr<Dci>> initiators;
  std::shared_ptr<context::RdmaContext> context;
  std::atomic<std::uint64_t> round_robin{0};
  std::uint64_t dc_key = 0;
  ibv_gid gid{};
  std::uint8_t timeout = 14;
  std::uint8_t retry_count = 7;
  std::uint8_t max_rd_atomic = 16;
};

struct DcTarget {
  ~DcTarget();
  std::unique_ptr<QpHandle> qp;  // destroyed before the shared receive queue
  ibv_srq* srq = nullptr;
  context::PdHandle pd;
  std::uint32_t dctn = 0;
};

// Arms an initiator: INIT, RTR, RTS; the first failing step's error.
Status arm_dci(ibv_qp* qp, const context::RdmaContext& ctx, const ibv_gid& gid, std::uint8_t timeout,
               std::uint8_t retry_count, std::uint8_t max_rd_atomic);
Result<std::shared_ptr<DciPool>> create_dci_pool(const std::shared_ptr<context::RdmaContext>& ctx, std::size_t count,
                                                 std::uint8_t timeout, std::uint8_t retry_count, const ibv_gid& gid,
                                                 std::uint64_t dc_key);
Result<std::shared_ptr<DcTarget>> create_dct(const context::RdmaContext& ctx, const ibv_gid& gid, std::uint64_t dc_key,
                                             std::size_t num_dcis);

// The GID as IPv6 text.
std::string gid_text(const ibv_gid& gid);

class RdmaServer {
 public:
  // `dc_key` is the deployment's DC access key (already generated when the setting was 0).
  static Result<std::shared_ptr<RdmaServer>> create(std::shared_ptr<context::RdmaContext> ctx,
                                                    std::shared_ptr<memory::SharedMemoryPool> registration,
                                                    std::uint64_t rail_index, const config::RdmaConfig& rdma,
                                                    std::uint64_t dc_key);
  ~RdmaServer();

  std::shared_ptr<context::RdmaContext> context;
  std::shared_ptr<memory::SharedMemoryPool> registration;
  ShardedMap<std::uint64_t, std::shared_ptr<ServerConnection>> connections;
  std::uint64_t rail_index = 0;
  std::atomic<std::uint64_t> next_conn_id{1};
  ibv_gid gid{};
  std::shared_ptr<DciPool> dci_pool;
  std::shared_ptr<DcTarget> dc_target;
  // What each Allocate's key is made of on this rail.
  std::shared_ptr<keys::WriteKeys> write_keys;
};

}  // namespace vantu::rdma::server
