// The multiplexed TCP transport: one lazily connected socket per pool slot, many requests in
// flight on it. No thread of its own reads the socket: one waiting caller at a time reads it and
// hands each reply to its caller by request id, so a lone caller reads its own reply.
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
#include <vector>

#include "common/src/error.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/frame_budget.hpp"
#include "proto/src/messages.hpp"

namespace vantu_client::tcp {

using vantu_proto::Bytes;
using vantu_proto::ByteView;

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr int kSocketBuffer = 8 * 1024 * 1024;

// Frames up to this length are read whole; longer ones are charged to a reception budget shared
// by every link of the process and get memory only as their bytes arrive.
inline constexpr std::size_t kShortFrame = 256 * 1024;

using vantu_proto::tcp::FrameBudget;

// Buffers of long frames whose values were consumed, kept for the next frames: a fresh buffer
// costs a page fault per page on its first use, more than receiving into it. What is kept is
// bounded; the rest goes back to the allocator.
class FramePool {
 public:
  static constexpr std::size_t kKeptBytes = 64 << 20;
  // An empty buffer with room for `len` bytes when one is kept, else an empty one.
  Bytes take(std::size_t len);
  void give(Bytes b);
  std::size_t kept() const;

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> free_;
  std::size_t kept_ = 0;
};
FramePool& process_frame_pool();

// Reads one frame from a blocking socket: the message without its length. A long frame waits for
// its share of the budget no later than `deadline`; the error texts are those of the frame
// reader, or "frame budget exhausted" when the wait ran out.
vantu::Result<Bytes> read_frame_within(int fd, FrameBudget& budget, std::chrono::steady_clock::time_point deadline);

// "30s", "250ms": a duration as the timeout messages show it.
std::string format_duration(std::chrono::nanoseconds d);

// The texts every caller may compare with.
inline constexpr std::string_view kConnectionClosed = "connection closed";
// What a link's waiters learn when the server answers InvalidRequest with request id 0: it could
// not verify or parse a request it was sent, and cannot say which one.
inline constexpr std::string_view kRequestRejected =
    "the server rejected a request it could not verify: does the auth key match the server's, and are the clocks "
    "within 60 s?";
// The line that follows kRequestRejected when this client signed with the development key: a
// client and a server derive that key from their own $HOME, so a server started by another user
// (through sudo, most often) holds another key.
inline constexpr std::string_view kDevelopmentKeyHint =
    "this client signed with the development key, which a client and a server without a configured key each "
    "derive from $HOME: run both as the same user (a server started with sudo derives it from root's $HOME), or "
    "give both the same VANTU_AUTH_KEY";
// True when `key` is the development key this process derives from its $HOME.
bool is_development_key(const vantu_proto::AuthKey& key);

// The line that follows "connection closed" when the peer answered in HTTP: a data client was
// pointed at an HTTP port, most likely a server's admin port, which is the data port plus one.
// `addr` is the address connected to, as given ("host:port"); its data port is named when the
// port can be read.
std::string http_answer_hint(std::string_view addr);

class PendingMap;

// One request's reply (the whole message) or its error. Its state belongs to its PendingMap and
// is only touched under the map's lock.
class ReplySlot {
 public:
  enum class Wait : std::uint8_t { Ready, TimedOut };

 private:
  friend class PendingMap;
  std::condition_variable cv_;
  bool done_ = false;
  bool sleeping_ = false;
  vantu::Result<Bytes> value_ = vantu::fail(std::string(kConnectionClosed));
};

// Request id -> reply slot, for one socket, and who reads the socket. Whoever waits for a reply
// and finds nobody reading becomes the reader: it reads frames and fills the slots they answer
// until its own is filled or its deadline passes, then wakes one sleeping waiter to take over.
// One mutex covers the map, every slot, the reader role and the sleepers, so that no transition
// is seen half made. Once the socket has failed the map is closed: every waiter got the closing
// error ("connection closed" unless the server rejected a request it could not read) and new
// registrations fail at once.
class PendingMap {
 public:
  // `fd` is read by the waiters; its owner (the link) outlives every waiter. `peer` is the
  // address connected to, and `development_key` whether the requests are signed with the
  // development key, for the texts of the closing errors.
  explicit PendingMap(int fd, std::string peer = {}, bool development_key = false)
      : fd_(fd), peer_(std::move(peer)), development_key_(development_key) {}
  // Null when the map is closed.
  std::shared_ptr<ReplySlot> add(std::uint64_t id);
  void remove(std::uint64_t id);
  // Waits until the slot of `id` is filled or `deadline` passes, reading the socket when nobody
  // else does. On a timeout the id is withdrawn (a reply that lands later is dropped); a reply
  // that landed meanwhile still counts.
  ReplySlot::Wait wait(std::uint64_t id, ReplySlot& slot, std::chrono::steady_clock::time_point deadline);
  // The filled slot's reply or error.
  vantu::Result<Bytes> take(ReplySlot& slot);
  // Hands `frame` to the slot of `id`; without one the frame is dropped.
  void deliver(std::uint64_t id, Bytes frame);
  void close_all(std::string_view reason = kConnectionClosed);
  bool closed() const;
  // The error the waiters got when the map closed.
  std::string close_reason() const;
  // Closes the map when the link is idle and its peer has closed the socket, so that a request
  // is not written into a socket that can no longer answer. True when the map is closed.
  bool peer_gone();

 private:
  enum class Read : std::uint8_t { Frame, Idle, Closed };
  // Reads one frame once the socket is readable, waiting no later than `deadline`. Called by the
  // reader only, without the lock.
  Read read_one(std::chrono::steady_clock::time_point deadline, Bytes& frame, std::string& reason);
  // Reads what the socket holds into the reader's buffer, at least one byte; false on end or error.
  bool fill_rx();
  void fill_locked(ReplySlot& slot, vantu::Result<Bytes> r);
  void close_locked(std::string_view reason);
  // With nobody reading, wakes one sleeping waiter to read.
  void hand_off_locked();

  const int fd_;
  const std::string peer_;
  const bool development_key_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool reading_ = false;
  std::string reason_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> map_;
  // Waiters blocked on their slot's condition variable, oldest first.
  std::vector<ReplySlot*> sleepers_;
  // Bytes read past the frames taken so far, [rx_begin_, rx_end_) of rx_: one read takes a
  // reply's length and message together, and whatever follows of the next replies. Touched only
  // by the reader, whose role is taken and given back under `mu_`.
  static constexpr std::size_t kRxBuffer = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> rx_;
  std::size_t rx_begin_ = 0;
  std::size_t rx_end_ = 0;
};

// One open socket, shared by the slot and every request in flight on it.
class TcpLink {
 public:
  explicit TcpLink(int fd, std::string peer = {}, bool development_key = false)
      : fd_(fd), pending_(std::make_shared<PendingMap>(fd, std::move(peer), development_key)) {}
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  PendingMap& pending() const { return *pending_; }
  // True once the socket failed: the next request opens a new socket instead of writing into this one.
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

  // Waits for the reply of `id` until `deadline`; on a failure, empties the slot when it still
  // holds `link`.
  vantu::Result<Bytes> await_reply(const std::shared_ptr<TcpLink>& link, std::uint64_t id,
                                   const std::shared_ptr<ReplySlot>& slot,
                                   std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Shared {
    std::string addr;
    std::optional<std::string> bind;
    std::shared_ptr<const vantu_proto::AuthKey> key;
    bool development_key = false;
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
