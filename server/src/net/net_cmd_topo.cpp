// `vantu net topo`: how each GPU reaches each RDMA device over PCIe, the rail each GPU should use,
// and whether staging in GPU memory can reach line rate on this host.
#include <fmt/format.h>

#include <algorithm>

#include "client/src/gpu/mod.hpp"
#include "server/src/net/net_cmd.hpp"

namespace vantu::main_linux::net {

namespace topology = vantu_client::topology;
using topology::PciDistance;

namespace {

// Cuts the text at commas, trims ASCII whitespace around each piece and drops the pieces left
// empty, so " a, ,b," gives "a" and "b". Order and duplicates are kept, and an empty text gives an
// empty list rather than a list with one empty name.
std::vector<std::string> split_items(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    // Without a further comma the piece runs to the end of the text; pos then becomes size + 1,
    // which ends the loop.
    if (comma == std::string::npos) comma = text.size();
    std::string_view item(text.data() + pos, comma - pos);
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = item.find_first_not_of(ws);
    if (b != std::string_view::npos) out.emplace_back(item.substr(b, item.find_last_not_of(ws) - b + 1));
    pos = comma + 1;
  }
  return out;
}

// A signed 32-bit decimal with an optional sign, digit by digit so the first fault is reported.
vantu::Result<std::int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return vantu::fail("cannot parse integer from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return vantu::fail("invalid digit found in string");
  }
  // Held in 64 bits and checked after every digit: v is within the 32-bit range before each step,
  // so v * 10 plus a digit cannot overflow. The digits of a negative number are subtracted, so
  // -2147483648 parses while 2147483648 fails at its tenth digit.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return vantu::fail("invalid digit found in string");
    v = v * 10 + (negative ? -(c - '0') : (c - '0'));
    if (v > INT32_MAX) return vantu::fail("number too large to fit in target type");
    if (v < INT32_MIN) return vantu::fail("number too small to fit in target type");
  }
  return static_cast<std::int32_t>(v);
}

// Counts bytes and never cuts: a longer text comes back whole and shifts the columns after it, so
// topo_report measures its names before it pads them.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

constexpr const char* kNoPixVerdict =
    "At least one GPU has no PIX NIC. Peer-to-peer from that GPU leaves its\n"
    "PCIe switch, which costs most of the link, and the loss is\n"
    "all-or-nothing: one such GPU drags down every rank staging in HBM,\n"
    "including the ones with a local NIC. vantu_scratch_medium=auto will\n"
    "stage every rank in host memory here.\n";

}  // namespace

// Stops at the first bad item and quotes it in the error. A text with no items is a success with
// an empty list, which topo_report answers with its "No GPUs" text. Order and duplicates carry
// over to the rows of the table.
vantu::Result<std::vector<std::int32_t>> parse_gpu_list(const std::string& text) {
  std::vector<std::int32_t> out;
  for (const std::string& item : split_items(text)) {
    auto v = parse_i32(item);
    if (!v) return vantu::fail(fmt::format("invalid GPU index '{}': {}", item, v.error().message()));
    out.push_back(*v);
  }
  return out;
}

// Returns the report as text and prints nothing. It fails when there is no device to show or the
// GPU list does not parse; a host without GPUs is a success that ends after the device list.
vantu::Result<std::string> topo_report(const Topo& args, const TopoHost& host) {
  const std::string ib = host.sys + "/class/infiniband";
  const topology::HostRoots roots{host.sys, host.proc};
  auto gpu_dir = [&](std::int32_t i) { return host.gpu_dir ? host.gpu_dir(i) : topology::pci_device_dir(i); };

  const std::vector<std::string> devices = args.devices ? split_items(*args.devices) : topology::list_rdma_devices(ib);
  if (devices.empty())
    return vantu::fail("no RDMA devices found under /sys/class/infiniband; pass --devices to name them");
  std::size_t dev_width = 7;
  for (const auto& d : devices) dev_width = std::max(dev_width, d.size());

  std::string out = "RDMA devices\n";
  for (const auto& d : devices) {
    const auto nd = topology::rdma_device_netdevs(d, ib);
    out += fmt::format("  {}  {}\n", pad(d, dev_width), nd.empty() ? "(no netdev)" : fmt::format("{}", fmt::join(nd, ",")));
  }
  out += "\n";

  std::vector<std::int32_t> gpus;
  if (args.gpu_devices) {
    auto parsed = parse_gpu_list(*args.gpu_devices);
    if (!parsed) return vantu::fail(std::move(parsed.error()));
    gpus = std::move(*parsed);
  } else {
    // Probes indices from 0 and stops at the first one without a PCI directory. The bound keeps
    // ++i from overflowing should gpu_dir answer for every index.
    for (std::int32_t i = 0; i < INT32_MAX && gpu_dir(i); ++i) gpus.push_back(i);
  }
  if (gpus.empty()) {
    out +=
        "No GPUs visible to CUDA or HIP. GPU-to-NIC affinity is what decides\n"
        "whether vantu_scratch_medium=gpu is worth setting, so run this on the\n"
        "inference host with the GPU driver and runtime installed.\n";
    return out;
  }
  const std::string runtime = host.runtime ? *host.runtime : std::string(vantu_client::gpu::select_runtime().name());
  if (!runtime.empty()) out += fmt::format("GPU runtime: {}\n", runtime);
  std::size_t gpu_width = 0;
  for (auto g : gpus) gpu_width = std::max(gpu_width, fmt::format("GPU{}", g).size());
  out += pad("GPU", gpu_width);
  for (const auto& d : devices) out += "  " + pad(d, dev_width);
  out += "  best rail\n";

  // What the tie spreading and the host-wide verdict need, read once: the devices with a PCI
  // directory and every GPU of the host (not only the listed ones).
  std::vector<std::pair<std::string, std::string>> nic_dirs;
  for (const auto& d : devices)
    if (auto dir = topology::rdma_device_pci_dir(d, ib)) nic_dirs.emplace_back(d, *dir);
  const auto host_gpus = topology::list_gpus(roots);

  // Picks among the NICs at the distance of the first entry, so it relies on nic_locality putting
  // the nearest first. GPUs that see the NICs in the same order take turns over the tied ones, so
  // that they do not all land on the first. No entry at all gives no rail.
  auto choose_rail = [&](std::int32_t gpu, const std::vector<topology::NicLocality>& l) -> std::optional<std::string> {
    if (l.empty()) return std::nullopt;
    const PciDistance d = l.front().distance;
    std::vector<std::string> tied;
    for (const auto& r : l)
      if (r.distance == d) tied.push_back(r.device);
    // At an unknown distance a tie says nothing about closeness, so nothing is spread and the
    // first device is taken.
    if (d == PciDistance::Unknown || tied.size() == 1) return tied.front();
    const auto g = gpu_dir(gpu);
    if (!g || !host_gpus) return tied.front();
    const auto mine = topology::rank_by_pci_distance(nic_dirs, *g);
    std::size_t c = 0;
    // c counts the GPUs before this one, in host order, whose ranking equals its own. With two
    // tied NICs, four such GPUs get NICs 0, 1, 0, 1. Counting over the host rather than the listed
    // GPUs keeps the answer the same whatever --gpu-devices names.
    for (const auto& h : *host_gpus) {
      if (topology::rank_by_pci_distance(nic_dirs, h) != mine) continue;
      if (h == *g) return tied[c % tied.size()];
      ++c;
    }
    return tied.front();
  };

  bool all_pix = true;
  for (auto g : gpus) {
    const auto l = topology::nic_locality(g, devices, gpu_dir, ib);
    out += pad(fmt::format("GPU{}", g), gpu_width);
    for (const auto& d : devices) {
      // Looked up by name because the locality entries need not follow the order of the header; a
      // device without an entry still fills its column, with the label for an unknown distance.
      auto it = std::find_if(l.begin(), l.end(), [&](const topology::NicLocality& r) { return r.device == d; });
      out += "  " + pad(topology::pci_distance_label(it != l.end() ? it->distance : PciDistance::Unknown), dev_width);
    }
    const auto rail = choose_rail(g, l);
    out += rail ? "  " + *rail : "  -";
    out += "\n";
    // A GPU without a rail counts as lacking a PIX NIC, just like one whose chosen rail is farther
    // away.
    if (!rail) {
      all_pix = false;
    } else {
      auto it = std::find_if(l.begin(), l.end(), [&](const topology::NicLocality& r) { return r.device == *rail; });
      if (it == l.end() || it->distance != PciDistance::Pix) all_pix = false;
    }
  }
  out += "\n";

  // The three conditions keep the loop below from succeeding on nothing: without a GPU list, or
  // without a NIC whose PCI directory is known, the host is not taken to be all PIX.
  bool host_pix = host_gpus && !host_gpus->empty() && !nic_dirs.empty();
  if (host_pix)
    for (const auto& h : *host_gpus)
      if (std::none_of(nic_dirs.begin(), nic_dirs.end(),
                       [&](const auto& n) { return topology::pci_distance(h, n.second) == PciDistance::Pix; }))
        host_pix = false;

  if (!all_pix) {
    out += kNoPixVerdict;
  } else if (host_pix) {
    out +=
        "Every GPU has a PIX NIC: GPUDirect can reach line rate on this host,\n"
        "so vantu_scratch_medium=auto will stage in HBM.\n";
  } else {
    out += kNoPixVerdict;
    out +=
        "\nNote: every GPU listed above has a PIX NIC, but some GPU on this host\n"
        "does not. The plugin judges the whole host, so it will stage in host\n"
        "memory. Re-run without --gpu-devices to see the full picture.\n";
  }
  return out;
}

}  // namespace vantu::main_linux::net
