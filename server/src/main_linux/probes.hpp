// Host probes of start-up: the kernel release, the memory the pool needs, and the identity this
// server publishes to clients. Each check is a pure function over text so tests can feed it files;
// the thin wrappers read the real procfs entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/config/config.hpp"

namespace vantu::main_linux {

inline constexpr const char* kOsReleasePath = "/proc/sys/kernel/osrelease";
inline constexpr const char* kMeminfoPath = "/proc/meminfo";
inline constexpr const char* kHostnamePath = "/proc/sys/kernel/hostname";

// The whole file as text, or the OS error.
Result<std::string> read_text_file(const std::string& path);

struct KernelVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const KernelVersion&) const = default;
};

// Parses and checks an osrelease text: refuses unrecognised releases and anything older than 6.8.
Result<KernelVersion> check_kernel_release(std::string_view osrelease);
// Reads `path` and checks it; an unreadable file is fatal.
Result<KernelVersion> check_kernel_version(const std::string& path = kOsReleasePath);

// The value of the first line of /proc/meminfo text that begins with `key`; 0 when absent or unreadable.
std::uint64_t meminfo_value(std::string_view meminfo, std::string_view key);

// Whether the host can back a pool of `max_size` bytes (used in whole GiB). `meminfo` absent means
// the file could not be read.
Status check_memory_text(const std::optional<std::string>& meminfo, std::uint64_t max_size);
Status check_memory(std::uint64_t max_size, const std::string& path = kMeminfoPath);

// What clients are told about this server (answered to NodeInfo).
struct NodeIdentity {
  std::string node_id;
  std::vector<std::string> endpoints;
  bool operator==(const NodeIdentity&) const = default;
};

// The IP addresses (text form, no brackets) of one rail's network interfaces, in the rail's order.
struct RailAddresses {
  std::vector<std::string> ips;
};

// Builds the identity from `network`, the rails' interface addresses and the host name text
// (absent: unreadable). Endpoints are sorted by byte value with duplicates dropped.
NodeIdentity build_node_identity(const config::NetworkConfig& network, std::span<const RailAddresses> rails,
                                 const std::optional<std::string>& hostname);
// The same, reading /proc/sys/kernel/hostname.
NodeIdentity read_hostname(const config::NetworkConfig& network, std::span<const RailAddresses> rails);

// "ip:port", with an IPv6 address in brackets; `ip` without brackets.
std::string endpoint_text(std::string_view ip, std::uint16_t port);

}  // namespace vantu::main_linux
