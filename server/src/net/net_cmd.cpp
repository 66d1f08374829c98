// `vantu net`: the command body, the port query shared by `show` and `verify`, and `show`.
#include "server/src/net/net_cmd.hpp"

#include <dlfcn.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "client/src/gpu/mod.hpp"
#include "client/src/rdma/rdma.hpp"
#include "client/src/roce.hpp"
#include "common/src/sysfs_root.hpp"
#include "proto/src/auth.hpp"
#include "server/src/main_linux/commands.hpp"

namespace vantu::main_linux::net {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return std::move(ss).str();
}

// The device list, freed on every way out.
struct DeviceList {
  ibv_device** list = nullptr;
  int n = 0;
  ~DeviceList() {
    if (list) vantu_client::verbs::free_device_list(list);
  }
};

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

vantu::Error device_not_found(const std::string& device) {
  return vantu::Error(fmt::format("RDMA device '{}' not found (in ibv_devices?)", device));
}

vantu::Status check_port_codes(const std::string& device, std::uint8_t port, int link_layer, int active_mtu) {
  // Anything else is a broken provider; guessing would print parameters the port cannot have.
  if (link_layer < IBV_LINK_LAYER_UNSPECIFIED || link_layer > IBV_LINK_LAYER_ETHERNET)
    return vantu::fail(
        fmt::format("port {} of {} reports link layer {}, outside the verbs range 0-2", port, device, link_layer));
  if (active_mtu < 1 || active_mtu > 5)
    return vantu::fail(fmt::format("port {} of {} reports active MTU code {}, outside the verbs range 1-5", port,
                                   device, active_mtu));
  return {};
}

vantu::Result<PortReport> query_port(const RoceArgs& args) {
  namespace verbs = vantu_client::verbs;
  namespace roce = vantu_client::roce;
  DeviceList devs;
  errno = 0;
  devs.list = verbs::get_device_list(&devs.n);
  // ENOSYS (a kernel without the RDMA subsystem) is reported as such, like a missing rdma-core.
  if (!devs.list) return vantu::fail(vantu::Error::os(errno ? errno : EOPNOTSUPP, "failed to get device list"));
  ibv_device* dev = nullptr;
  for (int i = 0; i < devs.n && !dev; ++i) {
    const char* name = verbs::get_device_name(devs.list[i]);
    if (name && args.device == name) dev = devs.list[i];
  }
  if (!dev) return vantu::fail(device_not_found(args.device));
  errno = 0;
  roce::DeviceHandle ctx = roce::open_device_handle(dev);
  if (!ctx) return vantu::fail(vantu::Error::os(errno ? errno : ENODEV, "failed to open device"));
  ibv_port_attr attr{};
  if (int rc = verbs::query_port(ctx.get(), args.port, &attr); rc != 0)
    return vantu::fail(vantu::Error::os(rc > 0 ? rc : (errno ? errno : EIO),
                                        fmt::format("failed to query port (port_num={})", args.port)));
  if (auto ok = check_port_codes(args.device, args.port, attr.link_layer, attr.active_mtu); !ok)
    return vantu::fail(std::move(ok.error()));
  auto code = roce::check_path_mtu(args.mtu, attr.active_mtu);
  if (!code) return vantu::fail(std::move(code.error()));
  PortReport r;
  r.path_mtu = roce::mtu_bytes(*code);
  r.infiniband = attr.link_layer != IBV_LINK_LAYER_ETHERNET;
  r.gid_index = roce::select_gid(ctx.get(), args.device, args.port, args.gid_index, r.infiniband);
  std::tie(r.traffic_class, r.service_level) =
      roce::select_traffic_class(args.device, args.port, args.traffic_class, args.service_level, r.infiniband);
  mlx5dv_context dv{};
  dv.comp_mask = 0x4880;
  r.dc_capable = verbs::dv_query_device(ctx.get(), &dv) == 0;
  if (r.infiniband) {
    auto pkey = roce::select_pkey(args.device, args.port, args.pkey_index);
    if (pkey) {
      r.partition = *pkey;
    } else {
      r.partition = pkey.error().message();
      r.partition_usable = false;
    }
    r.lid = attr.lid;
    r.has_lid = attr.lid != 0;
  }
  return r;
}

std::string driver_description(const std::string& device) {
  const fs::path dev = fs::path(vantu::sysfs::path("class/infiniband")) / device / "device";
  std::error_code ec;
  const fs::path drv = fs::canonical(dev / "driver", ec);
  std::string driver = ec || drv.filename().empty() ? "unknown" : drv.filename().string();
  std::string vendor = "vendor unknown";
  if (auto text = read_text(dev / "vendor")) {
    const std::string v = trim(*text);
    std::uint16_t id = 0;
    if (v.starts_with("0x") && v.size() > 2) {
      auto [p, e] = std::from_chars(v.data() + 2, v.data() + v.size(), id, 16);
      if (e == std::errc{} && p == v.data() + v.size()) {
        switch (id) {
          case 0x14e4: vendor = "Broadcom"; break;
          case 0x15b3: vendor = "NVIDIA Mellanox"; break;
          case 0x1dd8: vendor = "AMD Pensando"; break;
          default: vendor = fmt::format("vendor {:#06x}", id);
        }
      }
    }
  }
  return fmt::format("{} ({})", driver, vendor);
}

std::string link_layer_lines(const PortReport& r) {
  if (!r.infiniband) return "link layer        : Ethernet / RoCE\n";
  if (r.has_lid) return fmt::format("link layer        : InfiniBand   (LID {})\n", r.lid);
  return "link layer        : InfiniBand   (NO LID — the subnet manager has not\n"
         "                    configured this port; vantu cannot address peers yet)\n";
}

std::string parameter_lines(const RoceArgs& args, const PortReport& r) {
  std::string out;
  if (!r.infiniband) {
    const auto type = read_text(vantu::sysfs::path(
        fmt::format("class/infiniband/{}/ports/{}/gid_attrs/types/{}", args.device, args.port, r.gid_index)));
    out += fmt::format("gid_index         : {}   ({})\n", r.gid_index, type ? trim(*type) : "unknown");
    out += fmt::format("traffic_class     : {}  ->  DSCP {}{}\n", r.traffic_class, r.traffic_class >> 2,
                       r.traffic_class == 0 ? "   (best-effort — no DCB/PFC mapping detected)" : "");
    out += fmt::format("service_level     : {}   (802.1p priority)\n", r.service_level);
  } else {
    if (r.partition_usable)
      out += fmt::format("pkey_index        : {}   ({} membership)\n", args.pkey_index, r.partition);
    else
      out += fmt::format("pkey_index        : {}   (UNUSABLE — {})\n", args.pkey_index, r.partition);
    out += fmt::format("service_level     : {}   (virtual lane, via the SM's SL-to-VL map)\n", r.service_level);
  }
  return out;
}

vantu::Result<std::string> show_report(const RoceArgs& args) {
  auto port = query_port(args);
  if (!port) return vantu::fail(std::move(port.error()));
  const PortReport& r = *port;
  std::string out;
  out += fmt::format("device            : {}  port {}\n", args.device, args.port);
  out += fmt::format("NIC driver        : {}\n", driver_description(args.device));
  out += link_layer_lines(r);
  out += fmt::format("transport         : {}\n", r.dc_capable ? "DC + RC (mlx5)" : "RC only");
  out += parameter_lines(args, r);
  out += fmt::format("path MTU          : {}\n", r.path_mtu);

  bool dmabuf = false;
  if (void* lib = vantu_client::gpu::open_library("libibverbs.so.1", true)) {
    auto sym = vantu_client::gpu::lookup_symbol(lib, "ibv_reg_dmabuf_mr");
    dmabuf = std::holds_alternative<void*>(sym) && std::get<void*>(sym) != nullptr;
    ::dlclose(lib);
  }
  out += dmabuf ? "GPU memory        : dma-buf registration in libibverbs; the NIC driver accepts or refuses each one\n"
                : "GPU memory        : no dma-buf registration (libibverbs predates rdma-core 34); GPU memory\n"
                  "                    registers only through a peer-memory module\n";

  std::vector<std::string> peers;
  std::error_code ec;
  for (fs::directory_iterator it(vantu::sysfs::path("kernel/mm/memory_peers"), ec), end; !ec && it != end;
       it.increment(ec))
    peers.push_back(it->path().filename().string());
  std::sort(peers.begin(), peers.end());
  out += fmt::format("peer memory       : {}\n",
                     peers.empty() ? "none (only the MLNX_OFED or DOCA RDMA stack takes GPU drivers' clients)"
                                   : fmt::format("{}", fmt::join(peers, ", ")));
  out += "\n";
  if (r.infiniband) {
    out += "NOTE: this is what vantu WOULD negotiate. InfiniBand carries its own\n"
           "lossless flow control, so there are no PFC counters to diff — use\n"
           "`vantu net verify` against a running server to prove the data plane.\n";
  } else {
    out += "NOTE: this is what vantu WOULD negotiate; it does not prove the fabric\n";
    out += fmt::format("keeps the flow lossless. Use `vantu net probe --device {}` around a\n", args.device);
    out += "load run and diff the PFC/pause counters.\n";
  }
  return out;
}

namespace {

vantu::Status verify(const Verify& args) {
  namespace rdma = vantu_client::rdma;
  auto port = query_port(args.roce);
  if (!port) return vantu::fail(std::move(port.error()));
  const PortReport& r = *port;
  auto parsed = vantu_proto::AuthKey::from_hex(args.auth_key);
  if (!parsed) return vantu::fail(vantu::Error(parsed.error().message()).context("parse --auth-key"));
  auto key = std::make_shared<const vantu_proto::AuthKey>(*parsed);

  auto dev = rdma::DeviceContext::open({.device = args.roce.device,
                                        .mtu = r.path_mtu,
                                        .pkey_index = args.roce.pkey_index,
                                        .port = args.roce.port,
                                        .gid_index = r.gid_index,
                                        .traffic_class = r.traffic_class,
                                        .service_level = r.service_level});
  if (!dev) return vantu::fail(std::move(dev.error()));
  auto ctx = rdma::RdmaContext::init_dc(*dev, key, 1);

  constexpr std::size_t kLen = 4096;
  std::vector<std::uint8_t> src(kLen, 0xAB), dst(kLen, 0);
  const auto src_addr = reinterpret_cast<std::uintptr_t>(src.data());
  const auto dst_addr = reinterpret_cast<std::uintptr_t>(dst.data());
  for (std::uint64_t a : {src_addr, dst_addr})
    if (auto reg = ctx->register_memory(a, kLen); !reg) return vantu::fail(reg.error().to_error());

  vantu_client::tcp::TcpConnection tcp(args.server, std::nullopt, key);
  if (auto c = ctx->create_connections(args.server, tcp, 1); !c)
    return vantu::fail(c.error().to_error().context(fmt::format("RDMA handshake to {} failed", args.server)));
  const bool dc = ctx->thread_connection_is_dc(args.server);

  std::random_device rd;
  const std::uint64_t nonce = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  const std::string name = fmt::format("vantu-net-verify-{}-{:016x}", ::getpid(), nonce);
  const vantu_proto::ByteView k(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());

  auto remove_key = [&] {
    if (auto d = ctx->remove(args.server, k); !d)
      std::fprintf(stderr, "warning: could not delete verification key: %s\n", d.error().message.c_str());
  };
  if (auto w = ctx->write(args.server, k, src_addr, kLen); !w)
    return vantu::fail(w.error().to_error().context("RDMA write to server failed"));
  // A read-back that fails ends the command here and leaves its one key on the server.
  auto back = ctx->read(args.server, k, dst_addr, kLen);
  if (!back) return vantu::fail(back.error().to_error().context("RDMA read back from server failed"));
  const bool match = *back == kLen && src == dst;
  remove_key();

  std::string out = "================ vantu net verify ================\n";
  out += fmt::format("server            : {}\n", args.server);
  out += fmt::format("device            : {}  port {}\n", args.roce.device, args.roce.port);
  out += fmt::format("NIC driver        : {}\n", driver_description(args.roce.device));
  out += link_layer_lines(r);
  out += fmt::format("transport         : {}\n", dc ? "RDMA DC" : "RDMA RC");
  out += parameter_lines(args.roce, r);
  out += fmt::format("path MTU          : {}\n", r.path_mtu);
  out += fmt::format("local HCA DC      : {}\n", r.dc_capable ? "true" : "false");
  out += fmt::format("data plane        : {}\n",
                     match ? "VERIFIED — write/read round-trip matched" : "FAILED — read-back mismatch");
  out += std::string(50, '=') + "\n";
  write_out(out);
  if (!match) return vantu::fail("data-plane verification failed");
  return {};
}

}  // namespace

vantu::Status run(NetCommand command) {
  return std::visit(
      [](auto& c) -> vantu::Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Show>) {
          auto report = show_report(c.roce);
          if (!report) return vantu::fail(std::move(report.error()));
          write_out(*report);
          return {};
        } else if constexpr (std::is_same_v<T, Verify>) {
          return verify(c);
        } else if constexpr (std::is_same_v<T, Probe>) {
          return probe(c);
        } else {
          auto report = topo_report(c, TopoHost{});
          if (!report) return vantu::fail(std::move(report.error()));
          write_out(*report);
          return {};
        }
      },
      command);
}

}  // namespace vantu::main_linux::net
