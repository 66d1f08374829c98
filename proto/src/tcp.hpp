// TCP frames: a 32-bit little-endian length (never 0, at most TCP_FRAME_CAP) and one message.
// Blocking forms over a plain fd here; the Boost.Asio forms are in frame_async.hpp.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "proto/src/messages.hpp"

namespace vantu_proto::tcp {

// An I/O error with its kind; the message is the text callers log.
struct IoError {
  enum class Kind : std::uint8_t { InvalidData, InvalidInput, UnexpectedEof, WriteZero, Os };
  Kind kind = Kind::Os;
  int os_errno = 0;  // for Kind::Os
  std::string message;

  static IoError frame_zero();                    // "tcp frame length is zero"
  static IoError frame_too_large(std::uint64_t len);   // "tcp frame {} exceeds cap {}"
  static IoError message_too_large(std::uint64_t len); // "tcp message {} exceeds cap {}"
  static IoError unexpected_eof();
  static IoError write_zero();
  static IoError os(int errnum);
};

// The pieces of one frame, with the crediting of partial gathered writes: a call that accepts k
// bytes finishes pieces in order and may end inside any of them.
class GatherCursor {
 public:
  static constexpr std::size_t MAX_PIECES = 4;
  void add(ByteView piece) noexcept {
    if (count_ == MAX_PIECES) std::abort();
    pieces_[count_++] = piece;
  }
  // Remaining bytes of every piece, in order; complete pieces are offered with length 0.
  int fill(std::array<iovec, MAX_PIECES>& iov) const noexcept;
  void credit(std::size_t k) noexcept;
  bool done() const noexcept;
  std::size_t sent(std::size_t piece) const noexcept { return sent_[piece]; }
  std::size_t remaining() const noexcept;

 private:
  std::array<ByteView, MAX_PIECES> pieces_{};
  std::array<std::size_t, MAX_PIECES> sent_{};
  std::size_t count_ = 0;
};

// The 4 length bytes of a frame carrying `len` message bytes, or the oversize error (checked before
// anything is written).
std::expected<std::array<std::uint8_t, 4>, IoError> frame_prefix(std::size_t len) noexcept;

// Validates a received length field: zero and above-cap lengths are refused.
std::expected<std::uint32_t, IoError> check_frame_length(const std::array<std::uint8_t, 4>& prefix) noexcept;

// The line that follows a closed connection or a frame error when the peer at `host`:`port`
// answered in HTTP: a data client pointed at an HTTP port, most likely a server's admin port,
// which is the data port plus one. The data port is named when `port` reads as one; an empty
// `port` shows the host alone.
std::string http_answer_hint(std::string_view host, std::string_view port);

// How far a frame's buffer grows ahead of the bytes received: a peer that announces a large frame
// and sends little of it holds no more than one step of real memory for it.
inline constexpr std::size_t FRAME_GROW_STEP = 1 << 20;

// The buffer size to make room for next while `have` of a `len`-byte frame have arrived. A frame
// a little over one step (a 1 MiB value with its header) is taken in one go.
constexpr std::size_t next_frame_size(std::size_t have, std::size_t len) noexcept {
  return len - have > FRAME_GROW_STEP + (64 << 10) ? have + FRAME_GROW_STEP : len;
}

// Reads one frame; returns the message (frame without its length). Interrupted calls are retried.
// The buffer grows by FRAME_GROW_STEP as bytes arrive, never ahead of them by more.
std::expected<Bytes, IoError> read_frame(int fd);

// Writes one frame. The cap is checked before any byte is written; partial writes are resumed;
// a broken pipe is an error, never a signal.
std::expected<void, IoError> write_frame(int fd, ByteView message);
std::expected<void, IoError> write_frame(int fd, const PayloadMessage& message);
std::expected<void, IoError> write_frame(int fd, const WireMessage& message);
inline std::expected<void, IoError> write_frame(int fd, const Bytes& message) { return write_frame(fd, ByteView(message)); }
// The client's writer of a payload message.
std::expected<void, IoError> write_tcp_frame(int fd, const PayloadMessage& message);

// Runs a gathered write to completion with `writev_fn(iov, n) -> ssize_t` (-1 with errno on error).
template <class WritevFn>
std::expected<void, IoError> write_all(GatherCursor& cur, WritevFn&& writev_fn) {
  std::array<iovec, GatherCursor::MAX_PIECES> iov{};
  while (!cur.done()) {
    const int n = cur.fill(iov);
    const long k = writev_fn(iov.data(), n);
    if (k < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      return std::unexpected(IoError::os(e));
    }
    if (k == 0) return std::unexpected(IoError::write_zero());
    cur.credit(static_cast<std::size_t>(k));
  }
  return {};
}

}  // namespace vantu_proto::tcp
