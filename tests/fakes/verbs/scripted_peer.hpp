// A scripted RDMA client of a vantu server over the software provider: Connect or TcpAttach over
// TCP, its own RC queue pairs or DC target, signed requests sent as RDMA SENDs, and a registered
// buffer the server reads from and writes into. It stands in for the client's RDMA engine in the
// server's end-to-end tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace vantu_fake_verbs {

// A verified reply: its header and the message without the trailer.
struct PeerReply {
  vantu_proto::MessageType type = vantu_proto::MessageType::InvalidRequest;
  std::uint64_t request_id = 0;
  std::vector<std::uint8_t> message;
  std::size_t wire_len = 0;  // as received, trailer included
};

template <class T>
using PeerResult = std::expected<T, std::string>;

class ScriptedPeer {
 public:
  // Opens `device`, registers a buffer of `buf_len` bytes (remote read and write) and connects a
  // TCP session to 127.0.0.1:`port`.
  ScriptedPeer(const std::string& device, std::uint16_t port, vantu_proto::AuthKey key, std::size_t buf_len);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Empty when set-up worked.
  const std::string& error() const { return error_; }
  std::uint8_t* buf() const { return buf_; }
  std::uint64_t buf_addr() const { return reinterpret_cast<std::uint64_t>(buf_); }
  std::uint32_t rkey() const { return mr_ ? mr_->rkey : 0; }
  std::uint32_t lkey() const { return mr_ ? mr_->lkey : 0; }
  std::size_t buf_len() const { return buf_len_; }
  const ibv_gid& gid() const { return node_.gid; }

  // One request on the TCP session; the reply whatever its type.
  PeerResult<PeerReply> tcp(vantu_proto::MessageType type, const std::vector<std::uint8_t>& body);
  template <class R>
  PeerResult<PeerReply> tcp(vantu_proto::MessageType type, const R& rec) {
    return tcp(type, body_of(rec));
  }

  // A DC target for the server's DC transfers into this peer's buffer.
  PeerResult<std::uint32_t> make_dct(std::uint64_t dc_key);

  struct Link {
    ibv_qp* qp = nullptr;
    ibv_cq* scq = nullptr;
    ibv_cq* rcq = nullptr;
    std::uint8_t* ctrl = nullptr;  // send half, then receive half
    ibv_mr* ctrl_mr = nullptr;
    vantu_proto::ConnectResponse server;
  };
  // Connect over TCP (offering the DC target when there is one) and a connected RC queue pair;
  // the link's index.
  PeerResult<std::size_t> connect_rc(bool offer_dc = false);
  PeerResult<vantu_proto::TcpAttachResponse> attach();
  Link& link(std::size_t i) { return links_.at(i); }

  // How `rdma` waits for its completions: by default a poll every 50 us; a client's way (a batch
  // of 64 polls, then 5 us of sleep), for measurements of the server in place of a real client.
  void wait_like_client(bool on) { client_wait_ = on; }

  // A signed request sent as one SEND on link `i`, and the reply that comes back.
  PeerResult<PeerReply> rdma(std::size_t i, vantu_proto::MessageType type, const std::vector<std::uint8_t>& body,
                             int timeout_ms = 10000);
  template <class R>
  PeerResult<PeerReply> rdma(std::size_t i, vantu_proto::MessageType type, const R& rec, int timeout_ms = 10000) {
    return rdma(i, type, body_of(rec), timeout_ms);
  }

  // Read or Write of `len` bytes between the buffer at `buf_off` and the key's value at `offset`.
  vantu_proto::TransferRequest transfer(std::string_view key, std::uint64_t conn_id, std::uint64_t buf_off,
                                        std::uint64_t len, std::uint64_t offset = 0) const;

  template <class R>
  static std::vector<std::uint8_t> body_of(const R& rec) {
    std::vector<std::uint8_t> out(vantu_proto::body_size(rec));
    vantu_proto::write_body(out.data(), rec);
    return out;
  }

 private:
  PeerResult<PeerReply> verify(std::vector<std::uint8_t> bytes);

  vantu_proto::AuthKey key_;
  std::string error_;
  Node node_;
  std::uint8_t* buf_ = nullptr;
  std::size_t buf_len_ = 0;
  ibv_mr* mr_ = nullptr;
  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::vector<Link> links_;
  ibv_srq* srq_ = nullptr;
  ibv_cq* dct_cq_ = nullptr;
  ibv_qp* dct_ = nullptr;
  std::uint64_t dc_key_ = 0;
  bool client_wait_ = false;
};

}  // namespace vantu_fake_verbs
