// A minimal blocking TCP client of a vantu server: put, get and delete of one value. Used by the
// start-up end-to-end tests and by the `vantu-kv` example tool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"
#include "proto/src/reply.hpp"
#include "proto/src/tcp.hpp"

namespace vantu::e2e {

namespace proto = vantu_proto;

class KvClient {
 public:
  KvClient(proto::AuthKey key) : key_(key) {}
  ~KvClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KvClient(const KvClient&) = delete;
  KvClient& operator=(const KvClient&) = delete;

  // `host` is a numeric IPv4 or IPv6 address.
  std::expected<void, std::string> connect(const std::string& host, std::uint16_t port, int timeout_s = 10) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::unexpected("bad address " + host);
      family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::unexpected("bad address " + host);
      len = sizeof(sockaddr_in);
    }
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      return std::unexpected(fmt::format("connect to {}:{}: {}", host, port, std::strerror(errno)));
    return {};
  }

  std::expected<void, std::string> put(std::string_view key, std::string_view value) {
    auto msg = proto::encode_tcp_put(key_, ++id_, proto::Key(key), proto::Payload(proto::Bytes(value.begin(), value.end())));
    if (!msg) return std::unexpected(msg.error().message());
    if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected(w.error().message);
    auto reply = roundtrip_reply(proto::MessageType::TcpPut);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  // The value, or nullopt on a miss.
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) {
    auto msg = proto::encode(key_, proto::MessageType::TcpGet, ++id_, proto::TcpGetRequest{proto::Key(key)});
    if (!msg) return std::unexpected(msg.error().message());
    if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected(w.error().message);
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(frame.error().message);
    auto checked = proto::check_tcp_reply(key_, *frame, proto::MessageType::TcpGet, id_);
    if (!checked) {
      if (checked.error().is(proto::MessageType::NotFound)) return std::optional<std::string>{};
      return std::unexpected(checked.error().tcp_message());
    }
    auto body = proto::decode<proto::TcpGetResponse>(checked->message, frame->size());
    if (!body) return std::unexpected(body.error().message());
    return std::optional<std::string>(std::string(body->value.begin(), body->value.end()));
  }

  // A chunked upload, step by step: begin (the upload's block id), chunks at offsets, commit.
  // `close` drops the session, and with it any upload left open.
  std::expected<std::uint64_t, std::string> put_begin(std::string_view key, std::uint64_t total) {
    auto msg = proto::encode(key_, proto::MessageType::TcpPutBegin, ++id_, proto::TcpPutBeginRequest{proto::Key(key), total});
    if (!msg) return std::unexpected(msg.error().message());
    auto body = exchange<proto::TcpPutBeginResponse>(*msg, proto::MessageType::TcpPutBegin);
    if (!body) return std::unexpected(body.error());
    return body->block_id;
  }
  std::expected<void, std::string> put_chunk(std::uint64_t upload, std::uint64_t offset, std::string_view data) {
    std::uint8_t prefix[16];
    std::memcpy(prefix, &upload, 8);
    std::memcpy(prefix + 8, &offset, 8);
    auto msg = proto::encode_message_with_payload(key_, proto::MessageType::TcpPutChunk, ++id_, proto::ByteView(prefix, 16),
                                                  proto::Payload::borrow(proto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    if (!msg) return std::unexpected(msg.error().message());
    if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected(w.error().message);
    return roundtrip_reply(proto::MessageType::TcpPutChunk);
  }
  std::expected<void, std::string> put_commit(std::uint64_t upload, std::uint64_t total) {
    auto msg = proto::encode(key_, proto::MessageType::TcpPutCommit, ++id_, proto::TcpPutCommitRequest{upload, total});
    if (!msg) return std::unexpected(msg.error().message());
    auto body = exchange<proto::TcpPutCommitResponse>(*msg, proto::MessageType::TcpPutCommit);
    if (!body) return std::unexpected(body.error());
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // True when the key existed.
  std::expected<bool, std::string> remove(std::string_view key) {
    auto msg = proto::encode(key_, proto::MessageType::TcpDelete, ++id_, proto::TcpDeleteRequest{proto::Key(key)});
    if (!msg) return std::unexpected(msg.error().message());
    if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected(w.error().message);
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(frame.error().message);
    auto checked = proto::check_tcp_reply(key_, *frame, proto::MessageType::TcpDelete, id_);
    if (!checked) {
      if (checked.error().is(proto::MessageType::NotFound)) return false;
      return std::unexpected(checked.error().tcp_message());
    }
    return true;
  }

 private:
  template <class Body>
  std::expected<Body, std::string> exchange(const proto::Bytes& msg, proto::MessageType request) {
    if (auto w = proto::tcp::write_frame(fd_, msg); !w) return std::unexpected(w.error().message);
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(frame.error().message);
    auto checked = proto::check_tcp_reply(key_, *frame, request, id_);
    if (!checked) return std::unexpected(checked.error().tcp_message());
    auto body = proto::decode<Body>(checked->message, frame->size());
    if (!body) return std::unexpected(body.error().message());
    return *body;
  }

  std::expected<void, std::string> roundtrip_reply(proto::MessageType request) {
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(frame.error().message);
    auto checked = proto::check_tcp_reply(key_, *frame, request, id_);
    if (!checked) return std::unexpected(checked.error().tcp_message());
    return {};
  }

  proto::AuthKey key_;
  int fd_ = -1;
  std::uint64_t id_ = 0;
};

// VANTU_AUTH_KEY when set and not blank, else the loopback development key (from $HOME).
inline std::expected<proto::AuthKey, std::string> client_key_from_env() {
  if (const char* v = std::getenv("VANTU_AUTH_KEY")) {
    std::string_view t(v);
    if (t.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      auto k = proto::AuthKey::from_hex(t);
      if (!k) return std::unexpected("VANTU_AUTH_KEY: " + k.error().message());
      return *k;
    }
  }
  return proto::AuthKey::development();
}

}  // namespace vantu::e2e
