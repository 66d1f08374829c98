// The part of the WHATWG URL parser the router needs: absolute URLs (no base), special schemes
// with hosts (domains with IDNA, IPv4 in every number form, IPv6), opaque hosts and paths of
// other schemes, path dot-segment resolution and percent-encoding. Failures carry a short
// lower-case reason ("relative URL without a base", "invalid port number", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantu_router::url {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized: lower-case ASCII domain, dotted IPv4, [IPv6]
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;                   // serialized path (an opaque path as written)
  std::optional<std::string> query;    // without '?'
  std::optional<std::string> fragment;  // without '#'
};

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

std::expected<Url, std::string> parse(std::string_view input);

// A link-local IPv6 server is named with its interface, "http://[fe80::1%2]:8000". The URL
// grammar has no zone, and the zone serves the connection alone: this takes it out of the
// bracketed host. The URL without it, and the zone (empty when there is none).
struct Zoned {
  std::string url;
  std::string zone;
};
Zoned split_zone(std::string_view input);

}  // namespace vantu_router::url
