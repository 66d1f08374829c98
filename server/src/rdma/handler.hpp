// The RDMA data path of one rail: RC connections with their receive and send areas, DC
// attachments, the request pipeline (poller, workers, responders) that turns control messages
// into replies, and the server-issued one-sided READ and WRITE.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/rdma/fabric.hpp"
#include "server/src/rdma/server.hpp"

namespace vantu::rdma::handler {

// The largest control message (request or reply); also each receive buffer and send slot.
inline constexpr std::uint64_t kCtrlMsgSize = 1u << 20;
inline constexpr std::uint64_t kRecvBuffers = 4;
inline constexpr std::uint64_t kAreaSize = kRecvBuffers * kCtrlMsgSize;
// Server-issued transfers and replies: one process-wide id space above the receive ids.
inline constexpr std::uint64_t kFirstServerWrId = 1ull << 63;
inline constexpr std::uint64_t kMaxTransferLen = 0xFFFFFFFFull;

std::atomic<std::uint64_t>& next_wr_id();

// Zero-filled anonymous memory, page aligned.
class Area {
 public:
  static Result<Area> allocate(std::uint64_t len);
  Area() = default;
  Area(Area&& o) noexcept : p_(o.p_), len_(o.len_) { o.p_ = nullptr, o.len_ = 0; }
  Area& operator=(Area&& o) noexcept;
  ~Area();
  std::uint8_t* data() const { return p_; }
  std::uint64_t size() const { return len_; }

 private:
  std::uint8_t* p_ = nullptr;
  std::uint64_t len_ = 0;
};

struct RcConnection {
  ~RcConnection();
  std::shared_ptr<server::QpHandle> qp;
  context::CqHandle send_cq;
  std::shared_ptr<memory::MemoryRegistration> recv_mr;
  std::shared_ptr<memory::MemoryRegistration> send_mr;
  Area recv_area;
  Area send_area;
  // Whoever posts on the queue pair or tears it down holds it.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

// Eight address handles towards one DC peer; the last holder destroys them.
struct AhSet {
  static constexpr std::size_t kSlots = 8;
  ~AhSet();
  ibv_ah* ah[kSlots] = {};
  context::PdHandle pd;  // the handles' protection domain outlives them
};

struct DcPeer {
  std::uint64_t attachments = 0;  // under the peer map's shard lock
  std::shared_ptr<AhSet> handles;
};

struct DcAttachment {
  std::shared_ptr<AhSet> peer;
  std::uint64_t dc_key = 0;
  std::uint32_t dctn = 0;
  PeerKey key;
};

PeerKey peer_key(const std::uint8_t (&gid)[16], std::uint16_t lid);

std::uint64_t encode_wr_id(std::uint64_t conn_id, std::uint64_t buf_idx);
// Posts receive buffer `i` of the connection again; the verbs error or 0.
int repost_recv(RcConnection& c, std::uint64_t conn_id, std::uint64_t i);

// Areas, registrations, four posted receives, then the record in the registry.
Status register_connection(const context::PdHandle& pd, RdmaDataPath& dp, std::uint64_t conn_id,
                           std::shared_ptr<server::QpHandle> qp, context::CqHandle send_cq);
// Removes a DC attachment and drops its peer with its last attachment; the uploads begun on the
// connection end with it.
void remove_connection(RdmaDataPath& dp, std::uint64_t conn_id);
void drain_cq(context::CompletionQueue& cq, std::uint64_t conn_id);
// Asks the kernel for short time slices for the calling thread, one of a pipeline whose threads
// wake each other per request; keeps the thread's policy and nice value. Best effort.
void shorten_time_slice();
void on_send_completion_error(std::uint64_t conn_id, int status, std::uint32_t vendor_err);

// Server-issued transfers between slabs of the pool and a client's registered buffer.
Status post_rdma_read(RdmaDataPath& dp, std::uint64_t conn_id, std::uint64_t slab, std::uint64_t len,
                      std::uint64_t remote_addr, std::uint32_t rkey);
Status post_rdma_write(RdmaDataPath& dp, std::uint64_t conn_id, std::uint64_t slab, std::uint64_t len,
                       std::uint64_t remote_addr, std::uint32_t rkey);
// Under the connection lock: tears a connection down after a failed transfer.
void recover_rc_connection(RdmaDataPath& dp, std::uint64_t conn_id, const std::string& reason);

// The poller, workers and responders of one rail.
class RdmaRequestHandler {
 public:
  static Result<std::unique_ptr<RdmaRequestHandler>> start(context::CqHandle cq, std::shared_ptr<RdmaDataPath> dp,
                                                           std::uint64_t rail_index,
                                                           std::shared_ptr<const vantu::handler::HandlerContext> ctx,
                                                           std::size_t workers, std::size_t responders);
  ~RdmaRequestHandler();
  RdmaRequestHandler(const RdmaRequestHandler&) = delete;
  RdmaRequestHandler& operator=(const RdmaRequestHandler&) = delete;
  std::size_t worker_count() const { return workers_.size(); }
  std::size_t responder_count() const { return responders_.size(); }

  struct Queues;

 private:
  RdmaRequestHandler() = default;
  void stop();
  std::shared_ptr<Queues> queues_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> responders_;
  std::thread poller_;
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace vantu::rdma::handler

namespace vantu::rdma::server {

struct LocalEndpoint {
  ibv_gid gid{};
  std::uint32_t qp_num = 0;
  std::uint32_t psn = 0;
  std::uint16_t lid = 0;
};
struct PeerEndpoint {
  ibv_gid gid{};
  std::uint32_t qp_num = 0;
  std::uint32_t psn = 0;
  std::uint16_t lid = 0;
};

struct RcQp {
  std::shared_ptr<QpHandle> qp;
  context::CqHandle send_cq;
};
// Only on InfiniBand: a peer with LID 0 or in another subnet cannot be reached by LID.
Status check_ib_peer_route(const ibv_gid& local, const ibv_gid& peer, std::uint16_t peer_lid, bool infiniband);
// The port's LID, read again from the port while the cell still holds 0 (InfiniBand).
std::uint16_t current_lid(const context::RdmaContext& ctx);
// Queue depths of an RC queue pair.
struct RcQpShape {
  int send_depth = 4096;
  int recv_depth = 128;
};
// An RC queue pair with a send CQ of its own; its receives complete on the rail's shared CQ.
Result<RcQp> create_rc_qp(const context::RdmaContext& ctx, const RcQpShape& shape = {});
LocalEndpoint local_endpoint(const RdmaServer& server, std::uint32_t qp_num);
Status connect_rc_qp(const context::RdmaContext& ctx, ibv_qp* qp, std::uint32_t local_psn, const PeerEndpoint& peer);
std::uint64_t register_connection(RdmaServer& server, std::shared_ptr<QpHandle> qp, context::CqHandle send_cq);
// The end of a TCP session: every connection it registered is torn down.
void remove_connection_task(const std::vector<std::uint64_t>& ids, const fabric::Fabric& fabric);
void remove_one(const fabric::Rail& rail, std::uint64_t id);

// Takes a live initiator: a pass that skips busy ones from the round-robin start, then a pass
// that waits for each in turn; null when every initiator is dead (or there are none).
Dci* acquire_dci(DciPool& pool, std::size_t& idx);
void release_dci(Dci& d);

enum class DcDirection { Read, Write };
Status dc_transfer(DciPool& pool, const handler::DcAttachment& att, DcDirection dir, std::uint64_t local_addr,
                   std::uint32_t lkey, std::uint64_t remote_addr, std::uint32_t rkey, std::uint32_t len,
                   std::uint64_t wr_id);

}  // namespace vantu::rdma::server
