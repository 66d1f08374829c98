// The client's RDMA transport: one device context and one RDMA context per rail, RC connections
// per server with their control buffers, the DC initiator pool and target, completion waits,
// memory registration, and the operations that run over them (control exchanges, one-sided
// READ/WRITE, batches).
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/src/rdma/verbs_loader.hpp"
#include "client/src/roce.hpp"
#include "client/src/tcp/connection.hpp"
#include "common/src/error.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "proto/src/reply.hpp"

namespace vantu_client::roce {

struct RouteParams {
  const ibv_gid* local_gid = nullptr;
  const ibv_gid* peer_gid = nullptr;
  std::uint32_t flow_label = 0;
  std::uint16_t peer_lid = 0;
  std::uint8_t gid_index = 0;
  std::uint8_t port = 1;
  std::uint8_t service_level = 0;
  std::uint8_t hop_limit = 64;
  std::uint8_t traffic_class = 0;
  bool infiniband = false;
};
// Refuses an InfiniBand peer that LID addressing cannot reach.
vantu::Status check_ib_peer_route(const RouteParams& p);
std::string subnet_prefix_hex(std::span<const std::uint8_t, 8> prefix);

}  // namespace vantu_client::roce

namespace vantu_client::rdma {

using vantu_proto::AuthKey;
using vantu_proto::Bytes;
using vantu_proto::ByteView;
using vantu_proto::MessageType;

inline constexpr std::size_t CTRL_MSG_SIZE = 1 << 20;
inline constexpr std::size_t kNumDcis = 256;
inline constexpr std::size_t kDcAhs = 8;
inline constexpr std::size_t kCtrlBodyLimit = 65536;

// ---- errors ------------------------------------------------------------------------------------

// An RDMA-layer error; the two typed ones are recognised by kind, never by text.
struct RdmaError {
  enum class Kind : std::uint8_t { Other, ReadKeyRevoked, LookupNoSpace, WriteKeyRevoked, DeadlinePassed, Retired };
  Kind kind = Kind::Other;
  std::string message;
  RdmaError() = default;
  RdmaError(std::string m) : message(std::move(m)) {}
  RdmaError(const char* m) : message(m) {}
  RdmaError(Kind k, std::string m) : kind(k), message(std::move(m)) {}
  static RdmaError read_key_revoked() { return {Kind::ReadKeyRevoked, "the read key was revoked after the lookup"}; }
  static RdmaError lookup_no_space() {
    return {Kind::LookupNoSpace, "value exists but cannot be served resident; stream it over TCP"};
  }
  // A WRITE the responder refused (remote access error): the server revoked the upload's key.
  static RdmaError write_key_revoked() {
    return {Kind::WriteKeyRevoked, "the server refused the write: the upload's write key was revoked"};
  }
  // Checked under what the post holds: nothing was posted.
  static RdmaError deadline_passed() {
    return {Kind::DeadlinePassed, "the write deadline passed before the write could be posted"};
  }
  bool is(Kind k) const { return kind == k; }
  vantu::Error to_error() const { return vantu::Error(message); }
};
template <class T>
using RResult = std::expected<T, RdmaError>;
inline std::unexpected<RdmaError> rfail(std::string m) { return std::unexpected(RdmaError(std::move(m))); }
inline std::unexpected<RdmaError> rfail(RdmaError e) { return std::unexpected(std::move(e)); }

RdmaError unhealthy_connection_error(const std::string& server);
RdmaError post_read_error(int err);
RdmaError post_write_error(int err);
RdmaError no_connection_error(const std::string& server);
RdmaError no_connection_at_index_error(std::size_t index);
RdmaError reset_error(int err);
// Status 10 (remote access error) is ReadKeyRevoked; others "RDMA send failed: status={}".
RdmaError completion_status_error(std::uint32_t status);

// ---- completion-wait settings --------------------------------------------------------------------

// Decimal digits with an optional leading '+', within `max`; anything else gives nothing.
std::optional<std::uint64_t> parse_env_number(const char* text, std::uint64_t max);
// VANTU_RDMA_TIMEOUT_SECS, read at every call (default 30 s).
std::chrono::seconds rdma_timeout();
// VANTU_CQ_BATCH_SPINS (default 64) and VANTU_CQ_POLL_DELAY_NS (default 5000), read once.
std::uint32_t cq_batch_spins();
std::uint64_t cq_poll_delay_ns();
// "30s"; a zero time-out renders as "0ns".
std::string timeout_text(std::chrono::seconds t);

// Waits for the completion of the one signalled work request `wr_id` posted on `cq`. A completion
// of another id can only be left over from an earlier operation that timed out, and is dropped.
RResult<void> wait_send_completion(ibv_cq* cq, std::uint64_t wr_id);
// The received byte count.
RResult<std::uint32_t> wait_recv_completion(ibv_cq* cq, std::uint64_t wr_id);

// ---- handles -------------------------------------------------------------------------------------

using PdHandle = std::shared_ptr<ibv_pd>;
using CqHandle = std::shared_ptr<ibv_cq>;
using MrHandle = std::shared_ptr<ibv_mr>;

// ---- device context --------------------------------------------------------------------------------

struct DeviceParams {
  std::string device;
  std::uint32_t mtu = 4096;
  std::uint16_t pkey_index = 0;
  std::uint8_t port = 1;
  std::uint8_t gid_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
  bool force_rc = false;
};

class DeviceContext {
 public:
  static vantu::Result<std::shared_ptr<DeviceContext>> open(const DeviceParams& params);
  ~DeviceContext();
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;
  DeviceContext() = default;

  // The port's GID at the rail's index.
  RResult<ibv_gid> query_gid() const;
  std::uint16_t refresh_lid() const;
  // The address vector of a peer: a LID route on InfiniBand, a GRH on RoCE.
  ibv_ah_attr address_vector(const ibv_gid& dgid, std::uint16_t dlid, std::uint32_t flow_label) const;
  CqHandle create_cq(int depth) const;

  std::string device;
  roce::DeviceHandle context;
  PdHandle pd;
  roce::LidCell lid;
  std::uint8_t path_mtu = IBV_MTU_1024;
  std::uint16_t pkey_index = 0;
  bool dc_supported = false;
  bool infiniband = false;
  std::uint8_t port = 1;
  std::uint8_t gid_index = 0;
  std::uint8_t traffic_class = 0;
  std::uint8_t service_level = 0;
  // Declared last: stopped and joined before the protection domain and the context go.
  std::unique_ptr<roce::AsyncEventWatcher> watcher;
};

// ---- DC initiators and target --------------------------------------------------------------------

struct Dci {
  ~Dci();
  ibv_qp* qp = nullptr;
  ibv_qp_ex* qpx = nullptr;
  mlx5dv_qp_ex* dv = nullptr;
  CqHandle send_cq;
  CqHandle recv_cq;
};

class DciPool {
 public:
  struct Lease {
    std::size_t index = 0;
    Dci* dci = nullptr;
    std::unique_lock<std::mutex> lock;
  };
  DciPool(std::shared_ptr<DeviceContext> dev, std::vector<std::unique_ptr<Dci>> dcis);
  // A free DCI, or (all busy) the one the counter points at once it is released.
  Lease acquire();
  // Resets, re-arms and drains a DCI whose operation failed; the caller still holds its lock.
  void recover(Dci& dci);
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    std::mutex mu;
    std::unique_ptr<Dci> dci;
  };
  std::shared_ptr<DeviceContext> dev_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<std::uint64_t> next_{0};
};

struct DcTarget {
  ~DcTarget();
  ibv_qp* qp = nullptr;
  ibv_srq* srq = nullptr;
  CqHandle send_cq;
  CqHandle recv_cq;
  std::uint64_t key = 0;
  std::shared_ptr<DeviceContext> dev;
};

// INIT, RTR and RTS of a DCI (or any DC queue pair that only needs its own port's address).
RResult<void> arm_dci(const DeviceContext& dev, ibv_qp* qp);

// ---- connections -------------------------------------------------------------------------------------

struct DcPath {
  ~DcPath();
  std::shared_ptr<DeviceContext> dev;
  std::array<ibv_ah*, kDcAhs> ahs{};
  std::uint32_t dctn = 0;
  std::uint64_t key = 0;
};

// The eight flow labels of a DC path to a server GID.
std::array<std::uint32_t, kDcAhs> dc_flow_labels(const ibv_gid& server_gid);
// The path MTU code of a ConnectOk `mtu` (1024 bytes for anything unexpected).
std::uint8_t mtu_code_of(std::uint32_t bytes);

class RdmaConnection {
 public:
  ~RdmaConnection();
  // Clears `healthy` for good; the caller holds `mu`.
  void mark_unhealthy();

  std::mutex mu;
  std::string server;
  std::shared_ptr<DeviceContext> dev;
  ibv_qp* qp = nullptr;
  CqHandle send_cq;
  CqHandle recv_cq;
  std::unique_ptr<std::uint8_t[]> send_buf;
  std::unique_ptr<std::uint8_t[]> recv_buf;
  MrHandle send_mr;
  MrHandle recv_mr;
  std::uint64_t conn_id = 0;
  std::uint64_t next_request_id = 0;
  std::uint64_t next_wr_id = 1;
  std::shared_ptr<DcPath> dc_path;
  bool healthy = true;
  std::optional<tcp::TcpConnection> session;  // the TCP connection whose session made it

  // Operations in flight here, and where the connection is in its retirement. A put that leaves
  // its upload open here (its write failed, or its lease ran out) retires the connection: new work
  // goes to a fresh one, and once nothing is in flight here the server is told to drop it, which
  // ends its open uploads at once instead of at their lease. One word, so that taking a use, the
  // retirement and the decision to detach can never cross: a use taken is never cut short by the
  // detach, and nothing is taken once the detach is decided.
  // A use for new work (a put, a get): refused once the connection is retiring.
  bool try_begin();
  // A use for work that only needs the connection to stay up (a batch): refused once detached.
  bool try_join();
  // Ends a use; true when the caller must now send the detach.
  bool end_use();
  // Marks the connection retiring; true when nothing is in flight and the caller must send the
  // detach. `first` tells whether this call retired it.
  bool retire(bool& first);
  bool retiring() const { return (uses_.load(std::memory_order_acquire) & kRetiring) != 0; }
  bool detached() const { return (uses_.load(std::memory_order_acquire) & kDetached) != 0; }
  std::uint64_t in_flight() const { return uses_.load(std::memory_order_acquire) & kCount; }

 private:
  static constexpr std::uint64_t kRetiring = 1ull << 63;
  static constexpr std::uint64_t kDetached = 1ull << 62;
  static constexpr std::uint64_t kCount = kDetached - 1;
  // Retiring with nothing in flight and no detach decided yet: decide it.
  bool claim_detach();
  std::atomic<std::uint64_t> uses_{0};
};
using ConnHandle = std::shared_ptr<RdmaConnection>;

// One verified reply of a control exchange (header and message without the trailer, copied out of
// the receive buffer).
struct CtrlReply {
  MessageType type = MessageType::InvalidRequest;  // an error reply (240 and up) has an empty message
  Bytes message;
  ByteView view() const { return ByteView(message); }
  bool is_error() const { return vantu_proto::is_error_reply(type); }
};

// The calling thread's connection index, drawn once from `counter` modulo `pool_size`; shared by
// every context and server the thread uses.
std::size_t thread_connection_index(std::atomic<std::uint64_t>& counter, std::uint64_t pool_size);
// Whether this thread has drawn its index (tests).
std::optional<std::size_t> current_thread_connection_index();

// ---- registration ------------------------------------------------------------------------------------

struct RegisteredRegion {
  ~RegisteredRegion();
  ibv_mr* mr = nullptr;
  PdHandle pd;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
};
// Keys of a registration with a handle that keeps its region registered while the holder uses them.
struct Registration {
  std::uint32_t lkey = 0;
  std::uint32_t rkey = 0;
  std::shared_ptr<RegisteredRegion> region;
};
struct TrackedRegion {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
};

// GPU allocations the driver moved into system memory when they were exported, refused for every
// context of the process until their exact (address, length) is deregistered.
// "GPU memory at {:#x} was refused earlier and stays refused until deregistered: {}" when [addr,
// addr + len) overlaps one.
std::optional<std::string> refused_region_error(std::uint64_t addr, std::uint64_t len);
// Records a refusal of [addr, addr + len) moved on the way to `device`; returns the route's cause.
std::string refuse_migrated(const std::string& device, std::uint64_t addr, std::uint64_t len,
                            const std::optional<std::string>& registration_error);
// Whether the peer-memory route goes first for `runtime` ("cuda" or "hip"): HIP with amdgpu's
// peer-memory client (kernel/mm/memory_peers/amdkfd under the sysfs root).
bool peer_memory_available(std::string_view runtime);

// ---- batches -----------------------------------------------------------------------------------------

struct BatchOp {
  ByteView key;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};
struct BatchOpResult {
  std::uint64_t index = 0;
  bool success = false;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
};

// ---- the rail context --------------------------------------------------------------------------------

// What a one-sided transfer must meet when it is posted.
struct PostGate {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Test hook: runs after the last deadline check and right before the post, with whether the
  // transfer goes over DC. Null in the product.
  const std::function<void(bool over_dc)>* before_post = nullptr;
  // Test hook: runs before the post waits for the connection's lock or a DCI. Null in the product.
  const std::function<void()>* before_wait = nullptr;
};

class RdmaContext {
 public:
  // Builds the context on `dev`: DC initiators and target when the device supports DC, RC only
  // otherwise (DC trouble is a warning). Never fails.
  static std::shared_ptr<RdmaContext> init_dc(std::shared_ptr<DeviceContext> dev,
                                              std::shared_ptr<const AuthKey> key, std::uint64_t num_connections);
  RdmaContext(const RdmaContext&) = delete;
  RdmaContext& operator=(const RdmaContext&) = delete;
  ~RdmaContext();

  const DeviceContext& device() const { return *dev_; }
  const std::shared_ptr<DeviceContext>& device_handle() const { return dev_; }
  const AuthKey& key() const { return *key_; }
  bool has_dc() const { return dci_pool_ && dc_target_; }
  DciPool* dci_pool() const { return dci_pool_.get(); }
  const DcTarget* dc_target() const { return dc_target_.get(); }
  std::uint64_t pool_size() const { return pool_size_; }
  std::uint64_t pool_generation() const { return pool_generation_.load(std::memory_order_acquire); }
  std::size_t connection_index() { return thread_connection_index(rr_, pool_size_); }

  // ---- connections ----
  RResult<ConnHandle> connect_one(const std::string& server, const tcp::TcpConnection& tcp);
  RResult<void> create_connections(const std::string& server, const tcp::TcpConnection& tcp, std::size_t count);
  RResult<ConnHandle> get_connection(const std::string& server, const tcp::TcpConnection& tcp);
  // The list entry at `index`, or "No connection to {}" / "No connection at index {}".
  RResult<ConnHandle> connection_at(const std::string& server, std::size_t index) const;
  // The thread's cached (or looked-up) healthy connection to `server`.
  RResult<ConnHandle> thread_connection(const std::string& server);
  bool thread_connection_is_dc(const std::string& server);
  // Healthy connection at `index` modulo the list length (the batch path).
  RResult<ConnHandle> connection_for(const std::string& server, std::size_t index) const;
  std::size_t connection_count(const std::string& server) const;
  // Drops the server's connection list (each connection closes with its last holder) and bumps
  // the pool generation, so threads drop what they cached for this rail.
  void remove_connections(const std::string& server);

  // ---- single-key operations hold a use of their connection from first message to last ----
  // The thread's connection to `server` with a use taken on it: replaced first when it is
  // unhealthy or retiring, so a retiring connection is never handed out. A put's upload lives on
  // the connection its Allocate went on; the use keeps a get's Lookup and READ on one connection
  // and the connection's detach behind them.
  RResult<ConnHandle> begin_op(const std::string& server, const tcp::TcpConnection& tcp);
  // Ends a use taken by begin_op; `left_open`: a put's upload may still be open on the server,
  // which retires the connection.
  void end_op(const ConnHandle& conn, bool left_open);
  // Retires `conn` (new work goes elsewhere) and detaches it once nothing is in flight on it.
  void retire(const ConnHandle& conn);

  // ---- control exchange on a connection whose lock the caller holds ----
  template <class R>
  RResult<CtrlReply> control_exchange(RdmaConnection& c, MessageType type, const R& body, std::uint64_t* sent_id = nullptr);

  // ---- one-sided transfers; `reg` must cover [local, local + len) ----
  // Over DC when the connection has a DC path and the rail a DCI pool, else RC under the lock.
  // With a gate, the deadline is checked last under what the post holds (the connection's lock,
  // or the DCI): a transfer is never posted at or after it (DeadlinePassed, nothing posted).
  RResult<void> one_sided(const ConnHandle& conn, bool write, std::uint64_t wr_id, std::uint64_t local,
                          std::uint64_t len, const Registration& reg, std::uint64_t remote, std::uint32_t rkey,
                          const PostGate* gate = nullptr);

  // ---- single-key control operations ----
  RResult<std::uint64_t> read(const std::string& server, ByteView key, std::uint64_t buf, std::uint64_t len);
  RResult<std::pair<std::uint64_t, std::uint64_t>> write(const std::string& server, ByteView key, std::uint64_t buf,
                                                         std::uint64_t len);
  RResult<std::uint64_t> remove(const std::string& server, ByteView key);

  // ---- batches ----
  std::vector<BatchOpResult> batch_transfer(const std::string& server, std::span<const BatchOp> ops, bool is_write,
                                            std::size_t connection_index);
  std::vector<BatchOpResult> transfer_per_op(const std::string& server, std::span<const BatchOp> ops, bool is_write,
                                             std::size_t connection_index);

  // ---- registration ----
  RResult<Registration> register_memory(std::uint64_t addr, std::uint64_t len);
  RResult<std::shared_ptr<TrackedRegion>> register_memory_eager(std::uint64_t addr, std::uint64_t len);
  void deregister_memory(std::uint64_t addr, std::uint64_t len);
  std::size_t registered_regions() const;
  // A registration for the transfers of one operation; `created` tells whether this call made
  // it, so that the operation drops it again once its transfers completed.
  RResult<Registration> register_for_transfer(std::uint64_t addr, std::uint64_t len, bool& created);
  // Drops `reg`'s region from the table unless it is a declared (tracked) range or no longer
  // the one indexed there; holders of its keys keep it registered until they let go.
  void release_transient(const Registration& reg);

  // The DC access key this context's target accepts (sent in Connect and TcpAttach).
  std::uint64_t dc_key() const { return dc_target_ ? dc_target_->key : 0; }

 private:
  struct Private {};

 public:
  RdmaContext(Private, std::shared_ptr<DeviceContext> dev, std::shared_ptr<const AuthKey> key, std::uint64_t pool_size);

 private:
  struct ServerConns {
    mutable std::shared_mutex mu;
    std::vector<ConnHandle> list;
  };
  std::shared_ptr<ServerConns> server_entry(const std::string& server, bool create);
  std::shared_ptr<ServerConns> server_entry(const std::string& server) const;
  std::optional<Registration> find_region(std::uint64_t addr, std::uint64_t len) const;
  RResult<std::uint64_t> transfer_one(const ConnHandle& conn, const BatchOp& op, bool is_write,
                                      const Registration& reg);

  std::shared_ptr<DeviceContext> dev_;
  std::shared_ptr<const AuthKey> key_;
  std::uint64_t id_ = 0;  // process-unique, so a thread's cache never takes a new context for a freed one
  std::uint64_t pool_size_ = 1;
  std::atomic<std::uint64_t> rr_{0};
  std::atomic<std::uint64_t> pool_generation_{0};

  mutable std::shared_mutex pool_mu_;
  std::unordered_map<std::string, std::shared_ptr<ServerConns>> pool_;

  // Held over the re-scan and the choice of region; the registration itself runs outside it, with
  // its range in `registering_`, so registrations of disjoint ranges proceed in parallel and an
  // overlapping one waits for it (the same region is never registered twice).
  std::mutex registration_lock_;
  std::condition_variable registration_done_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> registering_;  // [start, end)
  struct IndexEntry {
    std::uint64_t end = 0;
    Registration reg;
  };
  mutable std::shared_mutex regions_mu_;
  std::map<std::uint64_t, IndexEntry> region_index_;  // start -> entry; owns the regions
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<TrackedRegion>> tracked_;

  // Declared after the connection pool so that it outlives every connection's DC path.
  std::shared_ptr<DciPool> dci_pool_;
  std::shared_ptr<DcTarget> dc_target_;
};

// ---- control exchange (template body) ------------------------------------------------------------

namespace detail {
RResult<CtrlReply> finish_exchange(const DeviceContext& dev, const AuthKey& key, RdmaConnection& c, MessageType type,
                                   std::size_t len, std::uint64_t id);
}

template <class R>
RResult<CtrlReply> RdmaContext::control_exchange(RdmaConnection& c, MessageType type, const R& body,
                                                 std::uint64_t* sent_id) {
  const std::uint64_t id = ++c.next_request_id;
  if (sent_id) *sent_id = id;
  auto len = vantu_proto::encode_into(std::span<std::uint8_t>(c.send_buf.get(), CTRL_MSG_SIZE), *key_, type, id, body);
  if (!len) return rfail(len.error().message());
  return detail::finish_exchange(*dev_, *key_, c, type, *len, id);
}

}  // namespace vantu_client::rdma
