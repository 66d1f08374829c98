// Numeric socket addresses as configuration files write them: "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace vantu::yaml {

class SocketAddress {
 public:
  SocketAddress() = default;
  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port);

  // Numeric forms only; host names, missing ports, scope ids and stray text are refused.
  static std::optional<SocketAddress> parse(std::string_view text);

  bool is_v6() const { return v6_; }
  std::uint16_t port() const { return port_; }
  // 4 bytes used for IPv4, 16 for IPv6.
  const std::array<std::uint8_t, 16>& ip_bytes() const { return ip_; }
  SocketAddress with_port(std::uint16_t port) const;
  // An IPv6 address's scope (the interface of a link-local address); 0 for none and for IPv4.
  std::uint32_t scope_id() const { return scope_id_; }
  SocketAddress with_scope_id(std::uint32_t scope) const;

  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;

  // "a.b.c.d:p" or "[v6]:p" (RFC 5952 text for the IPv6 part), "[v6%scope]:p" with a scope id.
  std::string to_string() const;
  // The IP alone, without brackets.
  std::string ip_string() const;
  // Fills a sockaddr_in / sockaddr_in6; returns its length.
  unsigned to_sockaddr(sockaddr_storage& out) const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> ip_{};
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace vantu::yaml
