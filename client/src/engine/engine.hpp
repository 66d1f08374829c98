// The client engine: one object per client process (or plugin engine) through which every get,
// put, delete, exists and batch operation runs, from any number of threads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/src/engine/config.hpp"
#include "client/src/engine/placement.hpp"
#include "client/src/tcp/connection.hpp"
#include "client/src/tcp/ops.hpp"
#include "common/src/error.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/lease.hpp"

namespace vantu_client::rdma {
class DeviceContext;
class RdmaContext;
class RdmaConnection;
}  // namespace vantu_client::rdma

namespace vantu_client::staging {
class StagingPool;
}  // namespace vantu_client::staging

namespace vantu_client::engine {

using tcp::TcpConnection;
using tcp::Value;
using vantu_proto::ByteView;

// A key the protocol cannot carry ("key too long: {} bytes (max 512)") fails before anything is
// sent: the server would answer only InvalidRequest, and over RDMA that failure would downgrade
// the whole engine to TCP.
vantu::Status check_key_length(ByteView key);

// A server's TCP slots and their round-robin counter.
struct TcpPool {
  std::vector<TcpConnection> slots;
  std::atomic<std::uint64_t> next{0};
};

// One local interface address of an RDMA device.
struct RailSubnet {
  std::string device;
  sockaddr_storage addr{};
  sockaddr_storage netmask{};
};

// One value to read straight into caller memory of exactly `dst_len` bytes.
struct BatchGetEntry {
  ByteView key;
  std::uint64_t dst_addr = 0;
  std::uint64_t dst_len = 0;
};

struct BatchPutEntry {
  ByteView key;
  ByteView value;
};

// One range of a per-server batch transfer: `length` bytes between the caller's registered
// memory at `local_addr` and the value `key` from `offset` on.
struct BatchXferEntry {
  ByteView key;
  std::uint64_t local_addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What became of one entry of a per-server batch transfer.
struct BatchOutcome {
  enum class Kind : std::uint8_t { Ok, Miss, Transport, Server };
  Kind kind = Kind::Ok;
  std::string message;  // Transport and Server only

  static BatchOutcome ok() { return {Kind::Ok, {}}; }
  static BatchOutcome miss() { return {Kind::Miss, {}}; }
  static BatchOutcome transport(std::string m) { return {Kind::Transport, std::move(m)}; }
  static BatchOutcome server(std::string m) { return {Kind::Server, std::move(m)}; }
  // A transport's per-entry answer: success, "not found" (a miss), or the server's failure.
  static BatchOutcome from_result(bool success, const std::optional<std::string>& error);
  bool is_ok() const { return kind == Kind::Ok; }
  // "ok", "miss", "transport: {}", "server: {}".
  std::string text() const;
  bool operator==(const BatchOutcome&) const = default;
};

// One RDMA device of `rdma_devices`: its device context and the rail context built on it.
struct Rail {
  std::shared_ptr<rdma::DeviceContext> device;
  std::shared_ptr<rdma::RdmaContext> context;
};

// What a put's RDMA WRITE is about to be posted with (EngineOptions::before_write_post).
struct WritePost {
  std::string_view server;
  std::uint64_t block_id = 0;  // the upload's, from the AllocateOk
  std::uint64_t len = 0;
  bool over_dc = false;
  std::chrono::steady_clock::time_point write_by;  // the deadline just checked, not yet reached
};

// Knobs for tests; the defaults are the product's fixed figures.
struct EngineOptions {
  std::chrono::nanoseconds tcp_timeout = tcp::kRequestTimeout;
  std::chrono::nanoseconds identity_wait = std::chrono::seconds(5);
  // The servers' upload lease: an RDMA put posts its write only within its writable part. Unset:
  // VANTU_UPLOAD_LEASE_MS as construction finds it, else the default.
  std::optional<std::chrono::milliseconds> upload_lease{};
  // Test hook: runs on the putting thread after the last check of the write deadline and right
  // before the WRITE is posted, under what the post holds (the connection's lock over RC, the DCI
  // over DC). A hook that waits here makes a writer that posts after its upload ended, which the
  // server must refuse. Empty in the product, where it costs one test of a null pointer.
  std::function<void(const WritePost&)> before_write_post{};
  // Test hook: runs on the putting thread right before it waits for what the WRITE's post holds
  // (the connection's lock over RC, a DCI over DC), before the last check of the deadline. Empty in
  // the product.
  std::function<void()> before_write_wait{};
};

std::vector<RailSubnet> local_rail_subnets(const std::vector<std::string>& devices);
std::optional<std::pair<std::size_t, std::string>> rail_for_server_subnet(const std::vector<RailSubnet>& subnets,
                                                                          const std::vector<std::string>& devices,
                                                                          const std::string& server);
std::optional<sockaddr_storage> resolve_host_ip(const std::string& server);
// "localhost", 127.0.0.0/8 or ::1 written as the host part; no name is resolved.
bool is_loopback_server(std::string_view server);
// "no RDMA rail for {}".
vantu::Error no_rail_error(const std::string& server);
// The upload lease a client runs with: VANTU_UPLOAD_LEASE_MS when set (`text`), else the default;
// a value that is not a whole number of milliseconds from 1 to 86,400,000 is refused.
vantu::Result<std::chrono::milliseconds> client_upload_lease(const char* text);

class Engine {
 public:
  // Builds an engine from a resolved configuration (the constructor the other Parts call
  // `Engine::new`). Blocks for up to five seconds while the servers report their identities.
  static vantu::Result<std::shared_ptr<Engine>> create(PluginConfig config, EngineOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Reads the value under `key`, asking servers in rendezvous order; nothing on a miss.
  vantu::Result<std::optional<Value>> get(ByteView key);
  vantu::Status put(ByteView key, ByteView value);
  // Removes the key from its server (the operation `delete` of the other Parts).
  vantu::Status remove(ByteView key);
  // One flag per key: whether `server` holds it.
  vantu::Result<std::vector<bool>> exists(const std::string& server, std::span<const ByteView> keys);
  // One flag per entry: the destination now holds exactly dst_len bytes of the value.
  std::vector<bool> batch_get_into(std::span<const BatchGetEntry> entries);
  // One flag per entry: the server stored the value.
  std::vector<bool> batch_put(std::span<const BatchPutEntry> entries);
  // Moves each range between the caller's registered memory and its value on `server` (all
  // reads or all writes); one outcome per entry, in entry order. Never fails as a whole.
  std::vector<BatchOutcome> batch_xfer_for_server(const std::string& server, std::span<const BatchXferEntry> entries,
                                                  bool is_write);
  // The server's DC control session on its TCP control connection, attached once per
  // connection generation.
  vantu::Result<std::uint64_t> attach_tcp_control(const std::string& server);
  // "no DC session, using RC control-channel batch", once per server until an attach succeeds.
  void note_rc_fallback(const std::string& server, const vantu::Error& reason);
  // Server address and the positions of the entries placed there, in request order.
  using ServerGroups = std::vector<std::pair<std::string, std::vector<std::size_t>>>;
  // This thread's staging pool for this engine, made and registered on every rail on first use.
  vantu::Result<std::shared_ptr<staging::StagingPool>> thread_staging_pool();
  // The value's length on the first candidate that holds the key, without moving the value;
  // nothing when no candidate holds it. Only the preload library builds these (lookup.cpp).
  vantu::Result<std::optional<std::uint64_t>> lookup(ByteView key);
  vantu::Result<std::optional<std::uint64_t>> tcp_lookup(ByteView key);

  std::optional<ServerEntry> primary_server(ByteView key) const { return servers_.primary_server(key); }
  std::optional<TopTwo> top_two_servers(ByteView key) const { return servers_.top_two_servers(key); }
  std::vector<ServerEntry> ranked_servers(ByteView key) const { return servers_.ranked_servers(key); }
  std::vector<ServerEntry> servers() const { return servers_.snapshot(); }

  std::shared_ptr<TcpPool> tcp_pool(const std::string& server);
  TcpConnection tcp_connection(const std::string& server);
  TcpConnection tcp_control_connection(const std::string& server);

  // Whether RDMA may be used now (builds the rails on first need and applies pending intents).
  bool rdma_ready();
  // The rail context serving `server`, or null when its device did not come up.
  std::shared_ptr<rdma::RdmaContext> connection_pool(const std::string& server);
  // Makes sure this thread's RDMA connection to `server` exists and is healthy.
  vantu::Status ensure_connection(const std::string& server);
  // One place per configured device, in `rdma_devices` order; empty where the device failed.
  const std::vector<std::optional<Rail>>& rails();
  // Registration intents: registered on every rail at the next readiness check.
  void track_register(std::uint64_t addr, std::uint64_t len);
  void deregister_memory(std::uint64_t addr, std::uint64_t len);
  // What an RDMA failure means for the caller: nothing (retry over TCP) or the error to return.
  vantu::Status on_rdma_failure(const std::string& reason);
  bool downgraded() const { return downgraded_.load(std::memory_order_acquire); }
  // The upload lease this engine's RDMA puts write within.
  std::chrono::milliseconds upload_lease() const { return upload_lease_; }

  const PluginConfig& config() const { return config_; }
  std::uint64_t engine_id() const { return engine_id_; }
  std::optional<std::size_t> server_rail(const std::string& server) const;
  std::optional<std::string> server_bind(const std::string& server) const;

 private:
  struct Private {};

 public:
  Engine(Private, PluginConfig config, std::shared_ptr<const vantu_proto::AuthKey> key, EngineOptions options);

 private:
  bool use_rdma();
  std::size_t rail_count();
  void resolve_node_identities();
  void add_pool(const std::string& server);
  // The value or a miss; the error is an RDMA failure. A TCP get that the attempt turned to (the
  // server cannot serve the value resident, or revoked its read key) and that failed is no RDMA
  // failure: its error comes back in `tcp_failure` and ends the get as a TCP error does.
  vantu::Result<std::optional<Value>> get_rdma_attempt(const std::string& server, ByteView key,
                                                       std::optional<vantu::Error>& tcp_failure);
  // What became of a put over RDMA that met no transport failure (those are the error).
  struct PutRdma {
    enum class Kind : std::uint8_t {
      Stored,
      // The write deadline passed before the write could be posted: nothing was written.
      LeaseRanOut,
      // A healthy server (or its responder) turned the put down: NoSpace, its share, a lapsed
      // lease, a revoked write key. Only this value goes another way.
      Refused,
    } kind = Kind::Stored;
    std::string reason;  // Refused
  };
  vantu::Result<PutRdma> put_rdma_attempt(const std::string& server, ByteView key, ByteView value);
  // The strict transports' error around an RDMA failure's reason.
  static vantu::Error strict_rdma_error(const std::string& reason);
  struct LookupResult {
    std::string server;
    ByteView key;
    std::uint32_t rkey = 0;
    std::uint64_t addr = 0;
    std::uint64_t len = 0;
    std::uint64_t block_id = 0;
  };
  // true: the value is in `dst`; false: nothing placed (a miss). The READ goes over `conn`, on
  // which the caller holds a use.
  vantu::Result<bool> get_rdma(const LookupResult& lookup, std::uint8_t* dst, std::uint64_t capacity,
                               const std::shared_ptr<rdma::RdmaContext>& ctx,
                               const std::shared_ptr<rdma::RdmaConnection>& conn,
                               std::optional<vantu::Error>& tcp_failure);
  void apply_intents();
  vantu::Result<std::vector<bool>> exists_rdma(const std::string& server, std::span<const ByteView> keys);
  struct RdmaLookup {
    enum class Kind : std::uint8_t { Found, NoSpace, Miss } kind = Kind::Miss;
    std::uint64_t len = 0;
  };
  RdmaLookup lookup_rdma_attempt(const std::string& server, ByteView key);
  void batch_get_tcp(std::span<const BatchGetEntry> entries, std::vector<bool>& hits);
  void batch_get_rdma(std::span<const BatchGetEntry> entries, std::vector<bool>& hits);
  // Runs `batch_get` for every group on its own thread, at most 64 at a time.
  void batch_fanout(const ServerGroups& groups, std::size_t chunk, std::span<const BatchGetEntry> entries,
                    std::vector<std::uint8_t>& outcome);
  // The RDMA batch of one server group, chunk after chunk.
  void batch_get(const std::string& server, const std::vector<std::size_t>& positions, std::size_t chunk,
                 std::span<const BatchGetEntry> entries, std::vector<std::uint8_t>& outcome);
  void batch_put_rdma(std::span<const BatchPutEntry> entries, std::vector<bool>& stored);
  void retire_staging_pools();

  PluginConfig config_;
  EngineOptions options_;
  std::chrono::milliseconds upload_lease_{vantu_proto::kUploadLease};
  std::shared_ptr<const vantu_proto::AuthKey> auth_key_;
  std::uint64_t engine_id_ = 0;
  ServerList servers_;

  mutable std::shared_mutex maps_mu_;
  std::unordered_map<std::string, std::shared_ptr<TcpPool>> tcp_pools_;
  std::unordered_map<std::string, std::size_t> server_rails_;
  std::unordered_map<std::string, std::optional<std::string>> server_binds_;

  // Rails are built once on first need and kept for the engine's life.
  std::once_flag rails_once_;
  std::vector<std::optional<Rail>> rails_;
  std::size_t rails_up_ = 0;
  std::atomic<bool> rails_built_{false};
  std::atomic<bool> downgraded_{false};

  std::mutex applied_mu_;  // taken before intents_mu_
  std::set<std::pair<std::uint64_t, std::uint64_t>> applied_intents_;
  std::shared_mutex intents_mu_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> intents_;
  std::atomic<std::uint64_t> intents_generation_{0};
  std::atomic<std::uint64_t> applied_generation_{0};

  struct ControlSession {
    std::uint64_t session_id = 0;
    std::uint64_t generation = 0;
  };
  std::mutex sessions_mu_;
  std::unordered_map<std::string, ControlSession> control_sessions_;
  std::unordered_set<std::string> rc_fallback_logged_;

  // Every thread's staging pool of this engine, released with the engine at the latest.
  std::mutex staging_mu_;
  std::vector<std::weak_ptr<staging::StagingPool>> staging_pools_;
};

}  // namespace vantu_client::engine
