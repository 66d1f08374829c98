/*
 * Turns numeric address text into a small value object and back, and into the socket structures
 * the system calls take. Parsing splits host from port, lets inet_pton judge the host, and passes
 * the bytes to the factory for that family, which settles the flag that later calls branch on. An
 * IPv4 address fills the first four of the sixteen bytes and leaves the rest zero, so equal
 * addresses compare equal. Changing a port or scope yields a copy.
 */
#include "common/src/yaml_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fmt/format.h>

namespace vantu::yaml {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress a;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
  SocketAddress a;
  a.v6_ = true;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::with_port(std::uint16_t port) const {
  SocketAddress a = *this;
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::with_scope_id(std::uint32_t scope) const {
  SocketAddress a = *this;
  // For IPv4 the scope is dropped without an error, so scope_id_ stays 0.
  if (a.v6_) a.scope_id_ = scope;
  return a;
}

namespace {
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v never passes 65535 * 10 + 9 = 655359 and cannot wrap. Leading
    // zeros are accepted: 009 gives 9.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}
}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // A colon must follow the bracket at once: [::1] stops here, while [::1]: gets past and fails
    // on its empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::array<std::uint8_t, 16> ip{};
    if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return v6(ip, *port);
  }
  // In ::1:9900 the last colon leaves ::1 as the host, which AF_INET refuses, so IPv6 needs its
  // brackets.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::array<std::uint8_t, 4> ip{};
  // inet_pton takes exactly four decimal octets and refuses leading zeros, as wanted here.
  if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return v4(ip, *port);
}

bool SocketAddress::is_loopback() const {
  if (!v6_) return ip_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip_ == one;
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6_ ? AF_INET6 : AF_INET, ip_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (v6_ && scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip_string(), scope_id_, port_);
  if (v6_) return fmt::format("[{}]:{}", ip_string(), port_);
  return fmt::format("{}:{}", ip_string(), port_);
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Zeroes what is not set below, such as the IPv6 flow information.
  std::memset(&out, 0, sizeof out);
  if (v6_) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port_);
    std::memcpy(&s->sin6_addr, ip_.data(), 16);
    s->sin6_scope_id = scope_id_;
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(port_);
  std::memcpy(&s->sin_addr, ip_.data(), 4);
  return sizeof(sockaddr_in);
}

}  // namespace vantu::yaml
