// The request dispatcher and the message handlers: one received request in, exactly one signed
// reply out. Both transports call dispatch_request synchronously on threads that may block.
//
// This folder, handler/: the dispatcher, the handlers of both transports and the persist pools.
// It includes common/, proto/, codec/, block/, metrics/ and throttle/; never a transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/src/buffer_pool.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "server/src/block/manager.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/handler/persist_pool.hpp"
#include "server/src/throttle/throttle.hpp"

namespace vantu::handler {

using vantu_proto::ByteView;
using vantu_proto::Bytes;
using vantu_proto::MessageType;

// What the dispatcher hands back: one buffer, or head + payload + trailer (TcpGet, TcpGetChunk).
using Reply = vantu_proto::WireMessage;

// Where a request came from: a TCP session (the socket's local address, the server address the
// client reached) or an RDMA rail.
struct RequestOrigin {
  std::optional<std::size_t> rail_index;
  std::optional<std::string> address;  // IP text, no port
  // RDMA: the connection the request arrived on; direct I/O may name only that one.
  std::optional<std::uint64_t> conn_id;

  static RequestOrigin tcp(std::optional<std::string> address) {
    return {std::nullopt, std::move(address), std::nullopt};
  }
  static RequestOrigin rdma(std::size_t rail) { return {rail, std::nullopt, std::nullopt}; }
};

struct HandlerContext;

// The RDMA connection ids a TCP session created (Connect, TcpAttach); the session releases the ones
// still held when it ends.
class SessionConnections {
 public:
  void insert(std::uint64_t conn_id);
  // True when the id was held by this session (and is now removed).
  bool remove(std::uint64_t conn_id);
  bool contains(std::uint64_t conn_id) const;
  std::vector<std::uint64_t> drain();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::uint64_t> ids_;
};

// Chunked uploads a TCP session began: block id -> the total length TcpPutBegin announced. A chunk
// or commit naming any other block is refused, so one client cannot write into another's upload.
class SessionUploads {
 public:
  void begin(std::uint64_t block_id, std::uint64_t total_len);
  std::optional<std::uint64_t> total_of(std::uint64_t block_id) const;
  bool finish(std::uint64_t block_id);
  std::vector<std::uint64_t> drain();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::uint64_t> uploads_;
};

// Chunked downloads a session began: the value's write count and length as TcpGetBegin saw them,
// so that chunks read after a rewrite in place are refused instead of mixing two values.
class SessionDownloads {
 public:
  struct Seen {
    std::uint64_t epoch;
    std::uint64_t len;
  };
  // Keeps at most kMax downloads; a client that never finishes its downloads loses the oldest.
  static constexpr std::size_t kMax = 64;
  void begin(std::uint64_t block_id, Seen seen);
  // Fills `seen` and answers true when this session began a download of the block.
  bool find(std::uint64_t block_id, Seen& seen) const;
  void finish(std::uint64_t block_id);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, Seen>> downloads_;  // oldest first
};

// The block manager's name for a TCP session as the origin of uploads: the top bit set, so that it
// never equals an RDMA connection id (rail index in bits 40 and up). Unique within the process.
std::uint64_t next_session_origin();

// State of one TCP session shared with every request it runs; absent for RDMA requests.
struct SessionContext {
  SessionConnections connections;
  SessionUploads uploads;
  SessionDownloads downloads;
  const std::uint64_t origin = next_session_origin();
  // Set once the session has asked for an upload it holds open (Allocate, TcpPutBegin): its end
  // then has uploads to end.
  std::atomic<bool> began_uploads{false};
};

// The node identity NodeInfo answers with (start-up fills it from its published identity).
struct NodeIdentityView {
  std::string node_id;
  std::vector<std::string> endpoints;
};

// The key a Lookup (read) or an Allocate (write) hands out for one run on the rail of its origin.
// NotResident: the run is no longer the value's (read) or the upload's (write).
struct ReadKey {
  enum class Kind : std::uint8_t { Key, NotResident, Failed } kind = Kind::Key;
  std::uint32_t rkey = 0;
  std::string error;  // Failed: why the run could not be registered
};

// The RDMA rails as the handlers see them. The RDMA layer implements it; a context without rails
// holds none, and every rail path then answers as "not available".
class RailFabric {
 public:
  virtual ~RailFabric() = default;
  virtual std::size_t rail_count() const = 0;
  // Remote key of the selected rail's registration of the whole pool region; it grants no remote
  // access.
  virtual std::uint32_t region_rkey(const RequestOrigin& origin) const = 0;
  // Under the entry's state_lock then registrations lock: the run's read-only key on the rail.
  virtual ReadKey read_rkey(const RequestOrigin& origin, index::entry::BlockEntry& entry) = 0;
  // An open upload's write key on the rail: a registration of just its run with remote write,
  // attached to the entry, which revokes it when the upload commits or ends. Rails that cannot
  // make one refuse.
  virtual ReadKey write_rkey(const RequestOrigin& origin, index::entry::BlockEntry& entry) {
    (void)origin;
    (void)entry;
    return {ReadKey::Kind::Failed, 0, "this fabric makes no write keys"};
  }
  // Connection id to its rail: queue pair to error, drained, removed. Unknown ids change nothing.
  // `detached`: its client detached it (TcpDetach) rather than went away with it.
  virtual void remove_connection(std::uint64_t conn_id, bool detached) = 0;
  // The rail paths of Connect, TcpAttach, Read, Write and the four batch messages, run after the
  // handler has decoded and counted the request.
  virtual Reply rdma_request(MessageType type, ByteView message, std::uint64_t request_id,
                             const RequestOrigin& origin, SessionContext* session) = 0;
  // The same with the request-handling context, which the data paths need (block manager,
  // persist pool, metrics); rails that need no context keep the form above.
  virtual Reply rdma_request(const HandlerContext& ctx, MessageType type, ByteView message, std::uint64_t request_id,
                             const RequestOrigin& origin, SessionContext* session) {
    (void)ctx;
    return rdma_request(type, message, request_id, origin, session);
  }
};

// Shared, read-only state of request handling; start-up builds one for TCP and one for RDMA.
struct HandlerContext {
  std::shared_ptr<block::manager::BlockManager> block_manager;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<const vantu_proto::AuthKey> auth_key;
  std::optional<NodeIdentityView> node_identity;
  std::shared_ptr<RailFabric> rails;
  std::shared_ptr<PersistPool> persist_pool;
  std::shared_ptr<throttle::Throttle> throttle;
  std::optional<std::uint64_t> write_timing_interval_ns;
  std::shared_ptr<std::atomic<std::uint64_t>> last_write_timing_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Buffers that long TcpGet and TcpGetChunk replies are read into; each returns once its reply
  // has been written.
  std::shared_ptr<BufferPool> reply_buffers = std::make_shared<BufferPool>(kReplyBuffersKept);

  static constexpr std::size_t kReplyBuffersKept = 64 << 20;
};

// Turns one request (trailer included) into its reply. Never fails.
Reply dispatch_request(const HandlerContext& ctx, ByteView message, SessionContext* session,
                       const RequestOrigin& origin);

// Handlers: the message without its trailer and the request id of its header.
Reply handle_allocate(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                      SessionContext* session = nullptr);
Reply handle_lookup(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin);
Reply handle_delete(const HandlerContext& ctx, ByteView message, std::uint64_t id);
Reply handle_commit(const HandlerContext& ctx, ByteView message, std::uint64_t id);
Reply handle_node_info(const HandlerContext& ctx, std::uint64_t id);
Reply handle_exists(const HandlerContext& ctx, ByteView message, std::uint64_t id);
Reply handle_connect(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                     SessionContext* session);
Reply handle_tcp_attach(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin,
                        SessionContext* session);
Reply handle_tcp_detach(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session);
Reply handle_read(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin = {},
                  SessionContext* session = nullptr);
Reply handle_write(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin = {},
                   SessionContext* session = nullptr);
Reply handle_batch_read(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin = {},
                        SessionContext* session = nullptr);
Reply handle_batch_write(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin = {},
                         SessionContext* session = nullptr);
Reply handle_tcp_batch_read(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin = {},
                            SessionContext* session = nullptr);
Reply handle_tcp_batch_write(const HandlerContext& ctx, ByteView message, std::uint64_t id, const RequestOrigin& origin = {},
                             SessionContext* session = nullptr);

Reply handle_tcp_put(const HandlerContext& ctx, ByteView message, std::uint64_t id);
Reply handle_tcp_get(const HandlerContext& ctx, ByteView message, std::uint64_t id);
Reply handle_tcp_delete(const HandlerContext& ctx, ByteView message, std::uint64_t id);
Reply handle_tcp_put_begin(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session);
Reply handle_tcp_put_chunk(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session);
Reply handle_tcp_put_commit(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session);
Reply handle_tcp_get_begin(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session);
Reply handle_tcp_get_chunk(const HandlerContext& ctx, ByteView message, std::uint64_t id, SessionContext* session);

// Reads len bytes at offset of a block: through storage when there is a backend, else from the
// memory copy. NotFound when no entry has the id or it was retired during the read.
block::manager::BlockStatus read_chunk(block::manager::BlockManager& bm, std::uint64_t block_id,
                                       std::uint64_t offset, std::uint8_t* dst, std::uint64_t len);

// Ends the uploads a closed session began and never committed, Allocates included.
void reclaim_uploads(const HandlerContext& ctx, SessionContext& session);
// Whether a session's end has anything to reclaim.
bool has_uploads_to_reclaim(const SessionContext& session);

}  // namespace vantu::handler
