/*
 * Answers three start-up questions from procfs text and configuration: whether the kernel is new
 * enough, whether memory suffices for the pool, and under which name and endpoints the server is
 * known. The wrappers read a file and hand its text to a function that does the deciding. An
 * unreadable file is treated differently by each: the kernel check fails, the memory check counts
 * nothing as available, and the identity falls back to the configured address. Numbers pass
 * through parse_unsigned, which refuses partial or overflowing input instead of returning a
 * prefix.
 */
#include "server/src/main_linux/probes.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "common/src/yaml.hpp"

namespace vantu::main_linux {

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

// Text made only of white space gives an empty view. Once a first kept character exists, the
// search from the end must succeed too, so `e` needs no check.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Unsigned decimal with an optional leading '+'; nothing else allowed, overflow refused.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // Only one sign is removed; std::from_chars takes neither '+' nor, for unsigned types, '-', so
  // "++5" and "-5" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The pointer test catches trailing characters, as in "12x", and `ec` catches overflow, as in
  // 99999999999 for 32 bits.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Streams need not set errno, so a zero is reported as ENOENT rather than as an error without a
  // cause.
  if (!in) return fail(Error::os(errno == 0 ? ENOENT : errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error::os(errno == 0 ? EIO : errno));
  return text;
}

Result<KernelVersion> check_kernel_release(std::string_view osrelease) {
  const std::string_view release = trim(osrelease);
  std::string_view head = release;
  // Drops the distribution's suffix: "6.8.0-45-generic" becomes "6.8.0". A release that begins
  // with a cut character leaves an empty head, which is refused below.
  if (auto cut = head.find_first_of(" +-_"); cut != std::string_view::npos) head = head.substr(0, cut);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = head.find('.', start);
    parts.push_back(head.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Stops after two parts, so a patch level is never parsed. "6." still yields two parts, the
    // second empty, and fails in parse_unsigned.
    if (dot == std::string_view::npos || parts.size() == 2) break;
    start = dot + 1;
  }
  auto unrecognised = [&] {
    return fail(fmt::format("unrecognized kernel version string: {}", yaml::debug_quote(release)));
  };
  if (parts.size() < 2) return unrecognised();
  const auto major = parse_unsigned<std::uint32_t>(parts[0]);
  const auto minor = parse_unsigned<std::uint32_t>(parts[1]);
  if (!major || !minor) return unrecognised();
  // The minor number counts only for major 6: 6.7 is refused, 7.0 passes.
  if (*major < 6 || (*major == 6 && *minor < 8))
    return fail(fmt::format(
        "vantu requires Linux kernel {}.{}+, found {} ({}.{}). io_uring and RDMA features used by vantu are "
        "unstable on earlier kernels.",
        6, 8, release, *major, *minor));
  return KernelVersion{*major, *minor};
}

Result<KernelVersion> check_kernel_version(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return fail(std::move(text.error()).context("failed to read /proc/sys/kernel/osrelease; vantu targets Linux"));
  return check_kernel_release(*text);
}

namespace {

// The first line that begins with `key`.
std::optional<std::string_view> meminfo_line(std::string_view meminfo, std::string_view key) {
  // A start of size() + 1 marks the end. With `<=`, text that ends in a newline gets one last,
  // empty line, which no non-empty key matches.
  for (std::size_t start = 0; start <= meminfo.size();) {
    auto nl = meminfo.find('\n', start);
    std::string_view line = meminfo.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? meminfo.size() + 1 : nl + 1;
    if (line.starts_with(key)) return line;
  }
  return std::nullopt;
}

}  // namespace

// The first word is skipped whatever it is, since `key` may be only a prefix of it, and the unit
// after the number is ignored. Callers that must tell a missing line from a zero value use
// meminfo_line.
std::uint64_t meminfo_value(std::string_view meminfo, std::string_view key) {
  auto found = meminfo_line(meminfo, key);
  if (!found) return 0;
  std::string_view line = *found;
  // The second white-space separated piece is the number ("MemFree:  123 kB").
  std::size_t i = 0;
  auto skip_space = [&] { while (i < line.size() && kSpace.find(line[i]) != std::string_view::npos) ++i; };
  auto skip_word = [&] { while (i < line.size() && kSpace.find(line[i]) == std::string_view::npos) ++i; };
  skip_space();
  skip_word();
  skip_space();
  const std::size_t b = i;
  skip_word();
  if (b == i) return 0;
  return parse_unsigned<std::uint64_t>(line.substr(b, i - b)).value_or(0);
}

Status check_memory_text(const std::optional<std::string>& meminfo, std::uint64_t max_size) {
  // The division comes first and rounds down to whole GiB: 1.5 GiB requires 1024 MB, and anything
  // under 1 GiB requires 0.
  const std::uint64_t required_mb = (max_size / config::GiB) * 1024;
  if (meminfo) {
    const std::uint64_t free_pages = meminfo_value(*meminfo, "HugePages_Free");
    const std::uint64_t page_kb = meminfo_value(*meminfo, "Hugepagesize");
    // Once free huge pages are reported they decide alone, for or against. 511 pages of 2048 kB
    // are 1022 MB and fail a 1024 MB pool even if ordinary memory is plentiful.
    if (free_pages > 0 && page_kb > 0) {
      // Saturate: a corrupt figure must not wrap into a small number and refuse a healthy host.
      const unsigned __int128 kb = static_cast<unsigned __int128>(free_pages) * page_kb;
      const unsigned __int128 mb128 = kb / 1024;
      const std::uint64_t free_mb = mb128 > std::numeric_limits<std::uint64_t>::max()
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(mb128);
      if (free_mb < required_mb)
        return fail(fmt::format("Insufficient hugepages: requires {}MB, free: {}MB ({} free hugepages × {}KB)",
                                required_mb, free_mb, free_pages, page_kb));
      return {};
    }
  }
  std::uint64_t available_kb = 0;
  if (meminfo) {
    // Tests for the line, not its value, so a reported MemAvailable of 0 stays 0 and does not
    // switch to the estimate.
    if (meminfo_line(*meminfo, "MemAvailable")) {
      available_kb = meminfo_value(*meminfo, "MemAvailable");
    } else {
      const std::uint64_t plus = meminfo_value(*meminfo, "MemFree") + meminfo_value(*meminfo, "Buffers") +
                                 meminfo_value(*meminfo, "Cached") + meminfo_value(*meminfo, "SReclaimable");
      // Shared memory is counted in Cached but cannot simply be dropped, so it is taken off again;
      // the floor of 0 prevents unsigned wrap-around.
      const std::uint64_t shmem = meminfo_value(*meminfo, "Shmem");
      available_kb = plus > shmem ? plus - shmem : 0;
    }
  }
  const std::uint64_t available_mb = available_kb / 1024;  // kB -> bytes -> MiB
  // The fraction is cut off: 1280 MB gives exactly 1024 and passes for 1 GiB, while 1279 MB gives
  // 1023 and is refused.
  const auto threshold = static_cast<std::uint64_t>(static_cast<double>(available_mb) * 0.8);
  // The page count suggested in the message assumes 2 MB pages: 1024 MB gives 512.
  if (threshold < required_mb)
    return fail(fmt::format(
        "Insufficient memory: requires {}MB, available: {}MB (80% threshold: {}MB). Consider configuring "
        "hugepages: sysctl -w vm.nr_hugepages={}",
        required_mb, available_mb, threshold, required_mb / 2));
  return {};
}

Status check_memory(std::uint64_t max_size, const std::string& path) {
  auto text = read_text_file(path);
  return check_memory_text(text ? std::optional<std::string>(std::move(*text)) : std::nullopt, max_size);
}

std::string endpoint_text(std::string_view ip, std::uint16_t port) {
  // A colon occurs only in IPv6 text; without brackets the port would blend into the address.
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

NodeIdentity build_node_identity(const config::NetworkConfig& network, std::span<const RailAddresses> rails,
                                 const std::optional<std::string>& hostname) {
  NodeIdentity id;
  // A configured name wins even when it is empty; only an absent one leads to the host name and
  // then to the address with its port.
  if (network.node_id) {
    id.node_id = *network.node_id;
  } else if (hostname && !trim(*hostname).empty()) {
    id.node_id = std::string(trim(*hostname));
  } else {
    id.node_id = network.address.to_string();
  }
  const std::uint16_t port = network.address.port();
  // Each interface address is paired with the port of the configured address, as rails carry none
  // of their own.
  for (const auto& rail : rails)
    for (const auto& ip : rail.ips) id.endpoints.push_back(endpoint_text(ip, port));
  const auto& b = network.address.ip_bytes();
  const std::size_t n = network.address.is_v6() ? 16 : 4;
  const bool unspecified = std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), [](auto x) { return x == 0; });
  if (!unspecified) id.endpoints.push_back(network.address.to_string());
  // std::unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(id.endpoints.begin(), id.endpoints.end());
  id.endpoints.erase(std::unique(id.endpoints.begin(), id.endpoints.end()), id.endpoints.end());
  return id;
}

NodeIdentity read_hostname(const config::NetworkConfig& network, std::span<const RailAddresses> rails) {
  auto text = read_text_file(kHostnamePath);
  return build_node_identity(network, rails, text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

}  // namespace vantu::main_linux
