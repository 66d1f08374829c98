// A minimal blocking TCP client of a vantu server: put, get and delete of one value. Used by the
// start-up end-to-end tests and by the `vantu-kv` example tool.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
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

// The texts of the client library for the same situations (client/src/tcp/connection.hpp).
inline constexpr std::string_view kKeyHint = "does the auth key match the server's, and are the clocks within 60 s?";
inline constexpr std::string_view kRequestRejected =
    "the server rejected a request it could not verify: does the auth key match the server's, and are the clocks "
    "within 60 s?";

class KvClient {
 public:
  KvClient(proto::AuthKey key) : key_(key) {}
  ~KvClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KvClient(const KvClient&) = delete;
  KvClient& operator=(const KvClient&) = delete;

  // `host` is a host name or a numeric IPv4 or IPv6 address; each address it resolves to is
  // tried in turn.
  std::expected<void, std::string> connect(const std::string& host, std::uint16_t port, int timeout_s = 10) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string where =
        host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
      return std::unexpected(fmt::format("cannot resolve {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    std::string last = "no address";
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      timeval tv{timeout_s, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        ::freeaddrinfo(found);
        return {};
      }
      last = std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(found);
    return std::unexpected(fmt::format("connect to {}: {}", where, last));
  }

  std::expected<void, std::string> put(std::string_view key, std::string_view value) {
    if (auto k = check_key(key); !k) return std::unexpected(k.error());
    auto msg = proto::encode_tcp_put(key_, ++id_, proto::Key(key), proto::Payload(proto::Bytes(value.begin(), value.end())));
    if (!msg) return std::unexpected(msg.error().message());
    if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected(w.error().message);
    auto reply = read_reply(proto::MessageType::TcpPut);
    if (!reply) return std::unexpected(reply.error().text);
    return {};
  }

  // The value, or nullopt on a miss.
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) {
    if (auto k = check_key(key); !k) return std::unexpected(k.error());
    auto msg = proto::encode(key_, proto::MessageType::TcpGet, ++id_, proto::TcpGetRequest{proto::Key(key)});
    if (!msg) return std::unexpected(msg.error().message());
    if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected(w.error().message);
    auto reply = read_reply(proto::MessageType::TcpGet);
    if (!reply) {
      if (reply.error().not_found) return std::optional<std::string>{};
      return std::unexpected(reply.error().text);
    }
    auto body = proto::decode<proto::TcpGetResponse>(reply->checked.message, reply->frame.size());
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
    if (auto k = check_key(key); !k) return std::unexpected(k.error());
    auto msg = proto::encode(key_, proto::MessageType::TcpDelete, ++id_, proto::TcpDeleteRequest{proto::Key(key)});
    if (!msg) return std::unexpected(msg.error().message());
    if (auto w = proto::tcp::write_frame(fd_, *msg); !w) return std::unexpected(w.error().message);
    auto reply = read_reply(proto::MessageType::TcpDelete);
    if (!reply) {
      if (reply.error().not_found) return false;
      return std::unexpected(reply.error().text);
    }
    return true;
  }

 private:
  struct Reply {
    proto::Bytes frame;
    proto::CheckedReply checked;
  };
  struct Failure {
    std::string text;
    bool not_found = false;
  };

  // The server refuses a longer key without saying why to the client; say it before sending.
  static std::expected<void, std::string> check_key(std::string_view key) {
    if (key.size() > proto::MAX_KEY_LEN) return std::unexpected(proto::ProtoError::key_too_long(key.size()).message());
    return {};
  }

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

  std::expected<Reply, Failure> read_reply(proto::MessageType request) {
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(Failure{frame.error().message});
    // InvalidRequest under id 0 answers a request the server could not verify; it is signed with
    // the server's key, so with a wrong key of ours its own trailer would not verify either.
    if (auto h = proto::parse_message_header(*frame);
        h && h->request_id == 0 && h->msg_type == proto::MessageType::InvalidRequest)
      return std::unexpected(Failure{std::string(kRequestRejected)});
    auto checked = proto::check_tcp_reply(key_, *frame, request, id_);
    if (!checked) {
      if (checked.error().is(proto::MessageType::NotFound)) return std::unexpected(Failure{{}, true});
      std::string text = checked.error().tcp_message();
      if (checked.error().kind == proto::ReplyError::Kind::Proto && checked.error().proto &&
          checked.error().proto->kind() == proto::ProtoError::Kind::Auth)
        text += fmt::format(" ({})", kKeyHint);
      return std::unexpected(Failure{std::move(text)});
    }
    return Reply{std::move(*frame), *checked};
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
