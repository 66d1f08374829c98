// The rails that came up and the fabric over them: the rail a request belongs to, the region key
// it hands out, and the read-only key of one run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/src/auth.hpp"
#include "server/src/config/config.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/rdma/server.hpp"
#include "server/src/throttle/throttle.hpp"

namespace vantu::rdma::handler {

struct RcConnection;
struct DcAttachment;
struct DcPeer;

// Who a DC peer is: its GID and LID.
struct PeerKey {
  std::uint64_t gid_hi = 0;
  std::uint64_t gid_lo = 0;
  std::uint16_t lid = 0;
  bool operator==(const PeerKey&) const = default;
};
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const {
    return std::hash<std::uint64_t>{}(k.gid_hi * 0x9e3779b97f4a7c15ULL ^ k.gid_lo ^ (std::uint64_t{k.lid} << 48));
  }
};

// What a rail's request handlers, RDMA threads and the connection-removal task share.
struct RdmaDataPath {
  server::ShardedMap<std::uint64_t, std::shared_ptr<RcConnection>> connections;
  std::shared_ptr<memory::SharedMemoryPool> registration;
  server::ShardedMap<std::uint64_t, std::shared_ptr<DcAttachment>> dc_attachments;
  server::ShardedMap<PeerKey, std::shared_ptr<DcPeer>, PeerKeyHash> dc_peers;
  std::shared_ptr<metrics::Metrics> metrics;
  std::uint64_t max_inflight_reads = 0;  // 0: no limit
  std::mutex read_mu;
  std::uint64_t reads_in_flight = 0;
  std::condition_variable read_cv;
  std::shared_ptr<server::DciPool> dci_pool;
  std::shared_ptr<throttle::Throttle> throttle;
  // Told the id of every connection that goes away (removed, reaped after its queue pair died, or
  // torn down after a failed transfer), so that the uploads begun on it end with it: their write
  // keys revoked, which no DC initiator of the client gets past either.
  // Set before the rail's handler starts; may be called more than once for one id.
  std::function<void(std::uint64_t conn_id)> connection_ended;
};

}  // namespace vantu::rdma::handler

namespace vantu::rdma::fabric {

struct Rail {
  std::string device;
  std::vector<std::string> addresses;
  std::shared_ptr<memory::SharedMemoryPool> registration;
  std::shared_ptr<server::RdmaServer> server;
  std::shared_ptr<handler::RdmaDataPath> data_path;
  std::uint64_t index = 0;
  // True while the rail's request handler runs: Connect then registers with it.
  std::atomic<bool> handler_running{false};
};

class Fabric final : public vantu::handler::RailFabric {
 public:
  Fabric(std::vector<std::shared_ptr<Rail>> rails, std::shared_ptr<const vantu_proto::AuthKey> auth_key)
      : rails_(std::move(rails)), auth_key_(std::move(auth_key)) {}

  const std::vector<std::shared_ptr<Rail>>& rails() const { return rails_; }
  // The rail serving `origin`: its index when valid (else rail 0), the rail owning its address
  // (else rail 0), rail 0 without either.
  const std::shared_ptr<Rail>& rail_for(const vantu::handler::RequestOrigin& origin) const;

  std::size_t rail_count() const override { return rails_.size(); }
  std::uint32_t region_rkey(const vantu::handler::RequestOrigin& origin) const override;
  vantu::handler::ReadKey read_rkey(const vantu::handler::RequestOrigin& origin,
                                    index::entry::BlockEntry& entry) override;
  vantu::handler::ReadKey write_rkey(const vantu::handler::RequestOrigin& origin,
                                     index::entry::BlockEntry& entry) override;
  void remove_connection(std::uint64_t conn_id, bool detached) override;
  vantu::handler::Reply rdma_request(vantu::handler::MessageType type, vantu::handler::ByteView message,
                                     std::uint64_t request_id, const vantu::handler::RequestOrigin& origin,
                                     vantu::handler::SessionContext* session) override;
  vantu::handler::Reply rdma_request(const vantu::handler::HandlerContext& ctx, vantu::handler::MessageType type,
                                     vantu::handler::ByteView message, std::uint64_t request_id,
                                     const vantu::handler::RequestOrigin& origin,
                                     vantu::handler::SessionContext* session) override;

 private:
  std::vector<std::shared_ptr<Rail>> rails_;
  std::shared_ptr<const vantu_proto::AuthKey> auth_key_;
};

// The rail of `fabric` for `origin`; none without a fabric.
std::shared_ptr<Rail> rail_for(const Fabric* fabric, const vantu::handler::RequestOrigin& origin);

// Logs the rails and warns about multi-rail set-ups clients cannot use; builds the fabric.
std::shared_ptr<Fabric> build_rails(std::vector<std::shared_ptr<Rail>> rails, const config::SocketAddress& bind,
                                    std::shared_ptr<const vantu_proto::AuthKey> auth_key);

}  // namespace vantu::rdma::fabric
