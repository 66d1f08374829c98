// `vantu doc`: the embedded documentation site over plain HTTP on a loopback port. One read per
// connection, one response, then the connection is closed.
//
// This folder, docs/: the `vantu doc` command and its documentation server. It includes common/,
// assets/ and, of main_linux/, the command records and the runtime only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error.hpp"

namespace vantu_assets {
class Archive;
}

namespace vantu::main_linux::docs {

// Bounds of one connection: the wait for the request's first bytes, and the moment given to the
// peer's unread bytes after the response (closing on them would reset the connection).
struct ConnectionLimits {
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds drain{500};
};

// What one request is answered with; the body views the archive or a built-in constant.
struct Response {
  std::string_view status;
  std::string_view content_type;
  std::span<const std::uint8_t> body;
};

// The decoded path of a request's first bytes: the second word of the request line ("/" when
// there is none), up to its '?', percent-decoded; invalid UTF-8 becomes U+FFFD.
std::string request_path(std::string_view bytes);

// The archive paths a decoded path may name, in the order they are tried.
std::vector<std::string> candidates(std::string_view path);

// The answer for a decoded path: the first candidate present, the site's 404.html, or the
// built-in page when the archive is empty.
Response resolve(const vantu_assets::Archive& archive, std::string_view path);

// The page served for every path when the program carries no documentation site.
std::string_view builtin_page();

// Writes the three-header response and its body.
boost::asio::awaitable<vantu::Status> write_response(boost::asio::ip::tcp::socket& stream, std::string_view status,
                                                     std::string_view content_type,
                                                     std::span<const std::uint8_t> body);

// Serves one connection from its first read to its close. A peer that closes or stays silent
// until the read bound is closed without a response and without an error.
boost::asio::awaitable<vantu::Status> handle_connection(boost::asio::ip::tcp::socket stream,
                                                        const vantu_assets::Archive& archive,
                                                        ConnectionLimits limits = {});

// The body of `vantu doc` (`serve` runs it on the process runtime's workers): logs the empty-archive
// warning, binds 127.0.0.1 on a port the kernel picks, logs the URL and accepts until accepting
// fails. Connection tasks run on `workers`.
boost::asio::awaitable<vantu::Status> serve_on(boost::asio::io_context& workers);

}  // namespace vantu::main_linux::docs
