// A raw TCP session to a server, one request at a time, for what the client library would never
// send: uploads left open or abandoned, chunks written after another session committed, an
// Allocate over TCP.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "proto/src/tcp.hpp"
#include "tests/e2e/e2e_ports.hpp"

namespace vantu::e2e {

class RawSession {
 public:
  RawSession(std::uint16_t port, const vantu_proto::AuthKey& key) : fd_(connect_to(port)), key_(key) {}
  ~RawSession() { close(); }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  struct Answer {
    vantu_proto::MessageType type = vantu_proto::MessageType::InvalidRequest;
    vantu_proto::Bytes message;  // header and body, the trailer checked and removed
  };
  // One request and its reply; none when the connection failed (and is then closed).
  template <class R>
  std::optional<Answer> call(vantu_proto::MessageType type, const R& body) {
    if (fd_ < 0) return std::nullopt;
    const std::uint64_t id = next_id_++;
    auto msg = vantu_proto::encode(key_, type, id, body);
    if (!msg || !vantu_proto::tcp::write_frame(fd_, *msg)) return fail();
    auto frame = vantu_proto::tcp::read_frame(fd_);
    if (!frame) return fail();
    auto checked = vantu_proto::verify_message(key_, vantu_proto::ByteView(*frame));
    if (!checked) return fail();
    auto head = vantu_proto::parse_message_header(*checked);
    if (!head || head->request_id != id) return fail();
    return Answer{head->msg_type, vantu_proto::Bytes(checked->begin(), checked->end())};
  }

  // Allocate over the session: the granted block id, or nothing when refused (the reply's type in
  // `reply`) or cut off.
  std::optional<std::uint64_t> allocate(const std::string& key, std::uint64_t len,
                                        std::optional<vantu_proto::MessageType>* reply = nullptr) {
    return granted<vantu_proto::AllocateResponse>(vantu_proto::MessageType::Allocate,
                                                  vantu_proto::AllocateRequest{vantu_proto::Key(view(key)), len, 0},
                                                  vantu_proto::MessageType::AllocateOk, reply);
  }
  // Allocate over the session, the whole grant: the run's address, its length and the key that
  // writes it; nothing when refused or cut off.
  std::optional<vantu_proto::AllocateResponse> allocate_grant(const std::string& key, std::uint64_t len) {
    auto a = call(vantu_proto::MessageType::Allocate, vantu_proto::AllocateRequest{vantu_proto::Key(view(key)), len, 0});
    if (!a || a->type != vantu_proto::MessageType::AllocateOk) return std::nullopt;
    auto r = vantu_proto::decode<vantu_proto::AllocateResponse>(vantu_proto::ByteView(a->message), vantu_proto::BODY_CAP_TCP);
    if (!r) return std::nullopt;
    return *r;
  }
  // Connect with the given queue pair's details: what ConnectOk tells every client that connects
  // (the pool's registration key among it); nothing when refused or cut off. The server's end of
  // the connection goes with this session.
  std::optional<vantu_proto::ConnectResponse> connect(const vantu_proto::ConnectRequest& req) {
    auto a = call(vantu_proto::MessageType::Connect, req);
    if (!a || a->type != vantu_proto::MessageType::ConnectOk) return std::nullopt;
    auto r = vantu_proto::decode<vantu_proto::ConnectResponse>(vantu_proto::ByteView(a->message), vantu_proto::BODY_CAP_TCP);
    if (!r) return std::nullopt;
    return *r;
  }
  // TcpPutBegin: the block id, or nothing when refused (the reply's type in `reply`) or cut off.
  std::optional<std::uint64_t> put_begin(const std::string& key, std::uint64_t total,
                                         std::optional<vantu_proto::MessageType>* reply = nullptr) {
    return granted<vantu_proto::TcpPutBeginResponse>(vantu_proto::MessageType::TcpPutBegin,
                                                     vantu_proto::TcpPutBeginRequest{vantu_proto::Key(view(key)), total},
                                                     vantu_proto::MessageType::TcpPutBeginOk, reply);
  }
  bool put_chunk(std::uint64_t block, std::uint64_t offset, vantu_proto::ByteView data) {
    auto a = call(vantu_proto::MessageType::TcpPutChunk, vantu_proto::TcpPutChunkRequest{block, offset, data});
    return a && a->type == vantu_proto::MessageType::TcpPutChunkOk;
  }
  // The commit's reply type; none when the link failed.
  std::optional<vantu_proto::MessageType> put_commit(std::uint64_t block, std::uint64_t total) {
    auto a = call(vantu_proto::MessageType::TcpPutCommit, vantu_proto::TcpPutCommitRequest{block, total});
    if (!a) return std::nullopt;
    return a->type;
  }
  // Commit of an Allocate's block over this session; the reply's type, none when the link failed.
  std::optional<vantu_proto::MessageType> commit(std::uint64_t block, std::uint64_t len) {
    auto a = call(vantu_proto::MessageType::Commit, vantu_proto::CommitRequest{block, len});
    if (!a) return std::nullopt;
    return a->type;
  }
  // A whole value in one TcpPut (at most one frame); the reply's type, none when the link failed.
  std::optional<vantu_proto::MessageType> put(const std::string& key, vantu_proto::ByteView value) {
    auto a = call(vantu_proto::MessageType::TcpPut, vantu_proto::TcpPutRequest{vantu_proto::Key(view(key)), value});
    if (!a) return std::nullopt;
    return a->type;
  }

  static vantu_proto::ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

 private:
  // A request that grants a block: its id from the `ok` reply.
  template <class Resp, class Req>
  std::optional<std::uint64_t> granted(vantu_proto::MessageType type, const Req& req, vantu_proto::MessageType ok,
                                       std::optional<vantu_proto::MessageType>* reply) {
    auto a = call(type, req);
    if (reply) *reply = a ? std::optional(a->type) : std::nullopt;
    if (!a || a->type != ok) return std::nullopt;
    auto r = vantu_proto::decode<Resp>(vantu_proto::ByteView(a->message), vantu_proto::BODY_CAP_TCP);
    if (!r) return std::nullopt;
    return r->block_id;
  }
  std::nullopt_t fail() {
    close();
    return std::nullopt;
  }
  int fd_;
  const vantu_proto::AuthKey& key_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vantu::e2e
