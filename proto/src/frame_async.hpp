// Boost.Asio (C++20 coroutine) forms of read_frame and write_frame, for any Asio stream socket.
// Kept apart from tcp.hpp so that only the code that runs on the reactor pulls in Asio.
// The awaitables are lazy and keep references: the socket and the message must outlive the
// co_await (awaiting in the same expression that names a temporary is fine).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <expected>
#include <variant>

#include "proto/src/tcp.hpp"

namespace vantu_proto::tcp {

// Any Asio stream socket (tcp::socket, local::stream_protocol::socket, ...).
template <class S>
concept AsyncStream = requires(S& s) { s.get_executor(); s.native_handle(); };

namespace detail {
inline IoError from_error_code(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return IoError::unexpected_eof();
  if (ec.category() == boost::system::system_category() || ec.category() == boost::asio::error::get_system_category())
    return IoError::os(ec.value());
  IoError e;
  e.kind = IoError::Kind::Os;
  e.os_errno = ec.value();
  e.message = ec.message();
  return e;
}

template <AsyncStream Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_cursor(Stream& s, GatherCursor& cur) {
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::array<iovec, GatherCursor::MAX_PIECES> iov{};
  while (!cur.done()) {
    const int n = cur.fill(iov);
    std::array<boost::asio::const_buffer, GatherCursor::MAX_PIECES> bufs{};
    for (int i = 0; i < n; ++i) bufs[i] = boost::asio::const_buffer(iov[i].iov_base, iov[i].iov_len);
    // Asio sends with MSG_NOSIGNAL on Linux, so a vanished peer is an error, not SIGPIPE.
    auto [ec, k] = co_await s.async_write_some(std::span(bufs.data(), static_cast<std::size_t>(n)), token);
    if (ec) co_return std::unexpected(from_error_code(ec));
    if (k == 0) co_return std::unexpected(IoError::write_zero());
    cur.credit(k);
  }
  co_return std::expected<void, IoError>{};
}
}  // namespace detail

// Reads one frame; same rules as the blocking form.
template <AsyncStream Stream>
boost::asio::awaitable<std::expected<Bytes, IoError>> read_frame(Stream& s) {
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::array<std::uint8_t, 4> prefix{};
  {
    auto [ec, n] = co_await boost::asio::async_read(s, boost::asio::buffer(prefix), token);
    (void)n;
    if (ec) co_return std::unexpected(detail::from_error_code(ec));
  }
  auto len = check_frame_length(prefix);
  if (!len) co_return std::unexpected(std::move(len.error()));
  Bytes message;
  while (message.size() < *len) {
    const std::size_t have = message.size();
    message.resize(next_frame_size(have, *len));
    auto [ec, n] = co_await boost::asio::async_read(
        s, boost::asio::buffer(message.data() + have, message.size() - have), token);
    (void)n;
    if (ec) co_return std::unexpected(detail::from_error_code(ec));
  }
  co_return message;
}

template <AsyncStream Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_frame(Stream& s, ByteView message) {
  auto prefix = frame_prefix(message.size());
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));
  GatherCursor cur;
  cur.add(*prefix);
  cur.add(message);
  co_return co_await detail::write_cursor(s, cur);
}

template <AsyncStream Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_frame(Stream& s, const Bytes& message) {
  co_return co_await write_frame(s, ByteView(message));
}

template <AsyncStream Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_frame(Stream& s, const PayloadMessage& message) {
  auto prefix = frame_prefix(message.wire_size());
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));
  GatherCursor cur;
  cur.add(*prefix);
  cur.add(message.message);
  cur.add(message.payload.bytes());
  cur.add(message.trailer);
  co_return co_await detail::write_cursor(s, cur);
}

template <AsyncStream Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_frame(Stream& s, const WireMessage& message) {
  if (const auto* plain = std::get_if<Bytes>(&message)) co_return co_await write_frame(s, ByteView(*plain));
  co_return co_await write_frame(s, std::get<PayloadMessage>(message));
}

}  // namespace vantu_proto::tcp
