// One RC connection to a server that a test drives by hand, message by message, as no engine
// would: its own TCP session (the one its Connect went over, whose end ends the connection on the
// server), its own device context, control messages of any type and one-sided writes into runs the
// server granted. For writers that walk away, stall or send what a session-less channel must refuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "client/src/engine/config.hpp"
#include "client/src/rdma/rdma.hpp"
#include "client/src/tcp/connection.hpp"
#include "client/src/tcp/ops.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"

namespace vantu::e2e {

// The device a raw connection runs on; one can serve many connections. Without `force_rc` a
// device that has DC moves one-sided data over DC (control messages stay on the RC queue pair).
inline vantu::Result<std::shared_ptr<vantu_client::rdma::DeviceContext>> open_rc_device(const std::string& device,
                                                                                       bool force_rc = true) {
  const auto defaults = vantu_client::engine::PluginConfig::defaults();
  vantu_client::rdma::DeviceParams p;
  p.device = device;
  p.port = 1;
  p.mtu = defaults.mtu;
  p.gid_index = defaults.gid_index;
  p.pkey_index = defaults.pkey_index;
  p.force_rc = force_rc;
  return vantu_client::rdma::DeviceContext::open(p);
}

class RawRc {
 public:
  // What a control exchange came back with: the reply's type, and its message (header and body)
  // when it is not an error reply. None when the exchange itself failed.
  struct Answer {
    vantu_proto::MessageType type = vantu_proto::MessageType::InvalidRequest;
    vantu_proto::Bytes message;
    bool ok(vantu_proto::MessageType want) const { return type == want; }
  };
  struct Grant {
    std::uint64_t block_id = 0;
    std::uint64_t remote_addr = 0;
    std::uint64_t run_len = 0;
    std::uint32_t rkey = 0;
  };

  // Connects over `dev` to `server`; `why` names the failure when connected() is false.
  RawRc(std::shared_ptr<vantu_client::rdma::DeviceContext> dev, const std::string& server,
        std::shared_ptr<const vantu_proto::AuthKey> key)
      : server_(server), key_(std::move(key)), tcp_(server, std::nullopt, key_) {
    ctx_ = vantu_client::rdma::RdmaContext::init_dc(std::move(dev), key_, 1);
    auto c = ctx_->connect_one(server, tcp_);
    if (!c) {
      why_ = c.error().message;
      return;
    }
    conn_ = *c;
  }
  ~RawRc() { close(); }
  RawRc(const RawRc&) = delete;
  RawRc& operator=(const RawRc&) = delete;

  bool connected() const { return conn_ != nullptr; }
  const std::string& why() const { return why_; }
  std::uint64_t conn_id() const { return conn_ ? conn_->conn_id : 0; }
  // Whether one-sided data goes over DC.
  bool dc() const { return conn_ && conn_->dc_path; }

  // The connection goes away: its queue pair is destroyed and the TCP session that set it up ends.
  void close() {
    conn_.reset();
    ctx_.reset();
    tcp_.close();
  }

  template <class R>
  std::optional<Answer> call(vantu_proto::MessageType type, const R& body) {
    if (!conn_) return std::nullopt;
    std::lock_guard lk(conn_->mu);
    auto r = ctx_->control_exchange(*conn_, type, body);
    if (!r) {
      why_ = r.error().message;
      return std::nullopt;
    }
    return Answer{r->type, std::move(r->message)};
  }

  // Allocate: the granted run, or the reply type that refused it (none: the exchange failed).
  std::optional<Grant> allocate(std::string_view key, std::uint64_t len, vantu_proto::MessageType* refused = nullptr) {
    auto a = call(vantu_proto::MessageType::Allocate,
                  vantu_proto::AllocateRequest{vantu_proto::Key(as_view(key)), len, 0});
    if (refused) *refused = a ? a->type : vantu_proto::MessageType::ServerError;
    if (!a || a->type != vantu_proto::MessageType::AllocateOk) return std::nullopt;
    auto d = vantu_proto::decode<vantu_proto::AllocateResponse>(vantu_proto::ByteView(a->message),
                                                                vantu_client::rdma::kCtrlBodyLimit);
    if (!d) return std::nullopt;
    return Grant{d->block_id, d->remote_addr, d->run_len, d->rkey};
  }
  // Commit: the reply type (CommitOk or the refusal); ServerError when the exchange failed.
  vantu_proto::MessageType commit(std::uint64_t block_id, std::uint64_t len) {
    auto a = call(vantu_proto::MessageType::Commit, vantu_proto::CommitRequest{block_id, len});
    return a ? a->type : vantu_proto::MessageType::ServerError;
  }
  // Lookup: where the value of `key` is served from and the key that reads it; none on a miss,
  // a refusal or a failed exchange.
  std::optional<vantu_proto::LookupResponse> lookup(std::string_view key) {
    auto a = call(vantu_proto::MessageType::Lookup, vantu_proto::LookupRequest{vantu_proto::Key(as_view(key))});
    if (!a || a->type != vantu_proto::MessageType::LookupOk) return std::nullopt;
    auto d = vantu_proto::decode<vantu_proto::LookupResponse>(vantu_proto::ByteView(a->message),
                                                              vantu_client::rdma::kCtrlBodyLimit);
    if (!d) return std::nullopt;
    return *d;
  }
  // TcpDetach of this connection over the session that connected it, as an engine retires a
  // connection: the server ends the connection and its open uploads at once. Whether the server
  // answered TcpDetachOk; the connection is unusable either way.
  bool detach() {
    if (!conn_) return false;
    const std::uint64_t id = conn_->conn_id;
    auto st = vantu_client::tcp::tcp_detach(tcp_, id);
    if (!st) why_ = st.error().one_line();
    conn_.reset();
    ctx_.reset();
    return static_cast<bool>(st);
  }

  // One RDMA WRITE of [src, src + len) to `remote` of the grant; the error text on failure.
  std::optional<std::string> write(const Grant& g, const std::uint8_t* src, std::uint64_t len, std::uint64_t at = 0) {
    if (!conn_) return "not connected";
    if (len == 0) return std::nullopt;
    const auto addr = reinterpret_cast<std::uint64_t>(src);
    auto reg = ctx_->register_memory(addr, len);
    if (!reg) return reg.error().message;
    auto w = ctx_->one_sided(conn_, true, g.block_id, addr, len, *reg, g.remote_addr + at, g.rkey);
    ctx_->deregister_memory(addr, len);
    if (!w) return w.error().message;
    return std::nullopt;
  }

  static vantu_proto::ByteView as_view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

 private:
  std::string server_;
  std::shared_ptr<const vantu_proto::AuthKey> key_;
  vantu_client::tcp::TcpConnection tcp_;
  std::shared_ptr<vantu_client::rdma::RdmaContext> ctx_;
  vantu_client::rdma::ConnHandle conn_;
  std::string why_;
};

}  // namespace vantu::e2e
