/*
 * Reads the Linux sysfs and procfs trees to find GPUs and RDMA devices, rates how close they sit
 * on the PCI bus, and matches RDMA devices to server addresses by subnet. Distances come from
 * canonical device directories: symlinks are resolved first, then two paths are compared component
 * by component from their PCI root downwards. Nothing is cached, so each call reads the tree
 * again. The root directories are parameters in most functions, which lets them run against
 * another tree. Failures come back as nullopt, an empty list or Unknown, depending on the
 * function.
 */
#include "client/src/topology.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/src/gpu/mod.hpp"

namespace vantu_client::topology {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  // A blank string has to leave here, since npos as a start would make substr throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Nothing when the file cannot be opened; an empty file gives an empty string instead, so callers
// must handle both.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Resolves every symlink and needs the path to exist. sysfs device entries are links, and only the
// real path spells out the bridges above a device, which pci_chain depends on.
std::optional<std::string> canonical_dir(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// Entry names of `dir`: empty when it does not exist, none when it cannot be listed.
std::optional<std::vector<std::string>> list_dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::nullopt;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(vantu_client::gpu::detail::lossy_utf8(it->path().filename().string()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // this test is what separates a broken listing from a complete one.
  if (ec) return std::nullopt;
  return out;
}

// Fixed-width hex: "43" passes for two digits, while "043", "4" and "4g" do not. `out` may already
// be written when the result is false.
bool hex_field(std::string_view s, std::size_t digits, std::uint32_t& out) {
  if (s.size() != digits) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc{} && p == s.data() + s.size() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Collects interface names from two places, the device's own net directory and the per-port GID
// table, because either may be missing. Errors just end that part of the scan, so the list may be
// partial or empty.
std::vector<std::string> rdma_device_netdevs(const std::string& device, const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path dev = fs::path(root) / device;
  for (fs::directory_iterator it(dev / "device" / "net", ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  ec.clear();
  for (fs::directory_iterator port(dev / "ports", ec), end; !ec && port != end; port.increment(ec)) {
    // A separate error code keeps a port without GID attributes from ending the walk over the
    // remaining ports.
    std::error_code ec2;
    for (fs::directory_iterator nd(port->path() / "gid_attrs" / "ndevs", ec2), e2; !ec2 && nd != e2;
         nd.increment(ec2)) {
      // An unused GID entry reads as empty (or fails to read): it names no interface.
      if (auto text = read_file(nd->path())) {
        std::string_view name = trim(*text);
        if (!name.empty()) out.emplace_back(name);
      }
    }
  }
  // Many GID entries can name the same interface, and unique drops only adjacent repeats, so the
  // sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> list_rdma_devices(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(vantu_client::gpu::detail::lossy_utf8(it->path().filename().string()));
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view pci_distance_label(PciDistance d) {
  switch (d) {
    case PciDistance::Pix: return "PIX";
    case PciDistance::Pxb: return "PXB";
    case PciDistance::Phb: return "PHB";
    case PciDistance::Node: return "NODE";
    case PciDistance::Sys: return "SYS";
    case PciDistance::Unknown: break;
  }
  return "UNKNOWN";
}

std::optional<std::string> rdma_device_pci_dir(const std::string& device, const std::string& root) {
  return canonical_dir(fs::path(root) / device / "device");
}

std::optional<std::string> pci_bus_dir(const std::string& bus_id, const std::string& root) {
  // Without this test an empty id would resolve to the devices directory itself and look like a
  // valid device.
  if (bus_id.empty()) return std::nullopt;
  return canonical_dir(fs::path(root) / "bus" / "pci" / "devices" / bus_id);
}

std::optional<std::string> pci_device_dir(std::int32_t index) {
  auto bus = vantu_client::gpu::select_runtime().pci_bus_id(index);
  if (!bus || bus->empty()) return std::nullopt;
  return pci_bus_dir(*bus);
}

// The kernel writes -1 when it knows no node for the device, so negative values count as unknown,
// like a missing or malformed file.
std::optional<std::int32_t> read_numa_node(const std::string& pci_dir) {
  auto text = read_file(fs::path(pci_dir) / "numa_node");
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  // from_chars accepts neither a leading plus sign nor surrounding whitespace, hence this step and
  // the trim before it.
  if (t.starts_with('+')) t.remove_prefix(1);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || p != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

// Keeps the components from the PCI root down: "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0"
// gives "pci0000:00", "0000:00:01.0", "0000:01:00.0". The colon test passes over a plain "pci"
// directory. Empty when the path has no such root.
std::vector<std::string> pci_chain(const std::string& path) {
  std::vector<std::string> parts;
  for (const fs::path& c : fs::path(path)) parts.push_back(c.string());
  auto it = std::find_if(parts.begin(), parts.end(), [](const std::string& c) {
    return c.size() > 2 && c.starts_with("pci") && c.find(':') != std::string::npos;
  });
  return {it, parts.end()};
}

// Counts the leading components both chains share (j), then looks at what is left below them.
// Expects canonical paths, as an unresolved link would hide the bridges.
PciDistance pci_distance(const std::string& a, const std::string& b) {
  const auto ca = pci_chain(a), cb = pci_chain(b);
  const auto na = read_numa_node(a), nb = read_numa_node(b);
  if (ca.empty() || cb.empty()) return PciDistance::Unknown;
  std::size_t j = 0;
  while (j < ca.size() && j < cb.size() && ca[j] == cb[j]) ++j;
  // No common root: Sys needs both NUMA nodes known and different, so an unknown node falls back
  // to Node.
  if (j == 0) return na && nb && *na != *nb ? PciDistance::Sys : PciDistance::Node;
  if (j == 1) return PciDistance::Phb;
  // The last component is the device itself. With chains of 3 and 3 sharing 2, one component is
  // left on each side, giving Pix; with 5 and 3 sharing 2, three are left on one side, giving Pxb.
  return ca.size() - j >= 3 || cb.size() - j >= 3 ? PciDistance::Pxb : PciDistance::Pix;
}

// Returns one entry per device, even when a directory cannot be resolved; those are marked
// Unknown. An empty `gpu_dir` means asking the GPU runtime for the bus id.
std::vector<NicLocality> nic_locality(std::int32_t gpu, const std::vector<std::string>& devices,
                                      const GpuDirFn& gpu_dir, const std::string& root) {
  const auto g = gpu_dir ? gpu_dir(gpu) : pci_device_dir(gpu);
  std::vector<NicLocality> out;
  out.reserve(devices.size());
  for (const std::string& d : devices) {
    const auto n = rdma_device_pci_dir(d, root);
    out.push_back({d, g && n ? pci_distance(*g, *n) : PciDistance::Unknown});
  }
  // The enumerators' numeric order is the ranking, so renumbering them changes the result. The
  // stable sort keeps the caller's order among equal distances.
  std::stable_sort(out.begin(), out.end(), [](const NicLocality& x, const NicLocality& y) {
    return static_cast<int>(x.distance) < static_cast<int>(y.distance);
  });
  return out;
}

// Returns every device tied for the lowest distance value, in input order, rather than a full
// ranking.
std::vector<std::string> rank_by_pci_distance(const std::vector<std::pair<std::string, std::string>>& devices,
                                              const std::string& target) {
  std::vector<PciDistance> dist;
  dist.reserve(devices.size());
  for (const auto& [name, dir] : devices) dist.push_back(pci_distance(target, dir));
  std::vector<std::string> out;
  if (dist.empty()) return out;
  const PciDistance best = *std::min_element(dist.begin(), dist.end());
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (dist[i] == best) out.push_back(devices[i].first);
  return out;
}

// Accepts only the full form, such as "0000:43:00.0", which gives domain 0 and bus 0x43. Device
// and function are checked but not returned, so functions on one bus share a key.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_pci_address(std::string_view text) {
  const auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos || text.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view dom = text.substr(0, c1), bus = text.substr(c1 + 1, c2 - c1 - 1), rest = text.substr(c2 + 1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  std::uint32_t d = 0, b = 0, dev = 0, fn = 0;
  if (!hex_field(dom, 4, d) || !hex_field(bus, 2, b) || !hex_field(rest.substr(0, dot), 2, dev) ||
      !hex_field(rest.substr(dot + 1), 1, fn))
    return std::nullopt;
  return std::pair{d, b};
}

std::optional<std::uint64_t> kfd_property(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  // After the last line pos becomes size + 1, which ends the loop even when the text has no final
  // newline.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const auto sp = line.find(' ');
    // The whole name before the space must match, so a longer property with the same prefix is not
    // taken. A matching line with a bad number is passed over and the search goes on.
    if (line.substr(0, sp) != key || sp == std::string_view::npos) continue;
    const std::string_view v = trim(line.substr(sp + 1));
    std::uint64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (!v.empty() && ec == std::errc{} && p == v.data() + v.size()) return out;
  }
  return std::nullopt;
}

// An empty list means no GPUs were found, while nullopt means something could not be read, so a
// partial list is never returned as complete.
std::optional<std::vector<std::string>> list_gpus(const HostRoots& roots) {
  const fs::path sys(roots.sys), proc(roots.proc);
  auto names = list_dir_names(proc / "driver" / "nvidia" / "gpus");
  if (!names) return std::nullopt;
  auto amd_names = list_dir_names(sys / "bus" / "pci" / "drivers" / "amdgpu");
  if (!amd_names) return std::nullopt;
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> amd;
  // The driver directory also holds control entries that are not devices; only names that parse as
  // PCI addresses are kept.
  for (auto& n : *amd_names)
    if (auto key = parse_pci_address(n)) amd.emplace_back(n, *key);
  if (!amd.empty()) {
    const fs::path nodes_dir = sys / "class" / "kfd" / "kfd" / "topology" / "nodes";
    auto nodes = list_dir_names(nodes_dir);
    if (!nodes) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kfd;
    for (const auto& node : *nodes) {
      auto props = read_file(nodes_dir / node / "properties");
      if (!props) return std::nullopt;
      const auto simd = kfd_property(*props, "simd_count");
      const auto location = kfd_property(*props, "location_id");
      const std::uint64_t domain = kfd_property(*props, "domain").value_or(0);
      // CPU nodes appear in this topology too, with a simd_count of 0.
      if (!simd || *simd == 0 || !location) continue;
      // These limits keep both casts below lossless: a location under 2^40 shifted right by 8 fits
      // in 32 bits. The shift drops device and function, so 0x4300 becomes bus 0x43, matching the
      // key from parse_pci_address.
      if (domain > 0xffffffffu || *location >= (std::uint64_t{1} << 40)) continue;
      kfd.emplace_back(static_cast<std::uint32_t>(domain), static_cast<std::uint32_t>(*location >> 8));
    }
    for (auto& [name, key] : amd)
      if (std::find(kfd.begin(), kfd.end(), key) != kfd.end()) names->push_back(name);
  }
  // Sorted while still bus addresses, so the result follows address order and not the order of the
  // resolved paths.
  std::sort(names->begin(), names->end());
  std::vector<std::string> out;
  out.reserve(names->size());
  for (const auto& n : *names) {
    auto dir = canonical_dir(sys / "bus" / "pci" / "devices" / n);
    if (!dir) return std::nullopt;
    out.push_back(std::move(*dir));
  }
  return out;
}

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::vector<std::string> match_rdma_devices(const std::vector<std::string>& names,
                                            const std::vector<InterfaceRecord>& records,
                                            const std::vector<IpAddress>& servers) {
  auto covers = [](const InterfaceRecord& r, const IpAddress& s) {
    if (r.address.v6 != r.netmask.v6 || r.address.v6 != s.v6) return false;
    const std::size_t n = s.v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
      if (((s.bytes[i] ^ r.address.bytes[i]) & r.netmask.bytes[i]) != 0) return false;
    return true;
  };
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // A name repeated in the input is reported once, at its first position.
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    const bool hit = std::any_of(records.begin(), records.end(), [&](const InterfaceRecord& r) {
      return r.device == name &&
             std::any_of(servers.begin(), servers.end(), [&](const IpAddress& s) { return covers(r, s); });
    });
    if (hit) out.push_back(name);
  }
  return out;
}

}  // namespace vantu_client::topology
