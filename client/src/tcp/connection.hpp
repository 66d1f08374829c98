// The multiplexed TCP transport: one lazily connected socket per pool slot, many requests in
// flight on it, one reader thread that hands each reply to its caller by request id.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/src/error.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/messages.hpp"

namespace vantu_client::tcp {

using vantu_proto::Bytes;
using vantu_proto::ByteView;

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr int kSocketBuffer = 8 * 1024 * 1024;

// "30s", "250ms": a duration as the timeout messages show it.
std::string format_duration(std::chrono::nanoseconds d);

// The texts every caller may compare with.
inline constexpr std::string_view kConnectionClosed = "connection closed";
// What a link's waiters learn when the server answers InvalidRequest with request id 0: it could
// not verify or parse a request it was sent, and cannot say which one.
inline constexpr std::string_view kRequestRejected =
    "the server rejected a request it could not verify: does the auth key match the server's, and are the clocks "
    "within 60 s?";

// One-shot hand-off of a reply (the whole message) or an error, with a deadline on the wait.
class ReplySlot {
 public:
  enum class Wait : std::uint8_t { Ready, TimedOut };
  void fill(vantu::Result<Bytes> r);
  // Waits until filled or `deadline` passes.
  Wait wait_until(std::chrono::steady_clock::time_point deadline);
  vantu::Result<Bytes> take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  vantu::Result<Bytes> value_ = vantu::fail(std::string(kConnectionClosed));
};

// Request id -> waiting caller, for one socket. Once the reader has ended the map is closed:
// every waiter got the closing error ("connection closed" unless the server rejected a request
// it could not read) and new registrations fail at once.
class PendingMap {
 public:
  // Null when the socket's reader has already ended.
  std::shared_ptr<ReplySlot> add(std::uint64_t id);
  void remove(std::uint64_t id);
  // Hands `frame` to the waiter of `id`; without one the frame is dropped.
  void deliver(std::uint64_t id, Bytes frame);
  void close_all(std::string_view reason = kConnectionClosed);
  bool closed() const;
  // The error the waiters got when the map closed.
  std::string close_reason() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::string reason_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> map_;
};

// One open socket, shared by the slot and every request in flight on it.
class TcpLink {
 public:
  TcpLink(int fd, std::shared_ptr<PendingMap> pending) : fd_(fd), pending_(std::move(pending)) {}
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  PendingMap& pending() const { return *pending_; }
  // True once the reader ended: the next request opens a new socket instead of writing into this one.
  bool dead() const { return pending_->closed(); }
  // Writes one frame whole under the writer lock (the frame cap is checked first).
  vantu::Status write(ByteView message);
  vantu::Status write(const vantu_proto::PayloadMessage& message);
  int fd() const { return fd_; }

 private:
  std::mutex writer_;
  int fd_;
  std::shared_ptr<PendingMap> pending_;
};

// One slot of a server's pool. Copies share the slot (its link, request ids and generation).
class TcpConnection {
 public:
  TcpConnection(std::string addr, std::optional<std::string> bind, std::shared_ptr<const vantu_proto::AuthKey> key,
                std::chrono::nanoseconds timeout = kRequestTimeout);

  // The current link, connecting first when the slot is empty or its reader has ended.
  vantu::Result<std::shared_ptr<TcpLink>> connect() const;
  // Sends one framed message and waits for the reply carrying `request_id`.
  vantu::Result<Bytes> request(ByteView message, std::uint64_t request_id) const;
  vantu::Result<Bytes> request(const vantu_proto::PayloadMessage& message, std::uint64_t request_id) const;
  // Empties the slot; the next request reconnects.
  void close() const;
  // Empties the slot only when it still holds `link`.
  void close_if(const std::shared_ptr<TcpLink>& link) const;

  std::uint64_t next_request_id() const { return s_->next_id.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t generation() const { return s_->generation.load(std::memory_order_acquire); }
  const vantu_proto::AuthKey& auth_key() const { return *s_->key; }
  const std::string& addr() const { return s_->addr; }
  const std::optional<std::string>& bind() const { return s_->bind; }
  std::chrono::nanoseconds timeout() const { return s_->timeout; }
  // "TCP request timed out after 30s".
  std::string timeout_message() const;

  // Waits for `slot` until `deadline`; on a failure, empties the slot when it still holds `link`.
  vantu::Result<Bytes> await_reply(const std::shared_ptr<TcpLink>& link, std::uint64_t id,
                                   const std::shared_ptr<ReplySlot>& slot,
                                   std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Shared {
    std::string addr;
    std::optional<std::string> bind;
    std::shared_ptr<const vantu_proto::AuthKey> key;
    std::chrono::nanoseconds timeout;
    std::atomic<std::uint64_t> next_id{0};
    std::atomic<std::uint64_t> generation{0};
    mutable std::shared_mutex mu;
    std::shared_ptr<TcpLink> link;
  };
  template <class M>
  vantu::Result<Bytes> request_impl(const M& message, std::uint64_t request_id) const;
  vantu::Result<std::shared_ptr<TcpLink>> open_locked() const;
  std::shared_ptr<Shared> s_;
};

// Resolves "host:port" (names, IPv4, bracketed IPv6) to its first socket address.
vantu::Result<std::pair<sockaddr_storage, unsigned>> resolve_first(const std::string& addr);

}  // namespace vantu_client::tcp
