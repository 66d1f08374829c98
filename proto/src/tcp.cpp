/*
 * Writers check the message size, build the 4-byte length and line it up with the message pieces
 * in a GatherCursor, which a gathered-write loop drains until nothing remains. The reader takes
 * the length first, refuses bad values, then fills a buffer that grows in steps. Failures travel
 * back as IoError values; only misuse of the cursor aborts.
 */
#include "proto/src/tcp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/src/error.hpp"

namespace vantu_proto::tcp {

// InvalidData marks a bad length that was received, while InvalidInput marks a message of our own
// that is too large to send. Only `os` sets `os_errno`.
IoError IoError::frame_zero() { return {Kind::InvalidData, 0, "tcp frame length is zero"}; }
IoError IoError::frame_too_large(std::uint64_t len) {
  return {Kind::InvalidData, 0, fmt::format("tcp frame {} exceeds cap {}", len, TCP_FRAME_CAP)};
}
IoError IoError::message_too_large(std::uint64_t len) {
  return {Kind::InvalidInput, 0, fmt::format("tcp message {} exceeds cap {}", len, TCP_FRAME_CAP)};
}
IoError IoError::unexpected_eof() { return {Kind::UnexpectedEof, 0, "failed to fill whole buffer"}; }
IoError IoError::write_zero() { return {Kind::WriteZero, 0, "failed to write whole buffer"}; }
IoError IoError::os(int errnum) { return {Kind::Os, errnum, vantu::os_error_text(errnum)}; }

// The count returned includes finished pieces, so index i in `iov` stays piece i. The const_cast
// is needed because iovec has a mutable pointer; a gathered write only reads through it.
int GatherCursor::fill(std::array<iovec, MAX_PIECES>& iov) const noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    iov[i].iov_base = const_cast<std::uint8_t*>(pieces_[i].data() + sent_[i]);
    iov[i].iov_len = pieces_[i].size() - sent_[i];
  }
  return static_cast<int>(count_);
}

// Spreads k over the pieces in order, each taking at most what it has left. With pieces of 4, 30,
// 100 and 40 bytes, a credit of 29 gives 4 to the first and 25 to the second; a further 5 finishes
// the second.
void GatherCursor::credit(std::size_t k) noexcept {
  for (std::size_t i = 0; i < count_ && k > 0; ++i) {
    const std::size_t take = std::min(k, pieces_[i].size() - sent_[i]);
    sent_[i] += take;
    k -= take;
  }
  // A call never accepts more than it was offered.
  if (k != 0) std::abort();
}

bool GatherCursor::done() const noexcept { return remaining() == 0; }

std::size_t GatherCursor::remaining() const noexcept {
  std::size_t r = 0;
  for (std::size_t i = 0; i < count_; ++i) r += pieces_[i].size() - sent_[i];
  return r;
}

std::expected<std::array<std::uint8_t, 4>, IoError> frame_prefix(std::size_t len) noexcept {
  if (len > TCP_FRAME_CAP) return std::unexpected(IoError::message_too_large(len));
  std::array<std::uint8_t, 4> p{};
  // The cap check above keeps this cast from truncating.
  const auto l = static_cast<std::uint32_t>(len);
  std::memcpy(p.data(), &l, 4);
  return p;
}

std::expected<std::uint32_t, IoError> check_frame_length(const std::array<std::uint8_t, 4>& prefix) noexcept {
  std::uint32_t len;
  std::memcpy(&len, prefix.data(), 4);
  if (len == 0) return std::unexpected(IoError::frame_zero());
  if (len > TCP_FRAME_CAP) return std::unexpected(IoError::frame_too_large(len));
  return len;
}

namespace {

// End of stream is an error even before the first byte, so a peer that closes between two frames
// also yields UnexpectedEof.
std::expected<void, IoError> read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (k == 0) return std::unexpected(IoError::unexpected_eof());
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

// sendmsg with MSG_NOSIGNAL so a vanished peer is EPIPE rather than a fatal SIGPIPE; a plain fd
// that is not a socket falls back to writev.
std::expected<void, IoError> write_cursor(int fd, GatherCursor& cur) {
  // Captured by reference so the answer lasts for the whole frame. A call failing with ENOTSOCK
  // has sent nothing, so the same `iov` can go straight to writev, and later rounds skip sendmsg.
  bool is_socket = true;
  return write_all(cur, [fd, &is_socket](iovec* iov, int n) -> long {
    if (is_socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(n);
      const ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (k >= 0 || errno != ENOTSOCK) return k;
      is_socket = false;
    }
    return ::writev(fd, iov, n);
  });
}

}  // namespace

std::expected<Bytes, IoError> read_frame(int fd) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = read_exact(fd, prefix.data(), 4); !r) return std::unexpected(std::move(r.error()));
  auto len = check_frame_length(prefix);
  if (!len) return std::unexpected(std::move(len.error()));
  Bytes message;
  // For a frame of 3 MiB + 5 bytes the buffer becomes 1 MiB, then 2 MiB, then full size, because
  // the remaining 1 MiB + 5 is within the slack. Each round is filled completely before the next
  // resize.
  while (message.size() < *len) {
    const std::size_t have = message.size();
    message.resize(next_frame_size(have, *len));
    if (auto r = read_exact(fd, message.data() + have, message.size() - have); !r)
      return std::unexpected(std::move(r.error()));
  }
  return message;
}

std::expected<void, IoError> write_frame(int fd, ByteView message) {
  auto prefix = frame_prefix(message.size());
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // The cursor keeps views, so `prefix` and `message` have to live until the write returns.
  GatherCursor cur;
  cur.add(*prefix);
  cur.add(message);
  return write_cursor(fd, cur);
}

// The four pieces use up MAX_PIECES, so another add would abort. `wire_size()` must equal the sum
// of message, payload and trailer, or the reader would lose the frame boundary.
std::expected<void, IoError> write_frame(int fd, const PayloadMessage& message) {
  auto prefix = frame_prefix(message.wire_size());
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  GatherCursor cur;
  cur.add(*prefix);
  cur.add(message.message);
  cur.add(message.payload.bytes());
  cur.add(message.trailer);
  return write_cursor(fd, cur);
}

std::expected<void, IoError> write_frame(int fd, const WireMessage& message) {
  if (const auto* plain = std::get_if<Bytes>(&message)) return write_frame(fd, ByteView(*plain));
  return write_frame(fd, std::get<PayloadMessage>(message));
}

std::expected<void, IoError> write_tcp_frame(int fd, const PayloadMessage& message) {
  return write_frame(fd, message);
}

std::string http_answer_hint(std::string_view host, std::string_view port) {
  // A host containing a colon is taken for an IPv6 literal and bracketed, to keep its colons apart
  // from the port's.
  const std::string shown = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  std::string data_port;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be a number from 2 to 65535, so that n - 1 is a usable port: "9001" names
  // 9000, while "1" or "9001x" names no data port.
  if (ec == std::errc() && end == port.data() + port.size() && n > 1 && n <= 65535)
    data_port = fmt::format(" ({}:{})", shown, n - 1);
  const std::string addr = port.empty() ? shown : fmt::format("{}:{}", shown, port);
  return fmt::format(
      "{} answered in HTTP: it looks like an HTTP port, such as a vantu server's admin port; the data port is the "
      "admin port minus one{}",
      addr, data_port);
}

}  // namespace vantu_proto::tcp
