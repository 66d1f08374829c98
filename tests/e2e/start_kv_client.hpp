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
#include <nlohmann/json.hpp>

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

// `host` as an address shows it: an IPv6 address in brackets.
inline std::string shown_host(const std::string& host) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
}

// The line after kRequestRejected when the client signed with the development key.
inline constexpr std::string_view kDevelopmentKeyHint =
    "this client signed with the development key, which a client and a server without a configured key each "
    "derive from $HOME: run both as the same user (a server started with sudo derives it from root's $HOME), or "
    "give both the same VANTU_AUTH_KEY";

// "HTTP", the first bytes of an HTTP answer, read as a frame's length.
inline constexpr std::uint32_t kHttpAsLength = 0x50545448;

class KvClient {
 public:
  // `development`: the key is the development key, which a rejection then names.
  KvClient(proto::AuthKey key, bool development = false) : key_(key), development_(development) {}
  ~KvClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KvClient(const KvClient&) = delete;
  KvClient& operator=(const KvClient&) = delete;

  // `host` is a host name or a numeric IPv4 or IPv6 address; each address it resolves to is
  // tried in turn. A reply is awaited as long as the client library awaits one: an HTTP server on
  // the port answers a frame only when its own 10 s deadline for a request head has passed.
  std::expected<void, std::string> connect(const std::string& host, std::uint16_t port, int timeout_s = 10,
                                           int reply_timeout_s = 30) {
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
      timeval tv{timeout_s, 0}, reply{reply_timeout_s, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &reply, sizeof reply);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        host_ = host;
        port_ = port;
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

  // The frame reader's text, and on a line of its own what an answer in HTTP means.
  std::string frame_error(const proto::tcp::IoError& e) const {
    if (e.message == proto::tcp::IoError::frame_too_large(kHttpAsLength).message)
      return e.message + "\n" + proto::tcp::http_answer_hint(host_, std::to_string(port_));
    return e.message;
  }

  // A failure of the key's check, and with the development key the line that says where it comes from.
  std::string with_key_hint(std::string text) const {
    if (development_) text += "\n" + std::string(kDevelopmentKeyHint);
    return text;
  }

  // The server refuses a longer key without saying why to the client; say it before sending.
  static std::expected<void, std::string> check_key(std::string_view key) {
    if (key.size() > proto::MAX_KEY_LEN) return std::unexpected(proto::ProtoError::key_too_long(key.size()).message());
    return {};
  }

  template <class Body>
  std::expected<Body, std::string> exchange(const proto::Bytes& msg, proto::MessageType request) {
    if (auto w = proto::tcp::write_frame(fd_, msg); !w) return std::unexpected(w.error().message);
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(frame_error(frame.error()));
    auto checked = proto::check_tcp_reply(key_, *frame, request, id_);
    if (!checked) return std::unexpected(checked.error().tcp_message());
    auto body = proto::decode<Body>(checked->message, frame->size());
    if (!body) return std::unexpected(body.error().message());
    return *body;
  }

  std::expected<void, std::string> roundtrip_reply(proto::MessageType request) {
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(frame_error(frame.error()));
    auto checked = proto::check_tcp_reply(key_, *frame, request, id_);
    if (!checked) return std::unexpected(checked.error().tcp_message());
    return {};
  }

  std::expected<Reply, Failure> read_reply(proto::MessageType request) {
    auto frame = proto::tcp::read_frame(fd_);
    if (!frame) return std::unexpected(Failure{frame_error(frame.error())});
    // InvalidRequest under id 0 answers a request the server could not verify; it is signed with
    // the server's key, so with a wrong key of ours its own trailer would not verify either.
    if (auto h = proto::parse_message_header(*frame);
        h && h->request_id == 0 && h->msg_type == proto::MessageType::InvalidRequest)
      return std::unexpected(Failure{with_key_hint(std::string(kRequestRejected))});
    auto checked = proto::check_tcp_reply(key_, *frame, request, id_);
    if (!checked) {
      if (checked.error().is(proto::MessageType::NotFound)) return std::unexpected(Failure{{}, true});
      std::string text = checked.error().tcp_message();
      if (checked.error().kind == proto::ReplyError::Kind::Proto && checked.error().proto &&
          checked.error().proto->kind() == proto::ProtoError::Kind::Auth)
        text = with_key_hint(text + fmt::format(" ({})", kKeyHint));
      return std::unexpected(Failure{std::move(text)});
    }
    return Reply{std::move(*frame), *checked};
  }

  proto::AuthKey key_;
  bool development_ = false;
  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::string host_;
  std::uint16_t port_ = 0;
};

// What a server's admin API says of its store.
struct StoreSize {
  bool drives = false;       // a file store or a drive set, whose room is set per drive
  std::uint64_t usable = 0;  // bytes the whole store holds; 0 when not told (a memory store)
};

// The body of GET `path` on the admin API beside the data port `port` of `host` (the next port,
// plain HTTP), within `timeout_s`; nothing when it does not answer 200.
inline std::optional<std::string> admin_get(const std::string& host, std::uint16_t port, const std::string& path,
                                            int timeout_s = 2) {
  if (port == 65535) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port + 1).c_str(), &hints, &found) != 0) return std::nullopt;
  int fd = -1;
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::nullopt;
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: vantu-kv\r\nConnection: close\r\n\r\n", path, shown_host(host),
      port + 1);
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; answer.size() < (1u << 20) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  ::close(fd);
  // The admin server answers with a Content-Length and closes: the body is what follows the head.
  const auto head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200 ") || head_end == std::string::npos) return std::nullopt;
  return answer.substr(head_end + 4);
}

// GET /v1/status: the store's size; nothing when the admin API does not answer so or reports no store.
inline std::optional<StoreSize> ask_store_size(const std::string& host, std::uint16_t port, int timeout_s = 2) {
  const auto body = admin_get(host, port, "/v1/status", timeout_s);
  if (!body) return std::nullopt;
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (!doc.is_object() || !doc.contains("memory")) return std::nullopt;
  // Only a store with devices (a drive set, a file store) reports itself: without one the store is
  // a memory store, whose size the admin API does not tell.
  if (!doc.contains("storage")) return StoreSize{false, 0};
  if (!doc["storage"].is_object()) return std::nullopt;
  const auto& st = doc["storage"];
  auto number = [&](const char* name) -> std::optional<std::uint64_t> {
    if (!st.contains(name) || !st[name].is_number_unsigned()) return std::nullopt;
    return st[name].get<std::uint64_t>();
  };
  const auto usable = number("usable_bytes_total");
  const auto block = number("block_size_bytes");
  if (!usable || !block || !st.contains("devices") || !st["devices"].is_array()) return std::nullopt;
  return StoreSize{true, *usable};
}

// The server's reclaim passes so far, and those of them that found nothing to free.
struct EvictionPasses {
  std::uint64_t passes = 0;
  std::uint64_t starved = 0;
};

// The two counters from the Prometheus text of GET /v1/metrics; nothing when either is missing.
inline std::optional<EvictionPasses> ask_eviction_passes(const std::string& host, std::uint16_t port,
                                                         int timeout_s = 2) {
  const auto body = admin_get(host, port, "/v1/metrics", timeout_s);
  if (!body) return std::nullopt;
  auto counter = [&](std::string_view name) -> std::optional<std::uint64_t> {
    for (std::size_t at = 0; at < body->size();) {
      const std::size_t end = std::min(body->find('\n', at), body->size());
      const std::string_view line(body->data() + at, end - at);
      at = end + 1;
      if (!line.starts_with(name) || line.size() <= name.size() + 1 || line[name.size()] != ' ') continue;
      std::uint64_t v = 0;
      const std::string_view digits = line.substr(name.size() + 1);
      if (digits.empty()) return std::nullopt;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    }
    return std::nullopt;
  };
  const auto passes = counter("vantu_storage_eviction_passes_total");
  const auto starved = counter("vantu_storage_eviction_starved_passes_total");
  if (!passes || !starved) return std::nullopt;
  return EvictionPasses{*passes, *starved};
}

// The line after NoSpace for a value of `len` bytes, by what the admin API said of the store and
// of its evictor: whether retrying can help, and when.
inline std::string no_space_hint(std::uint64_t len, const std::optional<StoreSize>& store,
                                 const std::optional<EvictionPasses>& eviction = std::nullopt) {
  const std::string drives = "storage.drives[].max_size of each file in file mode, or larger or more drives in direct mode";
  if (store && store->usable > 0 &&
      static_cast<unsigned __int128>(len) * 100 >= static_cast<unsigned __int128>(store->usable) * 95)
    return fmt::format(
        "the value ({} bytes) can never fit: the server's whole store holds {} bytes and a write may fill it to at "
        "most 94%, so retrying will not help; give the server more room ({})",
        len, store->usable, store->drives ? drives : std::string("storage.max_size"));
  const std::string room = !store         ? std::string("storage.max_size in memory mode, storage.drives[].max_size of "
                                                        "each file in file mode")
                           : store->drives ? drives
                                           : std::string("storage.max_size");
  const std::string tail = store ? std::string()
                                 : "; a value that needs more than 94% of the whole store never fits, and retrying "
                                   "will not help it";
  // An evictor that runs has passed at least once by the time the store is this full: it wakes as
  // soon as a write takes the store past its high watermark.
  if (eviction && eviction->passes == 0)
    return fmt::format(
        "the server has no room for the value: its store is full and it evicts nothing (storage.eviction.enabled "
        "is false), so retrying will not help; delete values, or give the server more room ({}){}",
        room, tail);
  if (eviction && eviction->starved == eviction->passes)
    return fmt::format(
        "the server has no room for the value: its store is full, its evictor found only values touched in the "
        "last 500 ms, which it never evicts, and it waits 6 s after such a pass before the next, so retrying at "
        "once will not help; retry in a few seconds, delete values, or give the server more room ({}){}",
        room, tail);
  if (eviction && eviction->starved == 0)
    return fmt::format(
        "the server has no room for the value: its store or memory pool is full, and values written in the last "
        "500 ms cannot be evicted yet; retry shortly, delete values, or give the server more room ({}){}",
        room, tail);
  if (eviction)
    return fmt::format(
        "the server has no room for the value: its store or memory pool is full, values touched in the last 500 ms "
        "cannot be evicted yet, and after a pass that frees nothing its evictor waits 6 s before the next; retry in "
        "a few seconds, delete values, or give the server more room ({}){}",
        room, tail);
  return fmt::format(
      "the server has no room for the value: its store or memory pool is full. Retrying helps only while the server "
      "evicts: it evicts nothing with storage.eviction.enabled false, no value touched in the last 500 ms, and "
      "nothing for 6 s after a pass that freed nothing; otherwise delete values, or give the server more room ({}){}",
      room, tail);
}

struct ClientKey {
  proto::AuthKey key;
  bool development = false;
};

// VANTU_AUTH_KEY when set and not blank, else the loopback development key (from $HOME).
inline std::expected<ClientKey, std::string> client_key_from_env() {
  if (const char* v = std::getenv("VANTU_AUTH_KEY")) {
    std::string_view t(v);
    if (t.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      auto k = proto::AuthKey::from_hex(t);
      if (!k) return std::unexpected("VANTU_AUTH_KEY: " + k.error().message());
      return ClientKey{*k, false};
    }
  }
  return ClientKey{proto::AuthKey::development(), true};
}

}  // namespace vantu::e2e
