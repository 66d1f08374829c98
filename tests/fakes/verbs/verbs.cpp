// The software libibverbs.so.1: devices from a description file, objects with the checks and
// statuses of hardware, and transfers between processes: one-sided ones by the broker's answer
// (see broker.cpp), messages through the receiver's shared queues (see shared_queues.hpp).
#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <endian.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/verbs/provider.hpp"
#include "tests/fakes/verbs/shared_queues.hpp"
#include "tests/fakes/verbs/verbs_core.hpp"

#undef ibv_reg_mr
#undef ibv_reg_mr_iova
#undef ibv_query_port

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace vantu_fake_verbs {
namespace {

using json = nlohmann::json;
namespace w = wire;

constexpr std::uint32_t kDevMagic = 0xDE51CE01, kCtxMagic = 0xC0417E47, kPdMagic = 0x0000BD01,
                        kMrMagic = 0x00AA3E61, kCqMagic = 0x00C0C0C0, kQpMagic = 0x00BB0B0B,
                        kSrqMagic = 0x005B0501, kAhMagic = 0x00AAAA01, kChMagic = 0x00C4A401,
                        kMwMagic = 0x00AA3E62;

constexpr std::uint32_t kMaxWr = 32768, kMaxSge = 30, kMaxInline = 256, kMaxCqe = 4194303, kMaxSrqWr = 32767;
constexpr std::uint64_t kMaxMsg = 1ULL << 31;

// ---- process-wide state ---------------------------------------------------------------------

struct Global {
  std::mutex mu;
  std::vector<DeviceRec*> devices;  // never freed: handed-out pointers stay valid
  std::map<std::uint32_t, Qp*> qps;
  std::map<std::uint32_t, Mr*> mrs;
  // Registrations whose pages this process pinned, by first page: [page0, end) and the region.
  std::map<std::uint64_t, std::pair<std::uint64_t, Mr*>> pinned;
  std::map<std::uint32_t, Srq*> srqs;
  std::vector<Ctx*> ctxs;
  std::string broker;
  std::string dir;
  std::string shm_dir;
  std::shared_ptr<Mapping> inbox;  // receive completions senders leave for this process
  std::mutex drain_mu;             // one drainer at a time, so completions keep their order
  std::atomic<int> armed_cqs{0};   // completion queues waiting to signal their channel
  std::atomic<int> parked{0};      // idle pollers waiting in a poll call (see park_poller)
  std::uint32_t cq_gen = 0;        // futex word: moves on every completion added to any queue
  std::mutex files_mu;
  std::map<std::string, std::shared_ptr<Mapping>> files;  // other queue pairs' shared files
  int event_fd = -1;
  bool session = false;
  std::atomic<std::uint32_t> next_pd{1};
  w::Counters* counters = nullptr;
  w::Counters fallback{};
  int pinning = -1;
  const volatile std::uint64_t* generation = nullptr;
  std::uint32_t* key_slots = nullptr;  // see wire::kKeysFile
  std::uint64_t* transfers = nullptr;  // the entries after the keys (wire::kAccessEntries)
  w::WindowEntry* windows = nullptr;   // see wire::kWindowsFile
  // Every object ever handed out: a call on a destroyed one must find it marked dead, not freed.
  std::vector<void*> keep;
};

Global& g() {
  static Global* gl = new Global;  // outlives every static destructor that may still call in
  return *gl;
}

template <class T>
T* make() {
  T* p = new T;
  std::lock_guard lk(g().mu);
  g().keep.push_back(p);
  return p;
}

}  // namespace

Mapping::~Mapping() {
  if (base) ::munmap(base, len);
}

namespace {

w::Counters& C() { return g().counters ? *g().counters : g().fallback; }

template <class T>
void add(T& field, long long v) {
  __atomic_add_fetch(&field, v, __ATOMIC_RELAXED);
}

// ---- broker connections ------------------------------------------------------------------------

int connect_broker(const std::string& path, std::uint32_t role) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  w::Hello h{static_cast<std::int32_t>(::getpid()), role};
  if (!w::send_msg(fd, w::kHello, &h, sizeof h)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct RpcConn {
  int fd = -1;
  int pid = 0;
  ~RpcConn() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local RpcConn tl_rpc;

bool rpc(std::uint32_t type, const void* body, std::size_t len, std::vector<char>& out, const void* extra = nullptr,
         std::size_t extra_len = 0) {
  if (tl_rpc.fd >= 0 && tl_rpc.pid != ::getpid()) {  // a forked child must not share its parent's stream
    ::close(tl_rpc.fd);
    tl_rpc.fd = -1;
  }
  if (tl_rpc.fd < 0) {
    if (g().broker.empty()) return false;
    tl_rpc.fd = connect_broker(g().broker, 0);
    tl_rpc.pid = ::getpid();
    if (tl_rpc.fd < 0) return false;
  }
  w::Header h{};
  if (!w::send_msg(tl_rpc.fd, type, body, len, extra, extra_len) || !w::recv_msg(tl_rpc.fd, h, out)) {
    ::close(tl_rpc.fd);
    tl_rpc.fd = -1;
    return false;
  }
  return true;
}

// A message the broker does not answer, on this thread's stream (so it stays ordered with this
// thread's later requests).
bool oneway(std::uint32_t type, const void* body, std::size_t len) {
  if (tl_rpc.fd >= 0 && tl_rpc.pid != ::getpid()) {
    ::close(tl_rpc.fd);
    tl_rpc.fd = -1;
  }
  if (tl_rpc.fd < 0) {
    if (g().broker.empty()) return false;
    tl_rpc.fd = connect_broker(g().broker, 0);
    tl_rpc.pid = ::getpid();
    if (tl_rpc.fd < 0) return false;
  }
  if (w::send_msg(tl_rpc.fd, type, body, len)) return true;
  ::close(tl_rpc.fd);
  tl_rpc.fd = -1;
  return false;
}

template <class T>
bool rpc_value(std::uint32_t type, const void* body, std::size_t len, T& v) {
  std::vector<char> out;
  if (!rpc(type, body, len, out) || out.size() < sizeof(T)) return false;
  std::memcpy(&v, out.data(), sizeof(T));
  return true;
}

// ---- description file --------------------------------------------------------------------------

ibv_mtu mtu_of(std::uint32_t bytes) {
  switch (bytes) {
    case 256: return IBV_MTU_256;
    case 512: return IBV_MTU_512;
    case 1024: return IBV_MTU_1024;
    case 2048: return IBV_MTU_2048;
    default: return IBV_MTU_4096;
  }
}

ibv_port_state port_state_of(const json& j) {
  if (j.is_number_integer()) return static_cast<ibv_port_state>(j.get<int>());
  const std::string s = j.get<std::string>();
  if (s == "down") return IBV_PORT_DOWN;
  if (s == "init") return IBV_PORT_INIT;
  if (s == "armed") return IBV_PORT_ARMED;
  if (s == "active_defer") return IBV_PORT_ACTIVE_DEFER;
  if (s == "nop") return IBV_PORT_NOP;
  return IBV_PORT_ACTIVE;
}

int qp_state_of(const std::string& s) {
  if (s == "RESET") return IBV_QPS_RESET;
  if (s == "INIT") return IBV_QPS_INIT;
  if (s == "RTR") return IBV_QPS_RTR;
  if (s == "RTS") return IBV_QPS_RTS;
  if (s == "ERR") return IBV_QPS_ERR;
  return -1;
}

void raise_async(Ctx* c, ibv_async_event ev);

// Applies fault settings (description "faults" or a run-time injection) to a device; port events
// go to every open context of the device.
void apply_faults(DeviceRec* d, const json& f) {
  std::vector<std::pair<int, ibv_event_type>> events;
  {
    std::lock_guard lk(d->mu);
    Faults& x = d->faults;
    if (f.contains("fail_open")) x.fail_open = f["fail_open"].get<int>();
    if (f.contains("gid_table_unsupported")) x.gid_table_unsupported = f["gid_table_unsupported"].get<bool>();
    if (f.contains("fail_create_ah")) x.fail_create_ah = f["fail_create_ah"].get<int>();
    if (f.contains("fail_create_qp")) x.fail_create_qp = f["fail_create_qp"].get<int>();
    if (f.contains("fail_transition")) {
      const json& t = f["fail_transition"];
      x.fail_transition_to = qp_state_of(t.value("to", std::string("RTR")));
      x.fail_transition_errno = t.value("errno", EINVAL);
      x.fail_transition_count = t.value("count", 1);
    }
    if (f.contains("next_status")) {
      x.next_status = f["next_status"].value("status", 12);
      x.next_status_count = f["next_status"].value("count", 1);
    }
    if (f.contains("flip_byte")) {
      // The first byte of the next transfers' data arrives inverted (a corrupting fabric).
      const std::string op = f["flip_byte"].value("op", std::string("write"));
      x.flip_op = op == "read" ? IBV_WR_RDMA_READ : IBV_WR_RDMA_WRITE;
      x.flip_count = f["flip_byte"].value("count", 1);
    }
    if (f.contains("fail_op")) {
      // Only transfers of one kind fail, so the steps before them go through.
      const std::string op = f["fail_op"].value("op", std::string("write"));
      x.fail_op = op == "read" ? IBV_WR_RDMA_READ : op == "bind" ? IBV_WR_BIND_MW : IBV_WR_RDMA_WRITE;
      x.fail_op_status = f["fail_op"].value("status", int{IBV_WC_REM_ACCESS_ERR});
      x.fail_op_count = f["fail_op"].value("count", 1);
    }
    if (f.contains("fail_dealloc_mw")) x.fail_dealloc_mw = f["fail_dealloc_mw"].get<int>();
    if (f.contains("fail_dereg_mr")) x.fail_dereg_mr = f["fail_dereg_mr"].get<int>();
    if (f.contains("dmabuf_migrate")) x.dmabuf_migrate = f["dmabuf_migrate"].get<std::string>();
    if (f.contains("stall")) {
      x.stall_ms = f["stall"].value("ms", 1000);
      x.stall_count = f["stall"].value("count", 1);
    }
    if (f.contains("hold")) {
      // One-sided transfers wait between the check of their key and the copy of their bytes.
      x.hold_ms = f["hold"].value("ms", 1000);
      x.hold_count = f["hold"].value("count", 1);
    }
    if (f.contains("port_state")) {
      const int port = f["port_state"].value("port", 1);
      if (port >= 1 && port <= static_cast<int>(d->ports.size())) {
        ibv_port_state st = port_state_of(f["port_state"]["state"]);
        d->ports[port - 1].state = st;
        events.push_back({port, st == IBV_PORT_ACTIVE ? IBV_EVENT_PORT_ACTIVE : IBV_EVENT_PORT_ERR});
      }
    }
    if (f.contains("lid")) {
      const int port = f["lid"].value("port", 1);
      if (port >= 1 && port <= static_cast<int>(d->ports.size())) {
        d->ports[port - 1].lid = static_cast<std::uint16_t>(f["lid"].value("lid", 0));
        events.push_back({port, IBV_EVENT_LID_CHANGE});
      }
    }
    if (f.contains("async_event"))
      events.push_back({f["async_event"].value("port", 1),
                        static_cast<ibv_event_type>(f["async_event"].value("event", int{IBV_EVENT_SM_CHANGE}))});
  }
  if (events.empty()) return;
  std::vector<Ctx*> ctxs;
  {
    std::lock_guard lk(g().mu);
    for (Ctx* c : g().ctxs)
      if (c->dev == d && !c->dead) ctxs.push_back(c);
  }
  for (Ctx* c : ctxs)
    for (auto [port, type] : events) {
      ibv_async_event ev{};
      ev.event_type = type;
      ev.element.port_num = port;
      raise_async(c, ev);
    }
}

void fill_device(DeviceRec* d, const json& j) {
  d->mlx5 = j.value("mlx5", true);
  d->dc = j.value("dc", d->mlx5);
  d->mem_windows = j.value("mem_windows", true);
  d->vendor_id = j.value("vendor_id", 0x02c9u);
  d->vendor_part_id = j.value("vendor_part_id", 4123u);
  d->guid = j.value("node_guid", std::uint64_t{0x0002c90300a0b0c0ULL} + d->devices_index_hint);
  d->ports.clear();
  for (const json& p : j.value("ports", json::array())) {
    PortDesc pd;
    pd.ethernet = p.value("link_layer", std::string("ethernet")) != "infiniband";
    pd.state = p.contains("state") ? port_state_of(p["state"]) : IBV_PORT_ACTIVE;
    pd.active_mtu = mtu_of(p.value("active_mtu", 4096u));
    pd.max_mtu = mtu_of(p.value("max_mtu", 4096u));
    pd.lid = static_cast<std::uint16_t>(p.value("lid", 0));
    pd.sm_lid = static_cast<std::uint16_t>(p.value("sm_lid", 0));
    for (const json& gj : p.value("gids", json::array())) {
      GidDesc gd;
      const std::string text = gj.value("gid", std::string("::"));
      if (::inet_pton(AF_INET6, text.c_str(), gd.gid.raw) != 1) std::memset(gd.gid.raw, 0, 16);
      gd.type = gj.value("type", 2u);
      const std::string nd = gj.value("ndev", std::string());
      gd.ifindex = nd.empty() ? 0 : ::if_nametoindex(nd.c_str());
      pd.gids.push_back(gd);
    }
    for (const json& k : p.value("pkeys", json::array({0xffff}))) pd.pkeys.push_back(k.get<std::uint16_t>());
    d->ports.push_back(std::move(pd));
  }
  d->faults = Faults{};
}

// Re-reads the description named by VANTU_FAKE_VERBS_DEVICES; without one there are no devices.
std::vector<DeviceRec*> load_devices() {
  std::vector<DeviceRec*> out;
  const char* path = std::getenv("VANTU_FAKE_VERBS_DEVICES");
  if (!path || !*path) return out;
  std::ifstream f(path);
  if (!f) return out;
  json j;
  try {
    j = json::parse(f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake verbs: cannot parse %s: %s\n", path, e.what());
    return out;
  }
  std::vector<std::pair<DeviceRec*, json>> faults;
  {
    std::lock_guard lk(g().mu);
    try {
      for (const json& dj : j.value("devices", json::array())) {
        const std::string name = dj.at("name").get<std::string>();
        DeviceRec* d = nullptr;
        for (DeviceRec* x : g().devices)
          if (x->name == name) d = x;
        if (!d) {
          d = new DeviceRec;
          d->magic = kDevMagic;
          d->name = name;
          d->devices_index_hint = g().devices.size();
          g().devices.push_back(d);
          d->dev.node_type = IBV_NODE_CA;
          d->dev.transport_type = IBV_TRANSPORT_IB;
          std::snprintf(d->dev.name, sizeof d->dev.name, "%s", name.c_str());
          std::snprintf(d->dev.dev_name, sizeof d->dev.dev_name, "uverbs%zu", g().devices.size() - 1);
          std::snprintf(d->dev.dev_path, sizeof d->dev.dev_path, "/sys/class/infiniband_verbs/uverbs%zu",
                        g().devices.size() - 1);
          std::snprintf(d->dev.ibdev_path, sizeof d->dev.ibdev_path, "/sys/class/infiniband/%s", name.c_str());
        }
        // A device whose description did not change keeps its state: faults injected at run
        // time and port changes survive the next listing.
        const std::string text = dj.dump();
        if (text != d->description) {
          {
            std::lock_guard dk(d->mu);
            fill_device(d, dj);
          }
          d->description = text;
          if (dj.contains("faults")) faults.push_back({d, dj["faults"]});
        }
        out.push_back(d);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake verbs: bad device description %s: %s\n", path, e.what());
      out.clear();
      faults.clear();
    }
  }
  for (auto& [d, fj] : faults) {
    try {
      apply_faults(d, fj);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake verbs: bad faults for %s: %s\n", d->name.c_str(), e.what());
    }
  }
  return out;
}

DeviceRec* dev_of(ibv_device* d) {
  auto* r = reinterpret_cast<DeviceRec*>(d);
  return r && r->magic == kDevMagic ? r : nullptr;
}

Ctx* ctx_of(ibv_context* c) {
  if (!c) return nullptr;
  auto* x = reinterpret_cast<Ctx*>(reinterpret_cast<char*>(c) - offsetof(verbs_context, context));
  return x->magic == kCtxMagic && !x->dead ? x : nullptr;
}

Pd* pd_of(ibv_pd* p) {
  auto* x = reinterpret_cast<Pd*>(p);
  return x && x->magic == kPdMagic && !x->dead ? x : nullptr;
}
Cq* cq_of(ibv_cq* p) {
  auto* x = reinterpret_cast<Cq*>(p);
  return x && x->magic == kCqMagic && !x->dead ? x : nullptr;
}
Qp* qp_of(ibv_qp* p) {
  auto* x = reinterpret_cast<Qp*>(p);
  return x && x->magic == kQpMagic && !x->dead ? x : nullptr;
}
Qp* qp_of_ex(ibv_qp_ex* p) { return reinterpret_cast<Qp*>(p); }
Qp* qp_of_dv(mlx5dv_qp_ex* p) { return reinterpret_cast<Qp*>(reinterpret_cast<char*>(p) - offsetof(Qp, dv)); }
Srq* srq_of(ibv_srq* p) {
  auto* x = reinterpret_cast<Srq*>(p);
  return x && x->magic == kSrqMagic && !x->dead ? x : nullptr;
}
Ah* ah_of(ibv_ah* p) {
  auto* x = reinterpret_cast<Ah*>(p);
  return x && x->magic == kAhMagic && !x->dead ? x : nullptr;
}
Mw* mw_of(ibv_mw* p) {
  auto* r = reinterpret_cast<Mw*>(p);
  return r && r->magic == kMwMagic && !r->dead ? r : nullptr;
}
Mr* mr_of(ibv_mr* p) {
  auto* x = reinterpret_cast<Mr*>(p);
  return x && x->magic == kMrMagic && !x->dead ? x : nullptr;
}

PortDesc* port_of(Ctx* c, unsigned port) {
  if (port < 1 || port > c->dev->ports.size()) return nullptr;
  return &c->dev->ports[port - 1];
}

// ---- pinning emulation -------------------------------------------------------------------------

constexpr std::uint64_t kPage = 4096;

// Registration pins its pages as an adapter's driver does (a long-term pin, which keeps the kernel
// from migrating them during compaction or huge-page collapse): a buffer slot in an io_uring's
// sparse buffer table holds the pin until deregistration clears the slot. Without it a page frame
// can change under a live, correct registration and the stale-registration check below would
// fail a good transfer with a protection error.
class Pinner {
 public:
  using Slot = PinSlot;

  // Pins [addr, addr+len); false when the kernel refuses (read-only or device memory, limits).
  bool pin(std::uint64_t addr, std::uint64_t len, std::vector<Slot>& out) {
    std::lock_guard lk(mu_);
    out.clear();
    for (std::uint64_t off = 0; off < len;) {
      const std::uint64_t n = std::min<std::uint64_t>(len - off, kMaxBuf);
      Slot s{};
      if (!take(s)) {
        unpin_locked(out);
        return false;
      }
      if (!update(s, addr + off, n)) {
        free_.push_back(s);
        unpin_locked(out);
        return false;
      }
      out.push_back(s);
      off += n;
    }
    return true;
  }

  void unpin(std::vector<Slot>& slots) {
    std::lock_guard lk(mu_);
    unpin_locked(slots);
  }

  // True when this kernel lets the process pin memory this way at all.
  bool usable() {
    std::lock_guard lk(mu_);
    Slot s{};
    if (!take(s)) return false;
    free_.push_back(s);
    return true;
  }

 private:
  static constexpr std::uint32_t kSlots = 1u << 14;        // the kernel's table limit
  static constexpr std::uint64_t kMaxBuf = 1ULL << 30;     // and its largest buffer

  bool take(Slot& s) {
    s.ring = -1;
    if (free_.empty() && !grow()) return false;
    s = free_.back();
    free_.pop_back();
    return true;
  }

  bool grow() {
    io_uring_params p{};
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, 1, &p));
    if (fd < 0) return false;
    io_uring_rsrc_register r{};
    r.nr = kSlots;
    r.flags = IORING_RSRC_REGISTER_SPARSE;
    if (::syscall(__NR_io_uring_register, fd, IORING_REGISTER_BUFFERS2, &r, sizeof r) < 0) {
      ::close(fd);
      return false;
    }
    for (std::uint32_t i = kSlots; i-- > 0;) free_.push_back({fd, i});
    return true;
  }

  static bool update(const Slot& s, std::uint64_t addr, std::uint64_t len) {
    iovec v{reinterpret_cast<void*>(addr), len};
    io_uring_rsrc_update2 u{};
    u.offset = s.index;
    u.data = reinterpret_cast<std::uintptr_t>(&v);
    u.nr = 1;
    return ::syscall(__NR_io_uring_register, s.ring, IORING_REGISTER_BUFFERS_UPDATE, &u, sizeof u) == 1;
  }

  void unpin_locked(std::vector<Slot>& slots) {
    for (const Slot& s : slots) {
      (void)update(s, 0, 0);
      free_.push_back(s);
    }
    slots.clear();
  }

  std::mutex mu_;
  std::vector<Slot> free_;
};

Pinner& pinner() {
  static Pinner* p = new Pinner;
  return *p;
}

bool pinning_on() {
  int& p = g().pinning;
  if (p >= 0) return p == 1;
  const char* env = std::getenv("VANTU_FAKE_VERBS_PINNING");
  if (env && std::string(env) == "0") return (p = 0) == 1;
  void* m = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  p = 0;
  if (m != MAP_FAILED) {
    static_cast<volatile char*>(m)[0] = 1;
    int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    std::uint64_t e = 0;
    if (fd >= 0 && ::pread(fd, &e, 8, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(m) / kPage * 8)) == 8 &&
        (e >> 63) && (e & ((1ULL << 55) - 1)) != 0)
      p = 1;
    if (fd >= 0) ::close(fd);
    ::munmap(m, kPage);
  }
  // Frames are compared only where they cannot move under a live registration.
  if (p == 1 && !pinner().usable()) p = 0;
  return p == 1;
}

std::uint64_t frame(std::uint64_t e) { return (e >> 63) ? (e & ((1ULL << 55) - 1)) : 0; }

bool read_frames(int fd, std::uint64_t page0, std::size_t count, std::vector<std::uint64_t>& out) {
  out.resize(count);
  const std::size_t bytes = count * 8;
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t r = ::pread(fd, reinterpret_cast<char*>(out.data()) + done, bytes - done,
                        static_cast<off_t>(page0 / kPage * 8 + done));
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  for (auto& e : out) e = frame(e);
  return true;
}

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { ::close(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

using SharedFd = std::shared_ptr<const OwnedFd>;

struct PinCache {
  std::mutex mu;
  std::map<int, SharedFd> pagemaps;                    // pid -> its pagemap
  std::map<std::pair<int, std::uint32_t>, SharedFd> pfn;  // (pid, key) -> its published frames
} pin_cache;

SharedFd cached_fd(std::map<int, SharedFd>& m, int k, const std::string& path) {
  auto it = m.find(k);
  if (it != m.end()) return it->second;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return m[k] = std::make_shared<const OwnedFd>(fd);
}

// Drops the registrations that are gone (their files unlinked at deregistration, or by the broker
// when their process ended) and the pagemaps of targets left with none, but `keep`'s and this
// process's own: else a long-lived requester keeps a descriptor for every region its targets ever
// registered and for every target process it ever reached. Called with the cache locked.
void prune_pin_cache(int keep) {
  struct stat st{};
  for (auto p = pin_cache.pfn.begin(); p != pin_cache.pfn.end();)
    p = ::fstat(p->second->fd, &st) != 0 || st.st_nlink == 0 ? pin_cache.pfn.erase(p) : std::next(p);
  const int self = ::getpid();
  for (auto p = pin_cache.pagemaps.begin(); p != pin_cache.pagemaps.end();) {
    auto r = pin_cache.pfn.lower_bound({p->first, 0});
    const bool used = p->first == keep || p->first == self || (r != pin_cache.pfn.end() && r->first.first == p->first);
    p = used ? std::next(p) : pin_cache.pagemaps.erase(p);
  }
}

std::string pfn_path(int pid, std::uint32_t key) { return g().dir + "/pfn-" + std::to_string(pid) + "-" + std::to_string(key); }

// True when the pages behind [addr, addr+len) of a registration are still the frames it recorded.
bool local_pages_intact(const Mr* mr, std::uint64_t base_addr, std::uint64_t len) {
  if (mr->pfns.empty() || len == 0) return true;
  const std::uint64_t first = base_addr / kPage * kPage, last = (base_addr + len - 1) / kPage * kPage;
  const std::size_t i0 = (first - mr->page0) / kPage, n = (last - first) / kPage + 1;
  if (i0 + n > mr->pfns.size()) return false;
  std::vector<std::uint64_t> now;
  SharedFd pm;
  {
    std::lock_guard lk(pin_cache.mu);
    // Keyed by this process's id: a forked child must not read its parent's frames.
    pm = cached_fd(pin_cache.pagemaps, ::getpid(), "/proc/self/pagemap");
  }
  if (!pm || !read_frames(pm->fd, first, n, now)) return false;
  return std::equal(now.begin(), now.end(), mr->pfns.begin() + static_cast<std::ptrdiff_t>(i0));
}

bool remote_pages_intact(int pid, std::uint32_t key, std::uint64_t target_addr, std::uint64_t len) {
  if (!pinning_on() || len == 0) return true;
  SharedFd pmfile, file;
  {
    std::lock_guard lk(pin_cache.mu);
    pmfile = cached_fd(pin_cache.pagemaps, pid, "/proc/" + std::to_string(pid) + "/pagemap");
    auto it = pin_cache.pfn.find({pid, key});
    struct stat st{};
    // A registration that is gone (its file unlinked) no longer holds a descriptor here.
    if (it != pin_cache.pfn.end() && (::fstat(it->second->fd, &st) != 0 || st.st_nlink == 0)) {
      pin_cache.pfn.erase(it);
      it = pin_cache.pfn.end();
    }
    if (it != pin_cache.pfn.end()) {
      file = it->second;
    } else {
      const int fd = ::open(pfn_path(pid, key).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        prune_pin_cache(pid);  // a registration seen for the first time: forget those gone since
        file = pin_cache.pfn[{pid, key}] = std::make_shared<const OwnedFd>(fd);
      }
    }
  }
  const int pf = file ? file->fd : -1, pm = pmfile ? pmfile->fd : -1;
  if (pf < 0) return true;  // the owner records nothing for this registration (local access only)
  // A target that is gone cannot be checked; the copy then reports it as hardware would.
  if (pm < 0) return true;
  std::uint64_t hdr[2];
  if (::pread(pf, hdr, sizeof hdr, 0) != sizeof hdr) return false;
  const std::uint64_t first = target_addr / kPage * kPage, last = (target_addr + len - 1) / kPage * kPage;
  if (first < hdr[0]) return false;
  const std::size_t i0 = (first - hdr[0]) / kPage, n = (last - first) / kPage + 1;
  if (i0 + n > hdr[1]) return false;
  std::vector<std::uint64_t> want(n), now;
  if (::pread(pf, want.data(), n * 8, static_cast<off_t>(16 + i0 * 8)) != static_cast<ssize_t>(n * 8)) return false;
  if (!read_frames(pm, first, n, now)) return true;  // the target ended: the copy tells
  return now == want;
}

// ---- completions -------------------------------------------------------------------------------

// The async fd holds one byte while events are queued, however many there are, so a reader that
// never comes cannot fill the pipe and block the thread raising the event.
void raise_async(Ctx* c, ibv_async_event ev) {
  std::lock_guard lk(c->mu);
  c->events.push_back(ev);
  if (c->events.size() == 1 && c->async_wfd >= 0) {  // a closed context has no event descriptor
    char b = 1;
    (void)!::write(c->async_wfd, &b, 1);
  }
}

// ---- idle pollers ------------------------------------------------------------------------------
//
// The code under test busy-polls its completion queues, as it must on hardware: a server's poller
// sleeps 10 us after an empty pass, a wait sleeps 5 us between batches. Against this provider, on
// a machine that runs many servers at once, those wake-ups of idle pollers take whole CPUs from the
// tests beside them. So a poll that finds its queue empty after a continuous run of empty polls
// (idle, not merely between two completions) waits in the call until any completion of this
// process arrives, or briefly, before it reports the empty queue. A queue in use never waits and
// an arrival ends the wait at once, so what the caller sees is only a slower empty poll.
constexpr auto kIdleBeforePark = std::chrono::microseconds(500);
constexpr auto kPollRunGap = std::chrono::milliseconds(1);  // a longer pause between polls ends a run

// How long a parked poll waits at most: 2 ms, or VANTU_FAKE_VERBS_PARK_MS (a test makes it long so
// that a missed wake-up shows as a poll that never returns in time; 0 never parks, for
// measurements that must see the pollers' own wait).
long park_ms() {
  long ms = 2;
  if (const char* v = std::getenv("VANTU_FAKE_VERBS_PARK_MS")) {
    char* end = nullptr;
    const long x = std::strtol(v, &end, 10);
    if (end != v && *end == 0 && x >= 0 && x <= 3'600'000) ms = x;
  }
  return ms;
}
timespec park_limit() {
  const long ms = park_ms();
  return timespec{ms / 1000, (ms % 1000) * 1'000'000};
}

std::uint32_t completion_generation() { return __atomic_load_n(&g().cq_gen, __ATOMIC_SEQ_CST); }

// Wakes parked pollers; after each completion is added.
void completion_added() {
  __atomic_add_fetch(&g().cq_gen, 1, __ATOMIC_SEQ_CST);
  if (g().parked.load(std::memory_order_seq_cst) > 0)
    (void)::syscall(SYS_futex, &g().cq_gen, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Whether a poll that found `cq` empty ends a long enough run of empty polls; cq->mu held. A poll
// that has just waited (`after_wait`) continues the run: else the wait itself, longer than the gap
// that ends a run, would start a new one, and an idle poller would spin through another whole run
// after every wait.
bool poll_found_idle(Cq* cq, bool after_wait = false) {
  const auto now = Clock::now();
  if (cq->empty_since == Clock::time_point{} || (!after_wait && now - cq->last_empty > kPollRunGap))
    cq->empty_since = now;
  cq->last_empty = now;
  return now - cq->empty_since >= kIdleBeforePark && park_ms() != 0;
}

void inbox_rearm();

// Waits until a completion is added after `seen` was read, or the park limit passes.
void park_poller(std::uint32_t seen) {
  const timespec t = park_limit();
  add(C().parked_polls, 1);
  // Arrivals in the inbox must now be handed over at once rather than left for the next poll.
  if (g().parked.fetch_add(1, std::memory_order_seq_cst) == 0) inbox_rearm();
  (void)::syscall(SYS_futex, &g().cq_gen, FUTEX_WAIT_PRIVATE, seen, &t, nullptr, 0);
  g().parked.fetch_sub(1, std::memory_order_seq_cst);
}

void cq_push(Cq* cq, const ibv_wc& wc) {
  bool overflow = false, added = false;
  {
    std::lock_guard lk(cq->mu);
    if (cq->dead) return;
    if (cq->q.size() >= cq->cap) {
      overflow = !cq->overflowed;
      cq->overflowed = true;
    } else {
      cq->q.push_back(wc);
      added = true;
      if (cq->armed && cq->channel) {
        cq->armed = false;
        --g().armed_cqs;
        Cq* p = cq;
        (void)!::write(cq->channel->wfd, &p, sizeof p);
      }
    }
  }
  if (added) completion_added();
  if (overflow) {
    ibv_async_event ev{};
    ev.event_type = IBV_EVENT_CQ_ERR;
    ev.element.cq = reinterpret_cast<ibv_cq*>(cq);
    raise_async(cq->ctx, ev);
  }
}

// Delivers a completion, or holds it back while a stall is scripted on the device.
void deliver(Ctx* c, Cq* cq, const ibv_wc& wc) {
  int stall = 0;
  {
    std::lock_guard lk(c->dev->mu);
    if (c->dev->faults.stall_count != 0) {
      stall = c->dev->faults.stall_ms;
      if (c->dev->faults.stall_count > 0) --c->dev->faults.stall_count;
    }
  }
  {
    // Completions of one queue stay in order: nothing passes one that is held back.
    std::unique_lock lk(c->mu);
    Clock::time_point behind{};
    for (const Ctx::Delayed& d : c->delayed)
      if (d.cq == cq) behind = std::max(behind, d.due);
    if (stall > 0 || behind != Clock::time_point{}) {
      c->delayed.push_back({std::max(Clock::now() + std::chrono::milliseconds(stall), behind), cq, wc});
      lk.unlock();
      c->cv.notify_all();
      return;
    }
  }
  cq_push(cq, wc);
}

// ---- shared queues -----------------------------------------------------------------------------

std::shared_ptr<Mapping> map_file(const std::string& path, std::uint64_t magic) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  void* m = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(std::uint64_t))
    m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto map = std::make_shared<Mapping>(m, static_cast<std::size_t>(st.st_size));
  if (__atomic_load_n(static_cast<std::uint64_t*>(m), __ATOMIC_ACQUIRE) != magic) return nullptr;
  return map;
}

// Creates a shared file whole under a temporary name, then gives it its name: a sender never
// maps a half-made one.
template <class Init>
std::shared_ptr<Mapping> create_file(const std::string& path, std::size_t len, Init init) {
  static std::atomic<std::uint64_t> seq{0};
  const std::string tmp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void* m = ::ftruncate(fd, static_cast<off_t>(len)) == 0
                ? ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  ::close(fd);
  if (m == MAP_FAILED) {
    ::unlink(tmp.c_str());
    return nullptr;
  }
  auto map = std::make_shared<Mapping>(m, len);
  init(m);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return nullptr;
  }
  return map;
}

bool is_dead(const std::shared_ptr<Mapping>& m) {
  if (!m) return true;
  return m->as<shm::Record>()->magic == shm::kRecordMagic ? shm::load(m->as<shm::Record>()->dead) != 0
                                                          : shm::load(m->as<shm::Inbox>()->dead) != 0;
}

// Another queue pair's (or process's) shared file, mapped once per process; a dead one is dropped
// and looked up again, since a new owner may have taken the name.
std::shared_ptr<Mapping> peer_file(const std::string& path, std::uint64_t magic) {
  std::lock_guard lk(g().files_mu);
  auto it = g().files.find(path);
  if (it != g().files.end()) {
    if (!is_dead(it->second)) return it->second;
    g().files.erase(it);
  }
  auto m = map_file(path, magic);
  if (!m || is_dead(m)) return nullptr;
  if (g().files.size() >= 4096)
    for (auto i = g().files.begin(); i != g().files.end();) i = is_dead(i->second) ? g().files.erase(i) : std::next(i);
  g().files[path] = m;
  return m;
}

std::uint32_t pow2_at_least(std::uint32_t n) {
  std::uint32_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

std::shared_ptr<Mapping> create_record(const std::string& path, std::uint32_t qpn, int kind, std::uint32_t srqn,
                                       std::uint32_t pd, std::uint64_t dct_key, const w::PortAddr& port,
                                       std::uint32_t cap, std::uint32_t max_sge) {
  const std::uint32_t c = cap ? pow2_at_least(cap) : 0;
  const std::uint32_t sge = std::max(max_sge, 1u);
  return create_file(path, shm::record_size(c, sge), [&](void* m) {
    auto* r = static_cast<shm::Record*>(m);
    shm::init_mutex(&r->mu);
    r->owner_pid = ::getpid();
    r->qpn = qpn;
    r->kind = static_cast<std::uint32_t>(kind);
    r->state = IBV_QPS_RESET;
    r->srqn = srqn;
    r->pd = pd;
    r->dct_key = dct_key;
    r->port = port;
    r->cap = c;
    r->max_sge = sge;
    r->entries_off = (sizeof(shm::Record) + 63) / 64 * 64;
    __atomic_store_n(&r->magic, shm::kRecordMagic, __ATOMIC_RELEASE);
  });
}

void retire_record(std::shared_ptr<Mapping>& rec, const std::string& path) {
  if (!rec) return;
  auto* r = rec->as<shm::Record>();
  shm::lock(&r->mu);
  shm::store(r->dead, 1);
  r->head = r->tail;
  shm::unlock(&r->mu);
  ::unlink(path.c_str());
}

bool receive_completion(const w::Complete& m);

// Moves what senders left in the inbox to the completion queues, in order; drain_mu held.
void drain_locked() {
  Mapping* map = g().inbox.get();
  if (!map) return;
  auto* in = map->as<shm::Inbox>();
  w::Complete batch[64];
  for (;;) {
    shm::lock(&in->mu);
    const std::uint64_t n = std::min<std::uint64_t>(in->tail - in->head, std::size(batch));
    for (std::uint64_t i = 0; i < n; ++i) batch[i] = in->recs[(in->head + i) % in->cap];
    bool wake = false;
    if (n) {
      shm::store(in->head, in->head + n);
      __atomic_add_fetch(&in->seq, 1, __ATOMIC_RELEASE);
      wake = in->full_waiters != 0;
    }
    shm::unlock(&in->mu);
    if (wake) shm::futex_wake_all(&in->seq);
    if (n == 0) return;
    for (std::uint64_t i = 0; i < n; ++i) (void)receive_completion(batch[i]);
  }
}

// Pollers take arrived completions themselves: no thread switch between a message and its poller.
void drain_if_pending() {
  Mapping* map = g().inbox.get();
  if (!map) return;
  auto* in = map->as<shm::Inbox>();
  if (shm::load(in->head) == shm::load(in->tail)) return;
  std::unique_lock dl(g().drain_mu, std::try_to_lock);
  if (dl.owns_lock()) drain_locked();
}

// The inbox's own thread, for completions nobody polls for (channels, sleeping pollers).
void inbox_loop(std::shared_ptr<Mapping> map) {
  auto* in = map->as<shm::Inbox>();
  for (;;) {
    {
      std::lock_guard dl(g().drain_mu);
      drain_locked();
    }
    shm::lock(&in->mu);
    if (in->head == in->tail) {
      const std::uint32_t seen = in->seq;
      // With a channel armed or a poller parked every arrival must reach its queue now (1);
      // otherwise pollers take what arrived themselves and this thread is woken only for what
      // cannot wait for the next poll: errors (they move queue pairs to ERR) and an inbox filling
      // up (2).
      in->sleeping = g().armed_cqs.load() > 0 || g().parked.load() > 0 ? 1 : 2;
      shm::unlock(&in->mu);
      shm::futex_wait(&in->seq, seen, nullptr);
      shm::lock(&in->mu);
      in->sleeping = 0;
    }
    shm::unlock(&in->mu);
  }
}

// Appends a receive completion to its process's inbox. A full inbox (its owner stalled) is waited
// on while its owner lives.
void push_completion(const std::shared_ptr<Mapping>& map, int pid, const w::Complete& c) {
  if (!map) return;
  auto* in = map->as<shm::Inbox>();
  shm::lock(&in->mu);
  while (in->tail - in->head >= in->cap) {
    if (shm::load(in->dead)) return shm::unlock(&in->mu);
    ++in->full_waiters;
    const std::uint32_t seen = in->seq;
    shm::unlock(&in->mu);
    const timespec check{0, 100'000'000};  // to notice an owner that ended without the broker
    shm::futex_wait(&in->seq, seen, &check);
    shm::lock(&in->mu);
    --in->full_waiters;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return shm::unlock(&in->mu);
  }
  in->recs[in->tail % in->cap] = c;
  shm::store(in->tail, in->tail + 1);
  __atomic_add_fetch(&in->seq, 1, __ATOMIC_RELEASE);
  const bool wake = in->sleeping == 1 ||
                    (in->sleeping == 2 && (c.status != 0 || in->tail - in->head >= in->cap / 2));
  shm::unlock(&in->mu);
  if (wake) shm::futex_wake_all(&in->seq);
}

// Arming a channel makes the inbox thread deliver every arrival at once from now on.
void inbox_rearm() {
  Mapping* map = g().inbox.get();
  if (!map) return;
  auto* in = map->as<shm::Inbox>();
  shm::lock(&in->mu);
  __atomic_add_fetch(&in->seq, 1, __ATOMIC_RELEASE);
  shm::unlock(&in->mu);
  shm::futex_wake_all(&in->seq);
}

// ---- queue pairs: broker view ------------------------------------------------------------------

void fill_port_addr(Ctx* c, unsigned port, w::PortAddr& a) {
  std::memset(&a, 0, sizeof a);
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, port ? port : 1);
  if (!p) return;
  a.ethernet = p->ethernet;
  a.lid = p->lid;
  a.ngids = static_cast<std::uint32_t>(std::min<std::size_t>(p->gids.size(), w::kMaxGids));
  for (std::uint32_t i = 0; i < a.ngids; ++i) std::memcpy(a.gids[i], p->gids[i].gid.raw, 16);
}

void publish(Qp* q) {
  w::QpUpdate u{};
  u.qpn = q->qx.qp_base.qp_num;
  u.state = q->attr.qp_state;
  u.dest_qpn = q->attr.dest_qp_num;
  u.access = static_cast<std::uint32_t>(q->attr.qp_access_flags);
  u.is_global = q->attr.ah_attr.is_global;
  u.min_rnr_timer = q->attr.min_rnr_timer;
  u.dlid = q->attr.ah_attr.dlid;
  std::memcpy(u.dgid, q->attr.ah_attr.grh.dgid.raw, 16);
  fill_port_addr(q->ctx, q->attr.port_num, u.port);
  u.sq_psn = q->attr.sq_psn;
  u.rq_psn = q->attr.rq_psn;
  std::int32_t rc = 0;
  (void)rpc_value(w::kQpUpdate, &u, sizeof u, rc);
  if (!q->record) return;
  auto* r = q->record->as<shm::Record>();
  std::vector<std::uint64_t> flushed;
  // Completions that arrived before the change go first; nothing new can be taken while it is made.
  std::unique_lock dl(g().drain_mu, std::defer_lock);
  if (u.state == IBV_QPS_ERR) {
    dl.lock();
    drain_locked();
  }
  shm::lock(&r->mu);
  r->state = u.state;
  r->dest_qpn = u.dest_qpn;
  r->rq_psn = u.rq_psn;
  r->min_rnr_timer = u.min_rnr_timer;
  r->access = u.access;
  r->port = u.port;
  // ERR flushes the posted receives with completions; RESET drops them.
  if (u.state == IBV_QPS_ERR || u.state == IBV_QPS_RESET) {
    for (std::uint64_t i = r->head; i != r->tail; ++i) flushed.push_back(shm::slot_at(r, i)->wr_id);
    shm::store(r->head, r->tail);
  }
  shm::unlock(&r->mu);
  if (u.state != IBV_QPS_ERR) return;
  for (std::uint64_t id : flushed) {
    ibv_wc wc{};
    wc.wr_id = id;
    wc.status = IBV_WC_WR_FLUSH_ERR;
    wc.opcode = IBV_WC_RECV;
    wc.qp_num = q->qx.qp_base.qp_num;
    add(C().error_completions, 1);
    deliver(q->ctx, q->rcq, wc);
  }
}

ibv_wc_opcode wc_opcode(ibv_wr_opcode op) {
  switch (op) {
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_WRITE_WITH_IMM: return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ: return IBV_WC_RDMA_READ;
    case IBV_WR_BIND_MW: return IBV_WC_BIND_MW;
    default: return IBV_WC_SEND;
  }
}

void send_cqe(Qp* q, const Wr& wr, int status, std::uint32_t len) {
  ibv_wc wc{};
  wc.wr_id = wr.wr_id;
  wc.status = static_cast<ibv_wc_status>(status);
  wc.opcode = wc_opcode(wr.op);
  wc.qp_num = q->qx.qp_base.qp_num;
  wc.byte_len = len;
  if (status != IBV_WC_SUCCESS) add(C().error_completions, 1);
  deliver(q->ctx, q->scq, wc);
}

// Moves a queue pair to ERR: work not yet done completes flushed, and so do posted receives.
void to_error(Qp* q) {
  q->attr.qp_state = IBV_QPS_ERR;
  q->qx.qp_base.state = IBV_QPS_ERR;
  while (!q->pending.empty()) {
    send_cqe(q, q->pending.front(), IBV_WC_WR_FLUSH_ERR, 0);
    q->pending.pop_front();
  }
  publish(q);
}

// ---- transfers ---------------------------------------------------------------------------------

Mr* find_mr(std::uint32_t key) {
  std::lock_guard lk(g().mu);
  auto it = g().mrs.find(key);
  return it == g().mrs.end() || it->second->dead ? nullptr : it->second;
}

// Checks the local scatter list and turns it into this process's addresses.
int local_iov(Qp* q, const Wr& wr, bool writes_local, std::vector<iovec>& iov, std::uint64_t& total) {
  total = 0;
  iov.clear();
  if (wr.flags & IBV_SEND_INLINE) {
    total = wr.inline_data.size();
    if (total) iov.push_back({const_cast<char*>(wr.inline_data.data()), total});
    return 0;
  }
  for (const ibv_sge& s : wr.sg) {
    total += s.length;
    if (s.length == 0) continue;
    Mr* mr = find_mr(s.lkey);
    if (!mr || mr->pd != q->pd) return IBV_WC_LOC_PROT_ERR;
    const std::uint64_t iova = reinterpret_cast<std::uintptr_t>(mr->mr.addr);
    if (s.addr < iova || s.length > mr->mr.length || s.addr - iova > mr->mr.length - s.length)
      return IBV_WC_LOC_PROT_ERR;
    if (writes_local && !(mr->access & IBV_ACCESS_LOCAL_WRITE)) return IBV_WC_LOC_PROT_ERR;
    const std::uint64_t base = mr->page0 + (iova % kPage) + (s.addr - iova);
    if (!local_pages_intact(mr, base, s.length)) {
      add(C().stale_registrations, 1);
      return IBV_WC_LOC_PROT_ERR;
    }
    iov.push_back({reinterpret_cast<void*>(base), s.length});
  }
  if (total > kMaxMsg) return IBV_WC_LOC_LEN_ERR;
  return 0;
}

// Copies between this process's pieces and another process's pieces.
int copy(bool write, int pid, std::vector<iovec> local, std::vector<iovec> remote) {
  std::size_t li = 0, ri = 0;
  while (li < local.size() && ri < remote.size()) {
    const std::size_t lc = std::min<std::size_t>(local.size() - li, IOV_MAX);
    const std::size_t rc = std::min<std::size_t>(remote.size() - ri, IOV_MAX);
    ssize_t n = write ? ::process_vm_writev(pid, &local[li], lc, &remote[ri], rc, 0)
                      : ::process_vm_readv(pid, &local[li], lc, &remote[ri], rc, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESRCH) return IBV_WC_RETRY_EXC_ERR;
      if (errno == EFAULT) return IBV_WC_REM_ACCESS_ERR;
      std::fprintf(stderr, "fake verbs: process_vm_%sv: %s\n", write ? "write" : "read", std::strerror(errno));
      return IBV_WC_RETRY_EXC_ERR;
    }
    if (n == 0) return IBV_WC_REM_ACCESS_ERR;
    auto advance = [](std::vector<iovec>& v, std::size_t& i, std::size_t k) {
      while (k > 0 && i < v.size()) {
        const std::size_t t = std::min(k, v[i].iov_len);
        v[i].iov_base = static_cast<char*>(v[i].iov_base) + t;
        v[i].iov_len -= t;
        k -= t;
        if (v[i].iov_len == 0) ++i;
      }
    };
    std::size_t k = static_cast<std::size_t>(n);
    advance(local, li, k);
    advance(remote, ri, k);
    while (li < local.size() && local[li].iov_len == 0) ++li;
    while (ri < remote.size() && remote[ri].iov_len == 0) ++ri;
  }
  return 0;
}

w::Target target_of(Qp* q, const Wr& wr) {
  w::Target t{};
  t.src_qpn = q->qx.qp_base.qp_num;
  if (q->kind == w::kDci) {
    t.is_dc = 1;
    t.dctn = wr.dctn;
    t.dc_key = wr.dc_key;
    if (wr.ah) {
      t.is_global = wr.ah->attr.is_global;
      t.dlid = wr.ah->attr.dlid;
      std::memcpy(t.dgid, wr.ah->attr.grh.dgid.raw, 16);
    }
  }
  t.rkey = wr.rkey;
  t.addr = wr.raddr;
  return t;
}

std::uint64_t generation_now() {
  return g().generation ? __atomic_load_n(g().generation, __ATOMIC_ACQUIRE) : 0;
}

// True while the region holding `key` in `slot` is registered.
bool key_live(std::uint32_t slot, std::uint32_t key) {
  const std::uint32_t* k = g().key_slots;
  return k && slot != 0 && slot < w::kKeySlots && __atomic_load_n(&k[slot], __ATOMIC_SEQ_CST) == key;
}

// One transfer into or out of another process's region, entered before its key is checked and
// left once its bytes have moved (see wire::kAccessEntries). The entry is published before the key
// is read, and a deregistration clears the key before it reads the entries: of the two, at least
// one sees the other, so either the transfer finds the key gone or the deregistration waits for it.
class TransferEntry {
 public:
  explicit TransferEntry(std::uint32_t slot) {
    std::uint64_t* t = g().transfers;
    if (!t || slot == 0) return;
    const std::uint64_t mine = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32) | slot;
    // Each thread starts from an entry of its own (threads of one process in turn, processes
    // spread by their id), so that an uncontended transfer finds its entry free at once.
    static std::atomic<std::uint32_t> threads{0};
    thread_local const std::uint32_t home =
        (threads.fetch_add(1, std::memory_order_relaxed) + static_cast<std::uint32_t>(::getpid()) * 40503u) %
        w::kAccessEntries;
    std::uint32_t i = home;
    for (std::uint32_t tries = 0;; ++tries) {
      std::uint64_t* e = &t[std::size_t{i} * w::kAccessStride];
      std::uint64_t free_entry = 0;
      if (__atomic_load_n(e, __ATOMIC_RELAXED) == 0 &&
          __atomic_compare_exchange_n(e, &free_entry, mine, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        entry_ = e;
        return;
      }
      i = (i + 1) % w::kAccessEntries;
      if (tries % w::kAccessEntries == w::kAccessEntries - 1) std::this_thread::yield();  // all taken: wait
    }
  }
  ~TransferEntry() {
    if (entry_) __atomic_store_n(entry_, 0, __ATOMIC_RELEASE);
  }
  TransferEntry(const TransferEntry&) = delete;
  TransferEntry& operator=(const TransferEntry&) = delete;

 private:
  std::uint64_t* entry_ = nullptr;
};

// After the key in `slot` was cleared: waits until no transfer that may have seen it is still
// moving bytes. The entry of a process that ended is freed here.
void wait_for_transfers(std::uint32_t slot) {
  std::uint64_t* t = g().transfers;
  if (!t || slot == 0) return;
  for (std::uint32_t i = 0; i < w::kAccessEntries; ++i) {
    std::uint64_t* e = &t[std::size_t{i} * w::kAccessStride];
    for (;;) {
      std::uint64_t v = __atomic_load_n(e, __ATOMIC_SEQ_CST);
      if (v == 0 || static_cast<std::uint32_t>(v) != slot) break;
      const int pid = static_cast<int>(v >> 32);
      if (pid != ::getpid() && w::process_ended(pid)) {
        (void)__atomic_compare_exchange_n(e, &v, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
        break;
      }
      std::this_thread::yield();
    }
  }
}

// A scripted hold between the check of a transfer's key and the copy of its bytes.
void hold_transfer(Qp* q) {
  int ms = 0;
  {
    std::lock_guard lk(q->ctx->dev->mu);
    Faults& f = q->ctx->dev->faults;
    if (f.hold_count == 0) return;
    if (f.hold_count > 0) --f.hold_count;
    ms = f.hold_ms;
  }
  add(C().held_transfers, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));

}

// A resolution the broker gave for this queue pair, target and region stays true until the
// broker's generation moves or the region goes; only the bounds differ from one request to the next.
bool cached_resolve(Qp* q, const w::Target& t, w::ResolveReply& r) {
  const std::uint64_t gen = generation_now();
  if (gen == 0) return false;
  for (const Qp::Resolved& c : q->resolved) {
    if (c.rkey != t.rkey || c.access != t.access || c.dctn != t.dctn || c.dc_key != t.dc_key ||
        c.is_global != t.is_global || c.dlid != t.dlid || std::memcmp(c.dgid, t.dgid, 16) != 0)
      continue;
    if (c.reply.generation != gen || !key_live(c.reply.slot, c.rkey)) return false;
    const w::ResolveReply& x = c.reply;
    if (t.addr < x.mr_addr || t.len > x.mr_len || t.addr - x.mr_addr > x.mr_len - t.len) return false;
    r = x;
    r.target_addr = t.addr - x.mr_addr + x.mr_base;
    return true;
  }
  return false;
}

void remember(Qp* q, const w::Target& t, const w::ResolveReply& r) {
  if (r.generation == 0) return;
  Qp::Resolved c{t.rkey, t.access, t.dctn, t.dc_key, t.is_global, t.dlid, {}, r};
  std::memcpy(c.dgid, t.dgid, 16);
  for (Qp::Resolved& x : q->resolved)
    if (x.rkey == c.rkey && x.access == c.access && x.dctn == c.dctn && x.dc_key == c.dc_key) return void(x = c);
  if (q->resolved.size() >= 8) q->resolved.erase(q->resolved.begin());
  q->resolved.push_back(c);
}

double rnr_ms(unsigned timer) {
  static const double table[32] = {655.36, 0.01, 0.02, 0.03, 0.04, 0.06, 0.08, 0.12, 0.16, 0.24, 0.32,
                                   0.48,   0.64, 0.96, 1.28, 1.92, 2.56, 3.84, 5.12, 7.68, 10.24, 15.36,
                                   20.48,  30.72, 40.96, 61.44, 81.92, 122.88, 163.84, 245.76, 327.68, 491.52};
  return table[timer & 31];
}

bool addresses(const std::uint8_t* dgid, std::uint16_t dlid, bool is_global, const w::PortAddr& port) {
  if (port.ethernet) {
    if (!is_global) return false;
    for (std::uint32_t i = 0; i < port.ngids && i < w::kMaxGids; ++i)
      if (std::memcmp(port.gids[i], dgid, 16) == 0) return true;
    return false;
  }
  return dlid != 0 && dlid == port.lid;
}

// What a responder's hardware accepts: its connected RC peer with the expected sequence number on
// an address of its port, or (DC target) the right key on an address of its port. Anything else
// is never acknowledged, which the requester sees as retries exhausted. Record lock held.
bool accepts(const Qp* q, const w::Target& t, const shm::Record& r) {
  if (q->kind == w::kDci) {
    if (r.kind != w::kDct || r.state < IBV_QPS_RTR || r.state > IBV_QPS_SQD) return false;
    return addresses(t.dgid, t.dlid, t.is_global, r.port) && r.dct_key == t.dc_key;
  }
  if (r.kind != w::kRc || (r.state != IBV_QPS_RTR && r.state != IBV_QPS_RTS)) return false;
  if (r.dest_qpn != q->qx.qp_base.qp_num || r.rq_psn != q->attr.sq_psn) return false;
  return addresses(q->attr.ah_attr.grh.dgid.raw, q->attr.ah_attr.dlid, q->attr.ah_attr.is_global, r.port);
}

// This queue pair's mapped view of a responder, looked up again once it is gone. q->mu held.
Qp::Peer* peer_of(Qp* q, std::uint32_t qpn) {
  Qp::Peer* p = nullptr;
  for (Qp::Peer& x : q->peers)
    if (x.qpn == qpn) p = &x;
  if (p && !is_dead(p->rec)) return p;
  auto rec = peer_file(shm::qp_file(g().shm_dir, qpn), shm::kRecordMagic);
  if (!rec) {
    if (p) q->peers.erase(q->peers.begin() + (p - q->peers.data()));
    return nullptr;
  }
  if (!p) {
    if (q->peers.size() >= 8) q->peers.erase(q->peers.begin());
    p = &q->peers.emplace_back();
  }
  *p = Qp::Peer{};
  p->qpn = qpn;
  p->rec = std::move(rec);
  return p;
}

struct Taken {
  int pid = 0;
  std::uint32_t qpn = 0;
  std::uint64_t wr_id = 0;
  std::int32_t status = 0;
  std::vector<w::Sge> sges;
};

// Takes the responder's oldest posted receive: 0, kRnr (with its timer) or a completion status.
int take_receive(Qp* q, const w::Target& t, Qp::Peer& p, Taken& out, unsigned& rnr_timer) {
  auto* r = p.rec->as<shm::Record>();
  shm::lock(&r->mu);
  if (shm::load(r->dead) || !accepts(q, t, *r)) {
    shm::unlock(&r->mu);
    return IBV_WC_RETRY_EXC_ERR;
  }
  out.pid = r->owner_pid;
  out.qpn = r->qpn;
  const std::uint32_t srqn = r->srqn, timer = r->min_rnr_timer;
  shm::Record* qr = r;
  if (srqn) {
    shm::unlock(&r->mu);
    if (p.srqn != srqn || is_dead(p.srq)) {
      p.srq = peer_file(shm::srq_file(g().shm_dir, srqn), shm::kRecordMagic);
      p.srqn = srqn;
    }
    if (!p.srq) return IBV_WC_RETRY_EXC_ERR;
    qr = p.srq->as<shm::Record>();
    shm::lock(&qr->mu);
    if (shm::load(qr->dead)) {
      shm::unlock(&qr->mu);
      return IBV_WC_RETRY_EXC_ERR;
    }
  }
  if (qr->head == qr->tail) {
    shm::unlock(&qr->mu);
    rnr_timer = timer;
    return w::kRnr;
  }
  const shm::Slot* sl = shm::slot_at(qr, qr->head);
  out.wr_id = sl->wr_id;
  out.status = sl->status;
  out.sges.assign(shm::sges(sl), shm::sges(sl) + std::min(sl->nsge, qr->max_sge));
  shm::store(qr->head, qr->head + 1);
  shm::unlock(&qr->mu);
  return 0;
}

// Delivers a message into the peer's oldest posted receive. kRnr when none is posted.
int deliver_send(Qp* q, Wr& wr, const std::vector<iovec>& iov, std::uint64_t total, bool with_imm_only,
                 unsigned& rnr_timer) {
  const w::Target t = target_of(q, wr);
  Qp::Peer* peer = peer_of(q, q->kind == w::kDci ? wr.dctn : q->attr.dest_qp_num);
  if (!peer) return IBV_WC_RETRY_EXC_ERR;
  Taken r;
  if (int st = take_receive(q, t, *peer, r, rnr_timer)) return st;
  if (peer->pid != r.pid || !peer->inbox || is_dead(peer->inbox)) {
    peer->pid = r.pid;
    peer->inbox = peer_file(shm::inbox_file(g().shm_dir, r.pid), shm::kInboxMagic);
  }
  // The copy names only the bytes the message fills: the kernel pins every page of the ranges it
  // is given before copying, so naming a whole 1 MiB receive buffer for a 100-byte reply would
  // charge each SEND for 256 pages an adapter never touches.
  std::vector<iovec> remote;
  std::uint64_t room = 0;
  for (const w::Sge& s : r.sges) {
    const std::uint64_t want = total > room ? std::min<std::uint64_t>(s.len, total - room) : 0;
    room += s.len;
    if (want) remote.push_back({reinterpret_cast<void*>(s.addr), want});
  }
  w::Complete c{};
  c.pid = r.pid;
  c.qpn = r.qpn;
  c.wr_id = r.wr_id;
  c.src_qp = q->qx.qp_base.qp_num;
  c.opcode = with_imm_only ? IBV_WC_RECV_RDMA_WITH_IMM : IBV_WC_RECV;
  if (wr.op == IBV_WR_SEND_WITH_IMM || wr.op == IBV_WR_RDMA_WRITE_WITH_IMM) {
    c.wc_flags = IBV_WC_WITH_IMM;
    c.imm = wr.imm;
  }
  {
    std::lock_guard lk(q->ctx->dev->mu);
    PortDesc* p = port_of(q->ctx, q->attr.port_num);
    c.slid = p ? p->lid : 0;
  }
  int status = 0;
  if (r.status != 0) {
    c.status = static_cast<std::uint32_t>(r.status);
    status = IBV_WC_REM_OP_ERR;
  } else if (!with_imm_only && total > room) {
    c.status = IBV_WC_LOC_LEN_ERR;
    status = IBV_WC_REM_INV_REQ_ERR;
  } else if (!with_imm_only && total > 0) {
    status = copy(true, r.pid, iov, remote);
    if (status != 0) c.status = IBV_WC_LOC_PROT_ERR;
  }
  c.byte_len = c.status == 0 && !with_imm_only ? static_cast<std::uint32_t>(total) : 0;
  push_completion(peer->inbox, r.pid, c);
  return status;
}

// ---- memory windows ----------------------------------------------------------------------------

// A consistent copy of a window's entry (its owner may be changing it).
w::WindowEntry read_window(std::uint32_t slot) {
  const w::WindowEntry& e = g().windows[slot];
  w::WindowEntry v{};
  for (;;) {
    const std::uint32_t s0 = __atomic_load_n(&e.seq, __ATOMIC_ACQUIRE);
    if (s0 & 1) {
      std::this_thread::yield();
      continue;
    }
    v.key = __atomic_load_n(&e.key, __ATOMIC_SEQ_CST);
    v.owner_pid = __atomic_load_n(&e.owner_pid, __ATOMIC_RELAXED);
    v.pd = __atomic_load_n(&e.pd, __ATOMIC_RELAXED);
    v.access = __atomic_load_n(&e.access, __ATOMIC_RELAXED);
    v.mr_key = __atomic_load_n(&e.mr_key, __ATOMIC_RELAXED);
    v.addr = __atomic_load_n(&e.addr, __ATOMIC_RELAXED);
    v.len = __atomic_load_n(&e.len, __ATOMIC_RELAXED);
    v.base = __atomic_load_n(&e.base, __ATOMIC_RELAXED);
    v.frames = __atomic_load_n(&e.frames, __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (__atomic_load_n(&e.seq, __ATOMIC_RELAXED) == s0) return v;
  }
}

// Sets a window's entry, as the adapter does when a bind runs; m->mu held. Then waits until no
// transfer that passed the old key's check still moves bytes, so the bind (or unbind) completes
// only once nothing written with the old key can land.
void write_window(Mw* m, std::uint32_t key, const Mr* mr, std::uint64_t addr, std::uint64_t len, unsigned access) {
  w::WindowEntry& e = g().windows[m->slot];
  const std::uint32_t s0 = __atomic_load_n(&e.seq, __ATOMIC_RELAXED);
  __atomic_store_n(&e.seq, s0 + 1, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_release);
  std::uint64_t base = 0;
  if (mr) {
    const std::uint64_t iova = reinterpret_cast<std::uintptr_t>(mr->mr.addr);
    base = mr->page0 + (iova % kPage) + (addr - iova);
  }
  __atomic_store_n(&e.pd, m->pd->id, __ATOMIC_RELAXED);
  __atomic_store_n(&e.access, access, __ATOMIC_RELAXED);
  __atomic_store_n(&e.mr_key, mr ? mr->mr.lkey : 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&e.addr, addr, __ATOMIC_RELAXED);
  __atomic_store_n(&e.len, len, __ATOMIC_RELAXED);
  __atomic_store_n(&e.base, base, __ATOMIC_RELAXED);
  __atomic_store_n(&e.frames, mr && mr->frames_published ? 1u : 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&e.key, key, __ATOMIC_SEQ_CST);
  __atomic_store_n(&e.seq, s0 + 2, __ATOMIC_RELEASE);
  wait_for_transfers(w::window_transfer_slot(m->slot));
}

// Runs a window bind work request: the checks an adapter makes when it executes one, then the
// window's new key, range and access. A length of 0 unbinds.
int run_bind(Qp* q, const Wr& wr) {
  const Wr::Bind& b = wr.bind;
  Mw* m = b.mw;
  if (!m || m->dead || m->pd != q->pd) return IBV_WC_MW_BIND_ERR;
  std::lock_guard lk(m->mu);
  if (b.len != 0) {
    Mr* mr = b.mr;
    if (!mr || mr->dead || mr->pd != m->pd || !(mr->access & IBV_ACCESS_MW_BIND)) return IBV_WC_MW_BIND_ERR;
    const std::uint64_t iova = reinterpret_cast<std::uintptr_t>(mr->mr.addr);
    if (b.addr < iova || b.len > mr->mr.length || b.addr - iova > mr->mr.length - b.len) return IBV_WC_MW_BIND_ERR;
    // Remote write and atomics through a window need local write on its region.
    if ((b.access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) && !(mr->access & IBV_ACCESS_LOCAL_WRITE))
      return IBV_WC_MW_BIND_ERR;
  }
  Mr* next = b.len != 0 ? b.mr : nullptr;
  if (next) ++next->bound_windows;
  write_window(m, next ? b.rkey : 0u, next, next ? b.addr : 0, next ? b.len : 0, next ? b.access : 0);
  if (m->bound) --m->bound->bound_windows;
  m->bound = next;
  add(C().binds, 1);
  return 0;
}

// Where a one-sided transfer with a window key lands: the responder must accept the requester and
// share the window's protection domain and process, the window must be bound with this very key
// over the whole range and grant the access, and so must the responder queue pair. Checked from
// the responder's record and the window's entry, as a responder's hardware does, with no broker.
// `entered` is published before the key is read, so an unbind either sees this transfer or this
// transfer sees the unbind. `frames_key`: the registration whose page frames the transfer checks,
// as it would through that registration's own key.
int window_target(Qp* q, const Wr& wr, const w::Target& t, std::optional<TransferEntry>& entered, w::ResolveReply& r,
                  std::uint32_t& frames_key) {
  if (!g().windows) return IBV_WC_REM_ACCESS_ERR;
  const std::uint32_t slot = w::window_slot(t.rkey);
  if (slot >= w::kWindowSlots) return IBV_WC_REM_ACCESS_ERR;
  Qp::Peer* peer = peer_of(q, q->kind == w::kDci ? wr.dctn : q->attr.dest_qp_num);
  if (!peer) return IBV_WC_RETRY_EXC_ERR;
  auto* rec = peer->rec->as<shm::Record>();
  shm::lock(&rec->mu);
  const bool ok = !shm::load(rec->dead) && accepts(q, t, *rec);
  const int pid = rec->owner_pid;
  const std::uint32_t pd = rec->pd, qp_access = rec->access;
  shm::unlock(&rec->mu);
  if (!ok) return IBV_WC_RETRY_EXC_ERR;
  entered.emplace(w::window_transfer_slot(slot));
  const w::WindowEntry v = read_window(slot);
  const bool bounds = t.addr >= v.addr && t.len <= v.len && t.addr - v.addr <= v.len - t.len;
  if (v.key != t.rkey || v.owner_pid != pid || v.pd != pd || !bounds || (v.access & t.access) != t.access ||
      (qp_access & t.access) != t.access)
    return w::process_ended(pid) ? IBV_WC_RETRY_EXC_ERR : IBV_WC_REM_ACCESS_ERR;
  r = w::ResolveReply{};
  r.pid = pid;
  r.dest_qpn = peer->qpn;
  r.slot = w::window_transfer_slot(slot);
  r.target_addr = t.addr - v.addr + v.base;
  r.frames = v.frames;
  frames_key = v.mr_key;
  return 0;
}

// True while the window key of a transfer still opens its window.
bool window_key_live(std::uint32_t rkey) {
  return g().windows && __atomic_load_n(&g().windows[w::window_slot(rkey)].key, __ATOMIC_SEQ_CST) == rkey;
}

// Runs one work request; answers its completion status, or kRnr with the wait before a retry.
int execute(Qp* q, Wr& wr, unsigned& rnr_timer, bool& injected) {
  {
    std::lock_guard lk(q->ctx->dev->mu);
    Faults& f = q->ctx->dev->faults;
    if (f.fail_op_count != 0 && f.fail_op == static_cast<int>(wr.op) && wr.op == IBV_WR_BIND_MW) {
      if (f.fail_op_count > 0) --f.fail_op_count;
      injected = true;
      return f.fail_op_status;
    }
  }
  if (wr.op == IBV_WR_BIND_MW) return run_bind(q, wr);
  {
    std::lock_guard lk(q->ctx->dev->mu);
    Faults& f = q->ctx->dev->faults;
    if (f.next_status_count != 0) {
      if (f.next_status_count > 0) --f.next_status_count;
      injected = true;
      return f.next_status;
    }
    if (f.fail_op_count != 0 && f.fail_op == static_cast<int>(wr.op)) {
      if (f.fail_op_count > 0) --f.fail_op_count;
      injected = true;
      return f.fail_op_status;
    }
  }
  const bool read = wr.op == IBV_WR_RDMA_READ;
  std::vector<iovec> iov;
  std::uint64_t total = 0;
  if (int st = local_iov(q, wr, read, iov, total)) return st;
  if (wr.op == IBV_WR_SEND || wr.op == IBV_WR_SEND_WITH_IMM) return deliver_send(q, wr, iov, total, false, rnr_timer);

  w::Target t = target_of(q, wr);
  t.len = total;
  t.access = read ? IBV_ACCESS_REMOTE_READ : IBV_ACCESS_REMOTE_WRITE;
  w::ResolveReply r{};
  // From the key check until the bytes have moved, the region's deregistration (the window's
  // unbind) waits for this transfer.
  std::optional<TransferEntry> entered;
  const bool window = w::is_window_key(t.rkey);
  std::uint32_t frames_key = wr.rkey;
  if (window) {
    if (int st = window_target(q, wr, t, entered, r, frames_key)) return st;
  } else {
    if (!cached_resolve(q, t, r)) {
      add(C().resolves, 1);
      if (!rpc_value(w::kResolve, &t, sizeof t, r)) return IBV_WC_RETRY_EXC_ERR;
      if (r.status != 0) return r.status;
      remember(q, t, r);
    }
    // The owner may have let the region go while the answer was on its way, or ended.
    entered.emplace(r.slot);
    if (!key_live(r.slot, t.rkey)) return w::process_ended(r.pid) ? IBV_WC_RETRY_EXC_ERR : IBV_WC_REM_ACCESS_ERR;
  }
  if (r.frames && !remote_pages_intact(r.pid, frames_key, r.target_addr, total)) {
    if (w::process_ended(r.pid)) return IBV_WC_RETRY_EXC_ERR;
    add(C().stale_registrations, 1);
    return IBV_WC_REM_ACCESS_ERR;
  }
  hold_transfer(q);
  if (wr.op == IBV_WR_RDMA_WRITE_WITH_IMM) {
    // The immediate needs a receive; take it before any byte moves so a retry repeats nothing.
    int st = total ? copy(true, r.pid, iov, {{reinterpret_cast<void*>(r.target_addr), total}}) : 0;
    if (st) return st;
    return deliver_send(q, wr, iov, total, true, rnr_timer);
  }
  if (total == 0) return 0;
  if (int st = copy(!read, r.pid, iov, {{reinterpret_cast<void*>(r.target_addr), total}})) return st;
  // A region deregistered while its bytes were being read may have been handed on and rewritten
  // under the copy: hardware fails such a read rather than deliver it.
  if (read && !(window ? window_key_live(t.rkey) : key_live(r.slot, t.rkey))) {
    add(C().stale_registrations, 1);
    return IBV_WC_REM_ACCESS_ERR;
  }
  bool flip = false;
  {
    std::lock_guard lk(q->ctx->dev->mu);
    Faults& f = q->ctx->dev->faults;
    if (f.flip_count != 0 && f.flip_op == static_cast<int>(wr.op)) {
      if (f.flip_count > 0) --f.flip_count;
      flip = true;
    }
  }
  if (flip) {
    // The byte lands inverted where the data went: in the responder for a WRITE, here for a READ.
    unsigned char b = 0;
    iovec one{&b, 1};
    iovec there{reinterpret_cast<void*>(r.target_addr), 1};
    if (read) {
      *static_cast<unsigned char*>(iov.front().iov_base) ^= 0xff;
    } else if (::process_vm_readv(r.pid, &one, 1, &there, 1, 0) == 1) {
      b ^= 0xff;
      (void)::process_vm_writev(r.pid, &one, 1, &there, 1, 0);
    }
  }
  return 0;
}

void schedule(Qp* q) {
  Ctx* c = q->ctx;
  {
    std::lock_guard lk(c->mu);
    if (std::find(c->waiting.begin(), c->waiting.end(), q) == c->waiting.end()) c->waiting.push_back(q);
  }
  c->cv.notify_all();
}

// Runs queued work in order until it is done or waits on a receiver-not-ready; q->mu held.
void pump(Qp* q) {
  while (!q->pending.empty() && !q->dead) {
    if (q->attr.qp_state == IBV_QPS_ERR) return to_error(q);
    Wr& wr = q->pending.front();
    if (wr.due != Clock::time_point{} && Clock::now() < wr.due) return schedule(q);
    unsigned timer = 0;
    const std::uint64_t len = [&] {
      std::uint64_t t = 0;
      if (wr.flags & IBV_SEND_INLINE) return static_cast<std::uint64_t>(wr.inline_data.size());
      for (auto& s : wr.sg) t += s.length;
      return t;
    }();
    int st;
    if (wr.final_status >= 0) {
      st = wr.final_status;
    } else {
      bool injected = false;
      st = execute(q, wr, timer, injected);
      if (st == IBV_WC_RETRY_EXC_ERR && !injected) {
        // An unreachable responder is retried retry_cnt times, each after the local ACK
        // timeout (4.096 us x 2^timeout; 0 waits for ever), before the error completes.
        wr.final_status = st;
        wr.due = q->attr.timeout == 0
                     ? Clock::time_point::max()
                     : Clock::now() + std::chrono::microseconds(static_cast<long long>(
                                          4.096 * std::ldexp(1.0, q->attr.timeout) * (q->attr.retry_cnt + 1)));
        return schedule(q);
      }
    }
    if (st == w::kRnr) {
      // rnr_retry 7 means retry for ever.
      if (q->attr.rnr_retry == 7 || wr.rnr_tries < q->attr.rnr_retry) {
        ++wr.rnr_tries;
        add(C().rnr_retries, 1);
        wr.due = Clock::now() + std::chrono::microseconds(static_cast<long>(rnr_ms(timer) * 1000));
        return schedule(q);
      }
      st = IBV_WC_RNR_RETRY_EXC_ERR;
    }
    Wr done = std::move(wr);
    q->pending.pop_front();
    if (st != 0) {
      send_cqe(q, done, st, 0);
      to_error(q);
      return;
    }
    if ((done.flags & IBV_SEND_SIGNALED) || q->sq_sig_all)
      send_cqe(q, done, 0, done.op == IBV_WR_RDMA_READ ? static_cast<std::uint32_t>(len) : 0);
  }
}

void worker(Ctx* c) {
  std::unique_lock lk(c->mu);
  while (!c->stop) {
    auto next = Clock::now() + std::chrono::milliseconds(100);
    auto now = Clock::now();
    std::vector<Ctx::Delayed> ready;
    for (auto it = c->delayed.begin(); it != c->delayed.end();) {
      if (it->due <= now) {
        ready.push_back(*it);
        it = c->delayed.erase(it);
      } else {
        next = std::min(next, it->due);
        ++it;
      }
    }
    std::vector<Qp*> qs, failing;
    qs.swap(c->waiting);
    failing.swap(c->to_fail);
    lk.unlock();
    for (auto& d : ready) cq_push(d.cq, d.wc);
    for (Qp* q : failing) {
      std::lock_guard ql(q->mu);
      if (!q->dead && q->attr.qp_state != IBV_QPS_ERR && q->attr.qp_state != IBV_QPS_RESET) to_error(q);
    }
    for (Qp* q : qs) {
      std::lock_guard ql(q->mu);
      if (!q->dead && !q->pending.empty()) {
        if (q->pending.front().due <= Clock::now()) pump(q);
        else schedule(q);
      }
    }
    lk.lock();
    for (Qp* q : c->waiting) {
      std::unique_lock ql(q->mu, std::try_to_lock);
      if (ql.owns_lock() && !q->pending.empty()) next = std::min(next, q->pending.front().due);
      else next = std::min(next, Clock::now() + std::chrono::microseconds(20));
    }
    if (!c->stop) c->cv.wait_until(lk, next);
  }
}

// ---- session -----------------------------------------------------------------------------------

// A receive completion a sender left in the inbox, to its queue pair's completion queue.
bool receive_completion(const w::Complete& m) {
  Qp* q = nullptr;
  {
    std::lock_guard lk(g().mu);
    auto it = g().qps.find(m.qpn);
    if (it != g().qps.end()) q = it->second;
  }
  if (!q || q->dead || !q->rcq) return false;
  ibv_wc wc{};
  wc.wr_id = m.wr_id;
  wc.status = static_cast<ibv_wc_status>(m.status);
  wc.opcode = static_cast<ibv_wc_opcode>(m.opcode);
  wc.byte_len = m.byte_len;
  wc.qp_num = m.qpn;
  wc.src_qp = m.src_qp;
  wc.wc_flags = m.wc_flags;
  wc.imm_data = m.imm;
  wc.slid = m.slid;
  if (m.status != 0) add(C().error_completions, 1);
  deliver(q->ctx, q->rcq, wc);
  // A receive error moves the receiving queue pair to ERR as well (flushes stay where they are);
  // the context's worker does it, since a drainer must not take a queue pair's lock.
  if (m.status != 0 && m.status != IBV_WC_WR_FLUSH_ERR && !q->srq) {
    {
      std::lock_guard cl(q->ctx->mu);
      q->ctx->to_fail.push_back(q);
    }
    q->ctx->cv.notify_all();
  }
  return true;
}

void event_loop(int fd) {
  w::Header h{};
  std::vector<char> b;
  while (w::recv_msg(fd, h, b)) {
    if (h.type == w::kPushInject && b.size() >= sizeof(std::uint64_t)) {
      std::uint64_t id = 0;
      std::memcpy(&id, b.data(), sizeof id);
      try {
        json j = json::parse(std::string(b.begin() + sizeof id, b.end()));
        const std::string dev = j.value("device", std::string());
        std::vector<DeviceRec*> ds;
        {
          std::lock_guard lk(g().mu);
          for (DeviceRec* d : g().devices)
            if (dev.empty() || d->name == dev) ds.push_back(d);
        }
        for (DeviceRec* d : ds) apply_faults(d, j);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake verbs: bad injection: %s\n", e.what());
      }
      (void)w::send_msg(fd, w::kInjectDone, &id, sizeof id);
    }
  }
}

void write_counters_at_exit() {
  if (g().dir.empty() || !g().counters) return;
  const std::string path = g().dir + "/counters-" + std::to_string(::getpid()) + ".txt";
  std::ofstream f(path + ".tmp");
  f << w::format_counters(*g().counters);
  f.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// Connects this process to the broker once: the event stream, the shared counters.
bool ensure_session() {
  std::lock_guard lk(g().mu);
  if (g().session) return true;
  const char* b = std::getenv("VANTU_FAKE_VERBS_BROKER");
  if (!b || !*b) return false;
  g().broker = b;
  g().dir = std::filesystem::path(g().broker).parent_path().string();
  g().shm_dir = shm::dir_for(g().dir);
  // The inbox exists before the broker hears of this process, so it never names a missing one.
  auto inbox = create_file(shm::inbox_file(g().shm_dir, ::getpid()), shm::inbox_size(), [](void* m) {
    auto* in = static_cast<shm::Inbox*>(m);
    shm::init_mutex(&in->mu);
    in->owner_pid = ::getpid();
    in->cap = shm::kInboxCap;
    __atomic_store_n(&in->magic, shm::kInboxMagic, __ATOMIC_RELEASE);
  });
  if (!inbox) return false;
  int fd = connect_broker(g().broker, 1);
  if (fd < 0) {
    ::unlink(shm::inbox_file(g().shm_dir, ::getpid()).c_str());
    return false;
  }
  g().inbox = inbox;
  g().event_fd = fd;
  const std::string cpath = g().dir + "/counters-" + std::to_string(::getpid());
  int cfd = ::open(cpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (cfd >= 0 && ::ftruncate(cfd, sizeof(w::Counters)) == 0) {
    void* m = ::mmap(nullptr, sizeof(w::Counters), PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
    if (m != MAP_FAILED) {
      auto* cs = static_cast<w::Counters*>(m);
      *cs = g().fallback;
      cs->magic = w::kCountersMagic;
      g().counters = cs;
    }
  }
  if (cfd >= 0) ::close(cfd);
  {
    int gfd = ::open((g().dir + "/" + w::kGenerationFile).c_str(), O_RDONLY | O_CLOEXEC);
    void* m = gfd >= 0 ? ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, gfd, 0) : MAP_FAILED;
    if (gfd >= 0) ::close(gfd);
    if (m != MAP_FAILED) g().generation = static_cast<const volatile std::uint64_t*>(m);
  }
  {
    const std::size_t len = w::kKeysFileLen;
    int kfd = ::open((g().shm_dir + "/" + w::kKeysFile).c_str(), O_RDWR | O_CLOEXEC);
    void* m = kfd >= 0 ? ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, kfd, 0) : MAP_FAILED;
    if (kfd >= 0) ::close(kfd);
    if (m != MAP_FAILED) {
      g().key_slots = static_cast<std::uint32_t*>(m);
      g().transfers = reinterpret_cast<std::uint64_t*>(g().key_slots + w::kKeySlots);
    }
  }
  {
    int wfd = ::open((g().shm_dir + "/" + w::kWindowsFile).c_str(), O_RDWR | O_CLOEXEC);
    void* m = wfd >= 0 ? ::mmap(nullptr, w::kWindowsFileLen, PROT_READ | PROT_WRITE, MAP_SHARED, wfd, 0) : MAP_FAILED;
    if (wfd >= 0) ::close(wfd);
    if (m != MAP_FAILED) g().windows = static_cast<w::WindowEntry*>(m);
  }
  std::atexit(write_counters_at_exit);
  // Peers copy into this process with process_vm_writev; allow it where Yama restricts ptrace.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::thread(event_loop, fd).detach();
  std::thread(inbox_loop, inbox).detach();
  g().session = true;
  return true;
}

// ---- operation table entries -------------------------------------------------------------------

int fill_port(Ctx* c, std::uint8_t port, ibv_port_attr* a, std::size_t len) {
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, port);
  if (!p) return EINVAL;
  ibv_port_attr x{};
  x.state = p->state;
  x.max_mtu = p->max_mtu;
  x.active_mtu = p->active_mtu;
  x.gid_tbl_len = static_cast<int>(std::max<std::size_t>(p->gids.size(), 1));
  x.port_cap_flags = IBV_PORT_CM_SUP;
  x.max_msg_sz = static_cast<std::uint32_t>(kMaxMsg);
  x.pkey_tbl_len = static_cast<std::uint16_t>(p->pkeys.size());
  x.lid = p->lid;
  x.sm_lid = p->sm_lid;
  x.max_vl_num = 4;
  x.subnet_timeout = 18;
  x.active_width = 2;
  x.active_speed = 32;
  x.phys_state = p->state == IBV_PORT_ACTIVE ? 5 : 3;
  x.link_layer = p->ethernet ? IBV_LINK_LAYER_ETHERNET : IBV_LINK_LAYER_INFINIBAND;
  std::memcpy(a, &x, std::min(len, sizeof x));
  return 0;
}

int op_query_port(ibv_context* ctx, std::uint8_t port, ibv_port_attr* a, std::size_t len) {
  Ctx* c = ctx_of(ctx);
  if (!c) return EINVAL;
  return fill_port(c, port, a, len);
}

void fill_device_attr(Ctx* c, ibv_device_attr* a) {
  std::memset(a, 0, sizeof *a);
  std::snprintf(a->fw_ver, sizeof a->fw_ver, "%s", "16.35.0000 (fake)");
  a->node_guid = htobe64(c->dev->guid);
  a->sys_image_guid = htobe64(c->dev->guid);
  a->max_mr_size = ~0ULL;
  a->page_size_cap = 0xfffff000;
  a->vendor_id = c->dev->vendor_id;
  a->vendor_part_id = c->dev->vendor_part_id;
  a->hw_ver = 0;
  a->max_qp = 262144;
  a->max_qp_wr = kMaxWr;
  a->device_cap_flags = IBV_DEVICE_RC_RNR_NAK_GEN | IBV_DEVICE_PORT_ACTIVE_EVENT | IBV_DEVICE_SRQ_RESIZE;
  if (c->dev->mem_windows) {
    a->device_cap_flags |= IBV_DEVICE_MEM_WINDOW;
    a->max_mw = static_cast<int>(w::kWindowSlots);
  }
  a->max_sge = kMaxSge;
  a->max_sge_rd = kMaxSge;
  a->max_cq = 16777216;
  a->max_cqe = kMaxCqe;
  a->max_mr = 16777216;
  a->max_pd = 16777216;
  a->max_qp_rd_atom = 16;
  a->max_qp_init_rd_atom = 16;
  a->max_res_rd_atom = 16 * 262144;
  a->atomic_cap = IBV_ATOMIC_NONE;
  a->max_ah = INT32_MAX;
  a->max_srq = 8388608;
  a->max_srq_wr = kMaxSrqWr;
  a->max_srq_sge = 31;
  a->max_pkeys = 128;
  a->local_ca_ack_delay = 16;
  a->phys_port_cnt = static_cast<std::uint8_t>(c->dev->ports.size());
}

int op_query_device_ex(ibv_context* ctx, const ibv_query_device_ex_input*, ibv_device_attr_ex* a, std::size_t len) {
  Ctx* c = ctx_of(ctx);
  if (!c) return EINVAL;
  ibv_device_attr_ex x{};
  fill_device_attr(c, &x.orig_attr);
  x.max_dm_size = 0;
  std::memcpy(a, &x, std::min(len, sizeof x));
  return 0;
}

int op_poll_cq(ibv_cq* ibcq, int n, ibv_wc* wc) {
  Cq* cq = cq_of(ibcq);
  if (!cq || n < 0) return -EINVAL;
  for (bool parked = false;; parked = true) {
    const std::uint32_t seen = completion_generation();
    drain_if_pending();
    {
      std::lock_guard lk(cq->mu);
      int k = 0;
      while (k < n && !cq->q.empty()) {
        wc[k++] = cq->q.front();
        cq->q.pop_front();
      }
      if (k > 0) cq->empty_since = {};
      if (k > 0 || n == 0 || !poll_found_idle(cq, parked) || parked) return k;
    }
    park_poller(seen);
  }
}

int op_req_notify(ibv_cq* ibcq, int) {
  Cq* cq = cq_of(ibcq);
  if (!cq) return EINVAL;
  bool newly = false;
  {
    std::lock_guard lk(cq->mu);
    newly = !cq->armed && cq->channel;
    cq->armed = true;
  }
  if (newly) {
    ++g().armed_cqs;
    inbox_rearm();
  }
  return 0;
}

// Extended polling: start takes the queue's poll lock that end releases, as rdma-core providers
// do; completions are added under a separate short lock, so work posted inside a poll section
// (a receive re-posted while polling) never waits for the section to end.
int cqx_load(Cq* cq) {
  std::lock_guard lk(cq->mu);
  if (cq->q.empty()) return ENOENT;
  cq->empty_since = {};
  cq->cur = cq->q.front();
  cq->q.pop_front();
  cq->cq.wr_id = cq->cur.wr_id;
  cq->cq.status = cq->cur.status;
  return 0;
}
int cqx_start(ibv_cq_ex* x, ibv_poll_cq_attr*) {
  Cq* cq = reinterpret_cast<Cq*>(x);
  for (bool parked = false;; parked = true) {
    const std::uint32_t seen = completion_generation();
    drain_if_pending();
    cq->poll_mu.lock();
    const int rc = cqx_load(cq);
    if (rc == 0) return 0;
    cq->poll_mu.unlock();
    {
      std::lock_guard lk(cq->mu);
      if (!poll_found_idle(cq, parked) || parked) return rc;  // the call after a wait continues the run
    }
    park_poller(seen);
  }
}
int cqx_next(ibv_cq_ex* x) { return cqx_load(reinterpret_cast<Cq*>(x)); }
void cqx_end(ibv_cq_ex* x) { reinterpret_cast<Cq*>(x)->poll_mu.unlock(); }
ibv_wc_opcode cqx_opcode(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.opcode; }
std::uint32_t cqx_vendor_err(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.vendor_err; }
std::uint32_t cqx_byte_len(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.byte_len; }
__be32 cqx_imm(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.imm_data; }
std::uint32_t cqx_qp_num(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.qp_num; }
std::uint32_t cqx_src_qp(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.src_qp; }
unsigned cqx_wc_flags(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.wc_flags; }
std::uint32_t cqx_slid(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.slid; }
std::uint8_t cqx_sl(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.sl; }
std::uint8_t cqx_dlid_path_bits(ibv_cq_ex* x) { return reinterpret_cast<Cq*>(x)->cur.dlid_path_bits; }
std::uint64_t cqx_ts(ibv_cq_ex*) {
  return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

Cq* make_cq(Ctx* c, int cqe, void* cq_context, ibv_comp_channel* ch, int vector, bool extended) {
  if (cqe < 1 || cqe > static_cast<int>(kMaxCqe) || vector < 0 || vector >= c->v.context.num_comp_vectors) {
    errno = EINVAL;
    return nullptr;
  }
  Channel* chan = nullptr;
  if (ch) {
    chan = reinterpret_cast<Channel*>(ch);
    if (chan->magic != kChMagic || chan->dead) {
      errno = EINVAL;
      return nullptr;
    }
  }
  auto* cq = make<Cq>();
  cq->magic = kCqMagic;
  cq->ctx = c;
  std::size_t cap = 1;
  while (cap < static_cast<std::size_t>(cqe) + 1) cap <<= 1;
  cq->cap = cap - 1;
  cq->channel = chan;
  cq->extended = extended;
  cq->cq.context = &c->v.context;
  cq->cq.channel = ch;
  cq->cq.cq_context = cq_context;
  cq->cq.cqe = static_cast<int>(cq->cap);
  pthread_mutex_init(&cq->cq.mutex, nullptr);
  pthread_cond_init(&cq->cq.cond, nullptr);
  cq->cq.start_poll = cqx_start;
  cq->cq.next_poll = cqx_next;
  cq->cq.end_poll = cqx_end;
  cq->cq.read_opcode = cqx_opcode;
  cq->cq.read_vendor_err = cqx_vendor_err;
  cq->cq.read_byte_len = cqx_byte_len;
  cq->cq.read_imm_data = cqx_imm;
  cq->cq.read_qp_num = cqx_qp_num;
  cq->cq.read_src_qp = cqx_src_qp;
  cq->cq.read_wc_flags = cqx_wc_flags;
  cq->cq.read_slid = cqx_slid;
  cq->cq.read_sl = cqx_sl;
  cq->cq.read_dlid_path_bits = cqx_dlid_path_bits;
  cq->cq.read_completion_ts = cqx_ts;
  cq->cq.read_completion_wallclock_ns = cqx_ts;
  if (chan) ++chan->users;
  ++c->users;
  add(C().cqs, 1);
  return cq;
}

ibv_cq_ex* op_create_cq_ex(ibv_context* ctx, ibv_cq_init_attr_ex* a) {
  Ctx* c = ctx_of(ctx);
  if (!c || !a) {
    errno = EINVAL;
    return nullptr;
  }
  const std::uint64_t supported = IBV_WC_EX_WITH_BYTE_LEN | IBV_WC_EX_WITH_IMM | IBV_WC_EX_WITH_QP_NUM |
                                  IBV_WC_EX_WITH_SRC_QP | IBV_WC_EX_WITH_SLID | IBV_WC_EX_WITH_SL |
                                  IBV_WC_EX_WITH_DLID_PATH_BITS | IBV_WC_EX_WITH_COMPLETION_TIMESTAMP |
                                  IBV_WC_EX_WITH_COMPLETION_TIMESTAMP_WALLCLOCK;
  if (a->wc_flags & ~supported) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  if (a->comp_mask & ~static_cast<std::uint32_t>(IBV_CQ_INIT_ATTR_MASK_FLAGS)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  Cq* cq = make_cq(c, static_cast<int>(a->cqe), a->cq_context, a->channel, static_cast<int>(a->comp_vector), true);
  return cq ? &cq->cq : nullptr;
}

// ---- queue-pair transitions --------------------------------------------------------------------

struct Rule {
  int kind;
  ibv_qp_state from, to;
  int required, optional;
};

constexpr int S = IBV_QP_STATE;
const Rule kRules[] = {
    {w::kRc, IBV_QPS_RESET, IBV_QPS_INIT, S | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS, 0},
    {w::kRc, IBV_QPS_INIT, IBV_QPS_INIT, 0, IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS},
    {w::kRc, IBV_QPS_INIT, IBV_QPS_RTR,
     S | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
         IBV_QP_MIN_RNR_TIMER,
     IBV_QP_ALT_PATH | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX},
    {w::kRc, IBV_QPS_RTR, IBV_QPS_RTS,
     S | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC,
     IBV_QP_CUR_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER | IBV_QP_ALT_PATH | IBV_QP_PATH_MIG_STATE},
    {w::kRc, IBV_QPS_RTS, IBV_QPS_RTS, 0,
     IBV_QP_CUR_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER | IBV_QP_ALT_PATH | IBV_QP_PATH_MIG_STATE},
    {w::kDci, IBV_QPS_RESET, IBV_QPS_INIT, S | IBV_QP_PKEY_INDEX | IBV_QP_PORT, 0},
    {w::kDci, IBV_QPS_INIT, IBV_QPS_RTR, S | IBV_QP_PATH_MTU, IBV_QP_AV},
    {w::kDci, IBV_QPS_RTR, IBV_QPS_RTS,
     S | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC, 0},
    {w::kDct, IBV_QPS_RESET, IBV_QPS_INIT, S | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT, 0},
    {w::kDct, IBV_QPS_INIT, IBV_QPS_RTR, S | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER, IBV_QP_AV},
};

// Address vectors as a port accepts them: a global route on Ethernet, a LID on InfiniBand.
int check_av(Ctx* c, const ibv_ah_attr& av, unsigned port_num) {
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, av.port_num ? av.port_num : port_num);
  if (!p) return EINVAL;
  if (p->ethernet) {
    if (!av.is_global) return EINVAL;
    if (av.grh.sgid_index >= p->gids.size()) return EINVAL;
    static const std::uint8_t zero[16] = {};
    if (std::memcmp(p->gids[av.grh.sgid_index].gid.raw, zero, 16) == 0) return EINVAL;
  } else if (av.dlid == 0) {
    return EINVAL;
  }
  return 0;
}

int modify(Qp* q, ibv_qp_attr* a, int mask) {
  const ibv_qp_state cur = q->attr.qp_state;
  if ((mask & IBV_QP_CUR_STATE) && a->cur_qp_state != cur) return EINVAL;
  const ibv_qp_state next = (mask & IBV_QP_STATE) ? a->qp_state : cur;
  const bool to_reset_or_err = (mask & IBV_QP_STATE) && (next == IBV_QPS_RESET || next == IBV_QPS_ERR);
  if (to_reset_or_err) {
    if (mask & ~(IBV_QP_STATE | IBV_QP_CUR_STATE)) return EINVAL;
  } else {
    const Rule* rule = nullptr;
    for (const Rule& r : kRules)
      if (r.kind == q->kind && r.from == cur && r.to == next) rule = &r;
    if (!rule) return EINVAL;
    const int allowed = rule->required | rule->optional | S | IBV_QP_CUR_STATE;
    if ((mask & rule->required) != rule->required || (mask & ~allowed)) return EINVAL;
  }
  {
    std::lock_guard lk(q->ctx->dev->mu);
    Faults& f = q->ctx->dev->faults;
    if ((mask & IBV_QP_STATE) && f.fail_transition_count != 0 && f.fail_transition_to == static_cast<int>(next)) {
      if (f.fail_transition_count > 0) --f.fail_transition_count;
      return f.fail_transition_errno;
    }
  }
  const unsigned port = (mask & IBV_QP_PORT) ? a->port_num : q->attr.port_num;
  if (mask & IBV_QP_PORT) {
    std::lock_guard lk(q->ctx->dev->mu);
    if (!port_of(q->ctx, a->port_num)) return EINVAL;
  }
  if (mask & IBV_QP_PKEY_INDEX) {
    std::lock_guard lk(q->ctx->dev->mu);
    PortDesc* p = port_of(q->ctx, port ? port : 1);
    if (!p || a->pkey_index >= p->pkeys.size()) return EINVAL;
  }
  if (mask & IBV_QP_PATH_MTU) {
    std::lock_guard lk(q->ctx->dev->mu);
    PortDesc* p = port_of(q->ctx, port ? port : 1);
    if (!p || a->path_mtu < IBV_MTU_256 || a->path_mtu > IBV_MTU_4096 || a->path_mtu > p->active_mtu) return EINVAL;
  }
  if (mask & IBV_QP_AV)
    if (int e = check_av(q->ctx, a->ah_attr, port)) return e;
  if ((mask & IBV_QP_ACCESS_FLAGS) &&
      (a->qp_access_flags & ~(IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                              IBV_ACCESS_REMOTE_ATOMIC)))
    return EINVAL;
  if ((mask & IBV_QP_TIMEOUT) && a->timeout > 31) return EINVAL;
  if ((mask & IBV_QP_RETRY_CNT) && a->retry_cnt > 7) return EINVAL;
  if ((mask & IBV_QP_RNR_RETRY) && a->rnr_retry > 7) return EINVAL;
  if ((mask & IBV_QP_MIN_RNR_TIMER) && a->min_rnr_timer > 31) return EINVAL;
  if ((mask & IBV_QP_MAX_QP_RD_ATOMIC) && a->max_rd_atomic > 16) return EINVAL;
  if ((mask & IBV_QP_MAX_DEST_RD_ATOMIC) && a->max_dest_rd_atomic > 16) return EINVAL;
  if ((mask & IBV_QP_DEST_QPN) && a->dest_qp_num > 0xFFFFFF) return EINVAL;
  if ((mask & IBV_QP_RQ_PSN) && a->rq_psn > 0xFFFFFF) return EINVAL;
  if ((mask & IBV_QP_SQ_PSN) && a->sq_psn > 0xFFFFFF) return EINVAL;

  ibv_qp_attr& s = q->attr;
  if (mask & IBV_QP_PORT) s.port_num = a->port_num;
  if (mask & IBV_QP_PKEY_INDEX) s.pkey_index = a->pkey_index;
  if (mask & IBV_QP_ACCESS_FLAGS) s.qp_access_flags = a->qp_access_flags;
  if (mask & IBV_QP_PATH_MTU) s.path_mtu = a->path_mtu;
  if (mask & IBV_QP_AV) s.ah_attr = a->ah_attr;
  if (mask & IBV_QP_DEST_QPN) s.dest_qp_num = a->dest_qp_num;
  if (mask & IBV_QP_RQ_PSN) s.rq_psn = a->rq_psn;
  if (mask & IBV_QP_SQ_PSN) s.sq_psn = a->sq_psn;
  if (mask & IBV_QP_MAX_DEST_RD_ATOMIC) s.max_dest_rd_atomic = a->max_dest_rd_atomic;
  if (mask & IBV_QP_MAX_QP_RD_ATOMIC) s.max_rd_atomic = a->max_rd_atomic;
  if (mask & IBV_QP_MIN_RNR_TIMER) s.min_rnr_timer = a->min_rnr_timer;
  if (mask & IBV_QP_TIMEOUT) s.timeout = a->timeout;
  if (mask & IBV_QP_RETRY_CNT) s.retry_cnt = a->retry_cnt;
  if (mask & IBV_QP_RNR_RETRY) s.rnr_retry = a->rnr_retry;
  s.qp_state = next;
  s.cur_qp_state = next;
  q->qx.qp_base.state = next;
  if (next == IBV_QPS_ERR && cur != IBV_QPS_ERR) return to_error(q), 0;
  if (next == IBV_QPS_RESET) {
    q->pending.clear();
    const ibv_qp_state st = IBV_QPS_RESET;
    s = ibv_qp_attr{};
    s.qp_state = st;
  }
  publish(q);
  return 0;
}

// ---- posting -----------------------------------------------------------------------------------

int validate(Qp* q, Wr& wr, std::size_t queued) {
  const ibv_qp_state st = q->attr.qp_state;
  if (st != IBV_QPS_RTS && st != IBV_QPS_ERR) return EINVAL;
  if (q->kind == w::kDct) return EINVAL;
  switch (wr.op) {
    case IBV_WR_SEND:
    case IBV_WR_SEND_WITH_IMM:
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_WRITE_WITH_IMM:
    case IBV_WR_RDMA_READ: break;
    default: return EINVAL;
  }
  if (q->kind == w::kDci && (!wr.ah || !ah_of(&wr.ah->ah))) return EINVAL;
  if (wr.sg.size() > q->cap.max_send_sge) return EINVAL;
  if (q->pending.size() + queued >= q->cap.max_send_wr) return ENOMEM;
  if (wr.op == IBV_WR_RDMA_READ && (wr.flags & IBV_SEND_INLINE)) return EINVAL;
  if (wr.flags & IBV_SEND_INLINE) {
    std::uint64_t total = 0;
    for (auto& s : wr.sg) total += s.length;
    if (total > q->cap.max_inline_data) return EINVAL;
    for (auto& s : wr.sg)
      wr.inline_data.insert(wr.inline_data.end(), reinterpret_cast<const char*>(s.addr),
                            reinterpret_cast<const char*>(s.addr) + s.length);
  }
  return 0;
}

void count_post(const Wr& wr) {
  std::uint64_t total = 0;
  if (wr.flags & IBV_SEND_INLINE) total = wr.inline_data.size();
  else
    for (auto& s : wr.sg) total += s.length;
  switch (wr.op) {
    case IBV_WR_RDMA_READ: add(C().reads, 1), add(C().read_bytes, static_cast<long long>(total)); break;
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_WRITE_WITH_IMM: add(C().writes, 1), add(C().write_bytes, static_cast<long long>(total)); break;
    case IBV_WR_BIND_MW: break;  // counted when it runs
    default: add(C().sends, 1), add(C().send_bytes, static_cast<long long>(total)); break;
  }
}

int op_post_send(ibv_qp* ibqp, ibv_send_wr* wr, ibv_send_wr** bad) {
  Qp* q = qp_of(ibqp);
  if (!q) {
    if (bad) *bad = wr;
    return EINVAL;
  }
  std::lock_guard lk(q->mu);
  for (ibv_send_wr* p = wr; p; p = p->next) {
    Wr x;
    x.wr_id = p->wr_id;
    x.op = p->opcode;
    x.flags = p->send_flags;
    if (p->num_sge < 0) {
      if (bad) *bad = p;
      pump(q);
      return EINVAL;
    }
    x.sg.assign(p->sg_list, p->sg_list + p->num_sge);
    x.raddr = p->wr.rdma.remote_addr;
    x.rkey = p->wr.rdma.rkey;
    x.imm = p->imm_data;
    if (int e = validate(q, x, 0)) {
      if (bad) *bad = p;
      pump(q);
      return e;
    }
    count_post(x);
    q->pending.push_back(std::move(x));
  }
  pump(q);
  return 0;
}

// ---- memory windows: the context's entries ---------------------------------------------------------

ibv_mw* op_alloc_mw(ibv_pd* p, ibv_mw_type type) {
  Pd* pd = pd_of(p);
  if (!pd) {
    errno = EINVAL;
    return nullptr;
  }
  // Type 2 windows are bound by a work request of one queue pair; this device has type 1 only.
  if (type != IBV_MW_TYPE_1) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  w::MwAllocReply r{w::kWindowSlots, 0};
  if (!g().windows || !rpc_value(w::kMwAlloc, &pd->id, sizeof pd->id, r)) {
    errno = EIO;
    return nullptr;
  }
  if (r.slot >= w::kWindowSlots) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* m = make<Mw>();
  m->magic = kMwMagic;
  m->pd = pd;
  m->slot = r.slot;
  m->mw.context = pd->pd.context;
  m->mw.pd = &pd->pd;
  m->mw.rkey = r.key;
  m->mw.handle = r.slot;
  m->mw.type = IBV_MW_TYPE_1;
  ++pd->users;
  add(C().mws, 1);
  return &m->mw;
}

// Posts the bind to the queue pair's send queue: it runs in order with the work before it and
// completes (IBV_WC_BIND_MW) once the window has its new key, range and access. The window's key
// changes at once in `mw->rkey`, as the verbs say; a failed bind leaves the window unusable
// until it is bound again.
int op_bind_mw(ibv_qp* ibqp, ibv_mw* ibmw, ibv_mw_bind* bind) {
  Qp* q = qp_of(ibqp);
  Mw* m = mw_of(ibmw);
  if (!q || !m || !bind) return EINVAL;
  const ibv_mw_bind_info& bi = bind->bind_info;
  // Binds are posted to the send queue of an RC queue pair (UC and XRC have none here).
  if (q->kind != w::kRc) return EINVAL;
  if (bi.mw_access_flags & ~static_cast<unsigned>(IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                                                  IBV_ACCESS_REMOTE_ATOMIC))
    return EINVAL;  // zero-based windows and the rest are not supported
  Mr* mr = nullptr;
  if (bi.mr) {
    mr = mr_of(bi.mr);
    if (!mr) return EINVAL;
  }
  std::lock_guard lk(q->mu);
  if (q->attr.qp_state != IBV_QPS_RTS && q->attr.qp_state != IBV_QPS_ERR) return EINVAL;
  if (q->pending.size() >= q->cap.max_send_wr) return ENOMEM;
  Wr x;
  x.wr_id = bind->wr_id;
  x.op = IBV_WR_BIND_MW;
  x.flags = bind->send_flags;
  x.bind.mw = m;
  x.bind.rkey = ibv_inc_rkey(ibmw->rkey);
  x.bind.mr = mr;
  x.bind.addr = bi.addr;
  x.bind.len = bi.length;
  x.bind.access = bi.mw_access_flags;
  ibmw->rkey = x.bind.rkey;
  q->pending.push_back(std::move(x));
  pump(q);
  return 0;
}

// True when an injected failure of this kind is due (and counts it off).
bool take_fault(DeviceRec* dev, int Faults::*count) {
  std::lock_guard lk(dev->mu);
  int& n = dev->faults.*count;
  if (n == 0) return false;
  if (n > 0) --n;
  return true;
}

// Deallocation unbinds first: nothing with the window's key lands after it returns.
int op_dealloc_mw(ibv_mw* ibmw) {
  Mw* m = mw_of(ibmw);
  if (!m) return EINVAL;
  if (take_fault(m->pd->ctx->dev, &Faults::fail_dealloc_mw)) return EIO;
  {
    std::lock_guard lk(m->mu);
    m->dead = true;
    if (m->bound) {
      write_window(m, 0, nullptr, 0, 0, 0);
      --m->bound->bound_windows;
      m->bound = nullptr;
    }
  }
  (void)oneway(w::kMwDealloc, &m->slot, sizeof m->slot);
  --m->pd->users;
  add(C().mws, -1);
  return 0;
}

int post_recv_common(Qp* q, Srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  Pd* pd = q ? q->pd : srq->pd;
  Mapping* map = q ? q->record.get() : srq->record.get();
  if (!map) {
    if (bad) *bad = wr;
    return EINVAL;
  }
  auto* r = map->as<shm::Record>();
  for (ibv_recv_wr* p = wr; p; p = p->next) {
    const std::uint32_t max_sge = q ? q->cap.max_recv_sge : srq->max_sge;
    if (p->num_sge < 0 || static_cast<std::uint32_t>(p->num_sge) > max_sge ||
        static_cast<std::uint32_t>(p->num_sge) > r->max_sge) {
      if (bad) *bad = p;
      return EINVAL;
    }
    if (q && q->attr.qp_state == IBV_QPS_ERR) {
      ibv_wc wc{};
      wc.wr_id = p->wr_id;
      wc.status = IBV_WC_WR_FLUSH_ERR;
      wc.opcode = IBV_WC_RECV;
      wc.qp_num = q->qx.qp_base.qp_num;
      std::lock_guard dl(g().drain_mu);  // behind what arrived before the error
      drain_locked();
      deliver(q->ctx, q->rcq, wc);
      continue;
    }
    w::Sge sges[kMaxSge + 1];
    std::int32_t status = 0;
    for (int i = 0; i < p->num_sge; ++i) {
      const ibv_sge& s = p->sg_list[i];
      w::Sge x{0, s.length, 0};
      Mr* mr = find_mr(s.lkey);
      const std::uint64_t iova = mr ? reinterpret_cast<std::uintptr_t>(mr->mr.addr) : 0;
      // A bad scatter entry is found when a message arrives, as hardware finds it.
      if (mr && mr->pd == pd && (mr->access & IBV_ACCESS_LOCAL_WRITE) && s.addr >= iova &&
          s.length <= mr->mr.length && s.addr - iova <= mr->mr.length - s.length) {
        x.addr = mr->page0 + (iova % kPage) + (s.addr - iova);
        x.lkey = s.lkey;
      } else {
        status = IBV_WC_LOC_PROT_ERR;
      }
      sges[i] = x;
    }
    shm::lock(&r->mu);
    if (r->tail - r->head >= r->cap) {
      shm::unlock(&r->mu);
      if (bad) *bad = p;
      return ENOMEM;
    }
    shm::Slot* sl = shm::slot_at(r, r->tail);
    sl->wr_id = p->wr_id;
    sl->status = status;
    sl->nsge = static_cast<std::uint32_t>(p->num_sge);
    std::memcpy(shm::sges(sl), sges, sizeof(w::Sge) * static_cast<std::size_t>(p->num_sge));
    shm::store(r->tail, r->tail + 1);
    shm::unlock(&r->mu);
    add(C().recvs_posted, 1);
  }
  return 0;
}

// A receive whose region is deregistered after posting cannot take data: it completes with a
// protection error when a message arrives.
void fail_receives_of(std::uint32_t key) {
  std::vector<std::shared_ptr<Mapping>> recs;
  {
    std::lock_guard lk(g().mu);
    for (auto& [n, q] : g().qps)
      if (q->record && !q->srq) recs.push_back(q->record);
    for (auto& [n, s] : g().srqs)
      if (s->record) recs.push_back(s->record);
  }
  for (auto& m : recs) {
    auto* r = m->as<shm::Record>();
    shm::lock(&r->mu);
    for (std::uint64_t i = r->head; i != r->tail; ++i) {
      shm::Slot* sl = shm::slot_at(r, i);
      for (std::uint32_t k = 0; k < sl->nsge && k < r->max_sge; ++k)
        if (shm::sges(sl)[k].lkey == key) sl->status = IBV_WC_LOC_PROT_ERR;
    }
    shm::unlock(&r->mu);
  }
}

int op_post_recv(ibv_qp* ibqp, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  Qp* q = qp_of(ibqp);
  if (!q || q->srq || q->kind != w::kRc || q->attr.qp_state == IBV_QPS_RESET) {
    if (bad) *bad = wr;
    return EINVAL;
  }
  std::lock_guard lk(q->mu);
  return post_recv_common(q, nullptr, wr, bad);
}

int op_post_srq_recv(ibv_srq* ibsrq, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  Srq* s = srq_of(ibsrq);
  if (!s) {
    if (bad) *bad = wr;
    return EINVAL;
  }
  return post_recv_common(nullptr, s, wr, bad);
}

// ibv_wr_* entry points: a batch between wr_start and wr_complete, under the queue pair's lock.
Wr* batch_new(ibv_qp_ex* x, ibv_wr_opcode op) {
  Qp* q = qp_of_ex(x);
  Wr w0;
  w0.wr_id = x->wr_id;
  w0.flags = x->wr_flags;
  w0.op = op;
  q->batch.push_back(std::move(w0));
  return &q->batch.back();
}
void wr_rdma_read(ibv_qp_ex* x, std::uint32_t rkey, std::uint64_t ra) {
  Wr* p = batch_new(x, IBV_WR_RDMA_READ);
  p->rkey = rkey;
  p->raddr = ra;
}
void wr_rdma_write(ibv_qp_ex* x, std::uint32_t rkey, std::uint64_t ra) {
  Wr* p = batch_new(x, IBV_WR_RDMA_WRITE);
  p->rkey = rkey;
  p->raddr = ra;
}
void wr_rdma_write_imm(ibv_qp_ex* x, std::uint32_t rkey, std::uint64_t ra, __be32 imm) {
  Wr* p = batch_new(x, IBV_WR_RDMA_WRITE_WITH_IMM);
  p->rkey = rkey;
  p->raddr = ra;
  p->imm = imm;
}
void wr_send(ibv_qp_ex* x) { batch_new(x, IBV_WR_SEND); }
void wr_send_imm(ibv_qp_ex* x, __be32 imm) { batch_new(x, IBV_WR_SEND_WITH_IMM)->imm = imm; }
void wr_unsupported(ibv_qp_ex* x) { qp_of_ex(x)->batch_bad = true; }
void wr_atomic_cmp_swp(ibv_qp_ex* x, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t) { wr_unsupported(x); }
void wr_atomic_fetch_add(ibv_qp_ex* x, std::uint32_t, std::uint64_t, std::uint64_t) { wr_unsupported(x); }
void wr_bind_mw(ibv_qp_ex* x, ibv_mw*, std::uint32_t, const ibv_mw_bind_info*) { wr_unsupported(x); }
void wr_local_inv(ibv_qp_ex* x, std::uint32_t) { wr_unsupported(x); }
void wr_send_inv(ibv_qp_ex* x, std::uint32_t) { wr_unsupported(x); }
void wr_send_tso(ibv_qp_ex* x, void*, std::uint16_t, std::uint16_t) { wr_unsupported(x); }
void wr_set_ud_addr(ibv_qp_ex* x, ibv_ah*, std::uint32_t, std::uint32_t) { wr_unsupported(x); }
void wr_set_xrc_srqn(ibv_qp_ex* x, std::uint32_t) { wr_unsupported(x); }
void wr_atomic_write(ibv_qp_ex* x, std::uint32_t, std::uint64_t, const void*) { wr_unsupported(x); }
void wr_set_sge(ibv_qp_ex* x, std::uint32_t lkey, std::uint64_t addr, std::uint32_t len) {
  Qp* q = qp_of_ex(x);
  if (q->batch.empty()) return void(q->batch_bad = true);
  q->batch.back().sg = {ibv_sge{addr, len, lkey}};
}
void wr_set_sge_list(ibv_qp_ex* x, std::size_t n, const ibv_sge* l) {
  Qp* q = qp_of_ex(x);
  if (q->batch.empty()) return void(q->batch_bad = true);
  q->batch.back().sg.assign(l, l + n);
}
void wr_set_inline_data(ibv_qp_ex* x, void* addr, std::size_t len) {
  Qp* q = qp_of_ex(x);
  if (q->batch.empty()) return void(q->batch_bad = true);
  Wr& b = q->batch.back();
  b.flags |= IBV_SEND_INLINE;
  b.sg.clear();
  b.inline_data.assign(static_cast<char*>(addr), static_cast<char*>(addr) + len);
}
void wr_set_inline_data_list(ibv_qp_ex* x, std::size_t n, const ibv_data_buf* l) {
  Qp* q = qp_of_ex(x);
  if (q->batch.empty()) return void(q->batch_bad = true);
  Wr& b = q->batch.back();
  b.flags |= IBV_SEND_INLINE;
  b.sg.clear();
  b.inline_data.clear();
  for (std::size_t i = 0; i < n; ++i)
    b.inline_data.insert(b.inline_data.end(), static_cast<char*>(l[i].addr), static_cast<char*>(l[i].addr) + l[i].length);
}
void wr_start(ibv_qp_ex* x) {
  Qp* q = qp_of_ex(x);
  q->mu.lock();
  q->batch.clear();
  q->batch_bad = false;
}
int wr_complete(ibv_qp_ex* x) {
  Qp* q = qp_of_ex(x);
  int rc = 0;
  if (q->dead) rc = EINVAL;
  else if (q->batch_bad) rc = EOPNOTSUPP;
  std::size_t queued = 0;
  for (Wr& b : q->batch) {
    if (rc) break;
    // Inline data was copied when it was set; validate only checks the limits.
    std::vector<char> keep = std::move(b.inline_data);
    const bool inl = b.flags & IBV_SEND_INLINE;
    if (inl) {
      b.flags &= ~IBV_SEND_INLINE;
      if (keep.size() > q->cap.max_inline_data) rc = EINVAL;
    }
    if (!rc) rc = validate(q, b, queued++);
    if (inl) {
      b.flags |= IBV_SEND_INLINE;
      b.inline_data = std::move(keep);
    }
  }
  if (!rc) {
    for (Wr& b : q->batch) {
      count_post(b);
      q->pending.push_back(std::move(b));
    }
    pump(q);
  }
  q->batch.clear();
  q->mu.unlock();
  return rc;
}
void wr_abort(ibv_qp_ex* x) {
  Qp* q = qp_of_ex(x);
  q->batch.clear();
  q->mu.unlock();
}
void dv_set_dc_addr(mlx5dv_qp_ex* d, ibv_ah* ah, std::uint32_t dctn, std::uint64_t key) {
  Qp* q = qp_of_dv(d);
  if (q->batch.empty() || q->kind != w::kDci) return void(q->batch_bad = true);
  Wr& b = q->batch.back();
  b.ah = ah_of(ah);
  b.dctn = dctn;
  b.dc_key = key;
}
void dv_set_dc_addr_stream(mlx5dv_qp_ex* d, ibv_ah* ah, std::uint32_t dctn, std::uint64_t key, std::uint16_t) {
  dv_set_dc_addr(d, ah, dctn, key);
}

Qp* create_qp(Ctx* c, ibv_qp_init_attr_ex* a, int kind, std::uint64_t dct_key) {
  if (!a) {
    errno = EINVAL;
    return nullptr;
  }
  Pd* pd = (a->comp_mask & IBV_QP_INIT_ATTR_PD) ? pd_of(a->pd) : nullptr;
  Cq* scq = cq_of(a->send_cq);
  Cq* rcq = cq_of(a->recv_cq);
  Srq* srq = a->srq ? srq_of(a->srq) : nullptr;
  if (!pd || pd->ctx != c || (a->srq && !srq)) {
    errno = EINVAL;
    return nullptr;
  }
  if (kind == w::kRc && a->qp_type != IBV_QPT_RC) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  if (kind != w::kRc && a->qp_type != IBV_QPT_DRIVER) {
    errno = EINVAL;
    return nullptr;
  }
  if (!scq || !rcq || scq->ctx != c || rcq->ctx != c || (kind == w::kDct && !srq)) {
    errno = EINVAL;
    return nullptr;
  }
  const ibv_qp_cap& cap = a->cap;
  if (cap.max_send_wr > kMaxWr || cap.max_recv_wr > kMaxWr || cap.max_send_sge > kMaxSge ||
      cap.max_recv_sge > kMaxSge || cap.max_inline_data > kMaxInline) {
    errno = EINVAL;
    return nullptr;
  }
  {
    std::lock_guard lk(c->dev->mu);
    if (c->dev->faults.fail_create_qp) {
      errno = c->dev->faults.fail_create_qp;
      return nullptr;
    }
  }
  w::QpCreate qc{};
  qc.kind = static_cast<std::uint32_t>(kind);
  qc.pd = pd->id;
  qc.srqn = srq ? srq->srqn : 0;
  qc.dct_key = dct_key;
  fill_port_addr(c, 1, qc.port);
  std::uint32_t qpn = 0;
  if (!rpc_value(w::kQpCreate, &qc, sizeof qc, qpn) || qpn == 0) {
    errno = EIO;
    return nullptr;
  }
  std::shared_ptr<Mapping> record;
  if (kind != w::kDci) {
    const bool own_queue = !srq;
    record = create_record(shm::qp_file(g().shm_dir, qpn), qpn, kind, srq ? srq->srqn : 0, pd->id, dct_key, qc.port,
                           own_queue ? std::max(cap.max_recv_wr, 1u) : 0, own_queue ? cap.max_recv_sge : 0);
    if (!record) {
      std::int32_t rc = 0;
      (void)rpc_value(w::kQpDestroy, &qpn, sizeof qpn, rc);
      errno = EIO;
      return nullptr;
    }
  }
  auto* q = make<Qp>();
  q->record = std::move(record);
  q->magic = kQpMagic;
  q->ctx = c;
  q->pd = pd;
  q->scq = scq;
  q->rcq = rcq;
  q->srq = srq;
  q->kind = kind;
  q->dct_key = dct_key;
  q->sq_sig_all = a->sq_sig_all;
  q->cap = cap;
  if (q->cap.max_send_wr == 0 && kind != w::kDct) q->cap.max_send_wr = 1;
  q->has_ex = (a->comp_mask & IBV_QP_INIT_ATTR_SEND_OPS_FLAGS) || kind == w::kDci;
  ibv_qp& b = q->qx.qp_base;
  b.context = &c->v.context;
  b.qp_context = a->qp_context;
  b.pd = &pd->pd;
  b.send_cq = a->send_cq;
  b.recv_cq = a->recv_cq;
  b.srq = a->srq;
  b.handle = qpn;
  b.qp_num = qpn;
  b.state = IBV_QPS_RESET;
  b.qp_type = a->qp_type;
  pthread_mutex_init(&b.mutex, nullptr);
  pthread_cond_init(&b.cond, nullptr);
  ibv_qp_ex& x = q->qx;
  x.wr_atomic_cmp_swp = wr_atomic_cmp_swp;
  x.wr_atomic_fetch_add = wr_atomic_fetch_add;
  x.wr_bind_mw = wr_bind_mw;
  x.wr_local_inv = wr_local_inv;
  x.wr_rdma_read = wr_rdma_read;
  x.wr_rdma_write = wr_rdma_write;
  x.wr_rdma_write_imm = wr_rdma_write_imm;
  x.wr_send = wr_send;
  x.wr_send_imm = wr_send_imm;
  x.wr_send_inv = wr_send_inv;
  x.wr_send_tso = wr_send_tso;
  x.wr_set_ud_addr = wr_set_ud_addr;
  x.wr_set_xrc_srqn = wr_set_xrc_srqn;
  x.wr_set_inline_data = wr_set_inline_data;
  x.wr_set_inline_data_list = wr_set_inline_data_list;
  x.wr_set_sge = wr_set_sge;
  x.wr_set_sge_list = wr_set_sge_list;
  x.wr_start = wr_start;
  x.wr_complete = wr_complete;
  x.wr_abort = wr_abort;
  x.wr_atomic_write = wr_atomic_write;
  q->dv.wr_set_dc_addr = dv_set_dc_addr;
  q->dv.wr_set_dc_addr_stream = dv_set_dc_addr_stream;
  q->attr.qp_state = IBV_QPS_RESET;
  ++pd->users;
  ++scq->users;
  ++rcq->users;
  if (srq) ++srq->users;
  {
    std::lock_guard lk(g().mu);
    g().qps[qpn] = q;
  }
  if (kind == w::kRc) add(C().qps, 1);
  else if (kind == w::kDci) add(C().dcis, 1);
  else add(C().dcts, 1);
  return q;
}

ibv_qp* op_create_qp_ex(ibv_context* ctx, ibv_qp_init_attr_ex* a) {
  Ctx* c = ctx_of(ctx);
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  if (a->comp_mask & ~static_cast<std::uint32_t>(IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  if ((a->comp_mask & IBV_QP_INIT_ATTR_SEND_OPS_FLAGS) &&
      (a->send_ops_flags & ~static_cast<std::uint64_t>(IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_RDMA_WRITE_WITH_IMM |
                                                        IBV_QP_EX_WITH_SEND | IBV_QP_EX_WITH_SEND_WITH_IMM |
                                                        IBV_QP_EX_WITH_RDMA_READ))) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  Qp* q = create_qp(c, a, w::kRc, 0);
  return q ? &q->qx.qp_base : nullptr;
}

}  // namespace
}  // namespace vantu_fake_verbs

using namespace vantu_fake_verbs;

// ---- exported functions ------------------------------------------------------------------------

EXPORT ibv_device** ibv_get_device_list(int* num) {
  std::vector<DeviceRec*> ds = load_devices();
  auto** list = static_cast<ibv_device**>(std::calloc(ds.size() + 1, sizeof(ibv_device*)));
  if (!list) {
    errno = ENOMEM;
    return nullptr;
  }
  for (std::size_t i = 0; i < ds.size(); ++i) list[i] = &ds[i]->dev;
  if (num) *num = static_cast<int>(ds.size());
  return list;
}

EXPORT void ibv_free_device_list(ibv_device** list) { std::free(list); }

EXPORT const char* ibv_get_device_name(ibv_device* d) { return d ? d->name : nullptr; }

EXPORT __be64 ibv_get_device_guid(ibv_device* d) {
  DeviceRec* r = dev_of(d);
  return r ? htobe64(r->guid) : 0;
}

EXPORT int ibv_get_device_index(ibv_device* d) {
  DeviceRec* r = dev_of(d);
  if (!r) return -1;
  std::lock_guard lk(g().mu);
  for (std::size_t i = 0; i < g().devices.size(); ++i)
    if (g().devices[i] == r) return static_cast<int>(i);
  return -1;
}

EXPORT ibv_context* ibv_open_device(ibv_device* d) {
  DeviceRec* r = dev_of(d);
  if (!r) {
    errno = ENODEV;
    return nullptr;
  }
  {
    std::lock_guard lk(r->mu);
    if (r->faults.fail_open) {
      errno = r->faults.fail_open;
      return nullptr;
    }
  }
  if (!ensure_session()) {
    errno = ENODEV;
    return nullptr;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  auto* c = make<Ctx>();
  c->magic = kCtxMagic;
  c->dev = r;
  c->async_wfd = p[1];
  verbs_context& v = c->v;
  v.sz = sizeof(verbs_context);
  v.query_port = op_query_port;
  v.query_device_ex = op_query_device_ex;
  v.create_cq_ex = op_create_cq_ex;
  v.create_qp_ex = op_create_qp_ex;
  ibv_context& ctx = v.context;
  ctx.device = d;
  ctx.ops.poll_cq = op_poll_cq;
  ctx.ops.req_notify_cq = op_req_notify;
  ctx.ops.post_send = op_post_send;
  ctx.ops.post_recv = op_post_recv;
  ctx.ops.post_srq_recv = op_post_srq_recv;
  if (r->mem_windows) {
    ctx.ops.alloc_mw = op_alloc_mw;
    ctx.ops.bind_mw = op_bind_mw;
    ctx.ops.dealloc_mw = op_dealloc_mw;
  }
  ctx.cmd_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ctx.async_fd = p[0];
  ctx.num_comp_vectors = 8;
  pthread_mutex_init(&ctx.mutex, nullptr);
  ctx.abi_compat = __VERBS_ABI_IS_EXTENDED;
  {
    std::lock_guard lk(g().mu);
    g().ctxs.push_back(c);
  }
  std::thread(worker, c).detach();
  add(C().contexts, 1);
  return &ctx;
}

EXPORT int ibv_close_device(ibv_context* ctx) {
  Ctx* c = ctx_of(ctx);
  if (!c) return EINVAL;
  c->dead = true;
  {
    std::lock_guard lk(c->mu);
    c->stop = true;
    // The context's descriptors close with it, as the kernel's do: a process that opens and
    // closes devices all its life keeps none of them.
    if (c->async_wfd >= 0) ::close(c->async_wfd), c->async_wfd = -1;
    if (ctx->async_fd >= 0) ::close(ctx->async_fd), ctx->async_fd = -1;
    if (ctx->cmd_fd >= 0) ::close(ctx->cmd_fd), ctx->cmd_fd = -1;
  }
  c->cv.notify_all();
  add(C().contexts, -1);
  return 0;
}

EXPORT int ibv_query_device(ibv_context* ctx, ibv_device_attr* a) {
  Ctx* c = ctx_of(ctx);
  if (!c || !a) return EINVAL;
  fill_device_attr(c, a);
  return 0;
}

// The compatibility entry: callers get the fields the old structure has.
EXPORT int ibv_query_port(ibv_context* ctx, std::uint8_t port, struct _compat_ibv_port_attr* a) {
  Ctx* c = ctx_of(ctx);
  if (!c || !a) return EINVAL;
  return fill_port(c, port, reinterpret_cast<ibv_port_attr*>(a), offsetof(ibv_port_attr, flags));
}

EXPORT int ibv_query_gid(ibv_context* ctx, std::uint8_t port, int index, ibv_gid* gid) {
  Ctx* c = ctx_of(ctx);
  if (!c || !gid) return errno = EINVAL, -1;
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, port);
  if (!p || index < 0 || static_cast<std::size_t>(index) >= std::max<std::size_t>(p->gids.size(), 1))
    return errno = EINVAL, -1;
  std::memset(gid->raw, 0, 16);
  if (static_cast<std::size_t>(index) < p->gids.size()) *gid = p->gids[index].gid;
  return 0;
}

EXPORT int _ibv_query_gid_ex(ibv_context* ctx, std::uint32_t port, std::uint32_t index, ibv_gid_entry* e,
                             std::uint32_t flags, std::size_t size) {
  Ctx* c = ctx_of(ctx);
  if (!c || !e || flags || size < sizeof(ibv_gid_entry)) return EINVAL;
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, port);
  if (!p) return EINVAL;
  if (index >= p->gids.size()) return index < std::max<std::size_t>(p->gids.size(), 1) ? ENODATA : EINVAL;
  static const std::uint8_t zero[16] = {};
  if (std::memcmp(p->gids[index].gid.raw, zero, 16) == 0) return ENODATA;
  std::memset(e, 0, size);
  e->gid = p->gids[index].gid;
  e->gid_index = index;
  e->port_num = port;
  e->gid_type = p->gids[index].type;
  e->ndev_ifindex = p->gids[index].ifindex;
  return 0;
}

EXPORT ssize_t _ibv_query_gid_table(ibv_context* ctx, ibv_gid_entry* entries, std::size_t max, std::uint32_t flags,
                                    std::size_t size) {
  Ctx* c = ctx_of(ctx);
  if (!c || flags || size < sizeof(ibv_gid_entry)) return -EINVAL;
  std::lock_guard lk(c->dev->mu);
  if (c->dev->faults.gid_table_unsupported) return -EOPNOTSUPP;
  static const std::uint8_t zero[16] = {};
  std::size_t n = 0;
  for (std::size_t pi = 0; pi < c->dev->ports.size(); ++pi) {
    const PortDesc& p = c->dev->ports[pi];
    for (std::size_t i = 0; i < p.gids.size(); ++i) {
      if (std::memcmp(p.gids[i].gid.raw, zero, 16) == 0) continue;
      if (n >= max) return -EINVAL;
      auto* e = reinterpret_cast<ibv_gid_entry*>(reinterpret_cast<char*>(entries) + n * size);
      std::memset(e, 0, size);
      e->gid = p.gids[i].gid;
      e->gid_index = static_cast<std::uint32_t>(i);
      e->port_num = static_cast<std::uint32_t>(pi + 1);
      e->gid_type = p.gids[i].type;
      e->ndev_ifindex = p.gids[i].ifindex;
      ++n;
    }
  }
  return static_cast<ssize_t>(n);
}

// rdma-core's own GID-type query; its answer uses the sysfs numbering (0 IB/RoCE v1, 1 RoCE v2).
EXPORT int ibv_query_gid_type(ibv_context* ctx, std::uint8_t port, unsigned index, int* type) {
  Ctx* c = ctx_of(ctx);
  if (!c || !type) return errno = EINVAL, -1;
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, port);
  if (!p || index >= p->gids.size()) return errno = EINVAL, -1;
  *type = p->gids[index].type == IBV_GID_TYPE_ROCE_V2 ? 1 : 0;
  return 0;
}

EXPORT int ibv_query_pkey(ibv_context* ctx, std::uint8_t port, int index, __be16* pkey) {
  Ctx* c = ctx_of(ctx);
  if (!c || !pkey) return errno = EINVAL, -1;
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, port);
  if (!p || index < 0 || static_cast<std::size_t>(index) >= p->pkeys.size()) return errno = EINVAL, -1;
  *pkey = htobe16(p->pkeys[index]);
  return 0;
}

EXPORT int ibv_get_pkey_index(ibv_context* ctx, std::uint8_t port, __be16 pkey) {
  Ctx* c = ctx_of(ctx);
  if (!c) return -1;
  std::lock_guard lk(c->dev->mu);
  PortDesc* p = port_of(c, port);
  if (!p) return -1;
  for (std::size_t i = 0; i < p->pkeys.size(); ++i)
    if (htobe16(p->pkeys[i]) == pkey) return static_cast<int>(i);
  return -1;
}

EXPORT ibv_pd* ibv_alloc_pd(ibv_context* ctx) {
  Ctx* c = ctx_of(ctx);
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  auto* pd = make<Pd>();
  pd->magic = kPdMagic;
  pd->ctx = c;
  pd->id = g().next_pd++;
  pd->pd.context = ctx;
  pd->pd.handle = pd->id;
  ++c->users;
  add(C().pds, 1);
  return &pd->pd;
}

EXPORT int ibv_dealloc_pd(ibv_pd* p) {
  Pd* pd = pd_of(p);
  if (!pd) return EINVAL;
  if (pd->users > 0) return EBUSY;
  pd->dead = true;
  --pd->ctx->users;
  add(C().pds, -1);
  return 0;
}

namespace {

ibv_mr* reg(Pd* pd, void* addr, std::size_t len, std::uint64_t iova, int access, bool dmabuf) {
  if (!pd || len == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int known = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                    IBV_ACCESS_REMOTE_ATOMIC | IBV_ACCESS_MW_BIND | IBV_ACCESS_RELAXED_ORDERING;
  if (access & IBV_ACCESS_ON_DEMAND) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  if ((access & ~known & ~IBV_ACCESS_OPTIONAL_RANGE) ||
      ((access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) && !(access & IBV_ACCESS_LOCAL_WRITE))) {
    errno = EINVAL;
    return nullptr;
  }
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  const std::uint64_t page0 = a / kPage * kPage, end = (a + len + kPage - 1) / kPage * kPage;
  // Registration pins the pages: fault them in (writable when the region may be written).
  const bool writable = access & (IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC);
  if (::madvise(reinterpret_cast<void*>(page0), end - page0, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) !=
      0) {
    errno = EFAULT;
    return nullptr;
  }
  auto* mr = make<Mr>();
  mr->magic = kMrMagic;
  mr->pd = pd;
  mr->access = access;
  mr->page0 = page0;
  mr->dmabuf = dmabuf;
  // Memory the kernel will not pin (read-only, device or file memory) is not checked for staleness,
  // and neither is a range inside a region this process registered and pinned already: that pin
  // holds its frames in place (a driver's second pin of pinned pages only counts a reference), so
  // a registration of one run of a registered pool costs what it costs an adapter, not a new pin.
  const bool nested = [&] {
    std::lock_guard lk(g().mu);
    auto it = g().pinned.upper_bound(page0);
    if (it == g().pinned.begin()) return false;
    --it;
    return it->first <= page0 && end <= it->second.first && !it->second.second->dead;
  }();
  if (!nested && pinning_on() && pinner().pin(page0, end - page0, mr->pins)) {
    int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !read_frames(fd, page0, (end - page0) / kPage, mr->pfns)) mr->pfns.clear();
    if (fd >= 0) ::close(fd);
  }
  // Peers check the frames of a region they reach only where its owner publishes them (below):
  // remote access through its own key, or through windows bound to it.
  const bool publish =
      !mr->pfns.empty() && (access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_MW_BIND));
  w::MrReg m{pd->id, static_cast<std::uint32_t>(access), iova, len, a, publish ? 1u : 0u, 0};
  w::MrRegReply rr{};
  if (!rpc_value(w::kMrReg, &m, sizeof m, rr) || rr.key == 0) {
    mr->pfns = {};
    pinner().unpin(mr->pins);
    errno = EIO;
    return nullptr;
  }
  const std::uint32_t key = rr.key;
  mr->key_slot = rr.slot;
  mr->mr.context = pd->pd.context;
  mr->mr.pd = &pd->pd;
  mr->mr.addr = reinterpret_cast<void*>(iova);
  mr->mr.length = len;
  mr->mr.handle = key;
  mr->mr.lkey = key;
  mr->mr.rkey = key;
  // Remote peers check the frames of regions they can reach from a published copy.
  if (publish) {
    const std::string path = pfn_path(::getpid(), key);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::uint64_t hdr[2] = {page0 + (a % kPage) - (iova % kPage) + 0, mr->pfns.size()};
      hdr[0] = page0;
      bool ok = ::write(fd, hdr, sizeof hdr) == sizeof hdr;
      const std::size_t bytes = mr->pfns.size() * 8;
      ok = ok && ::write(fd, mr->pfns.data(), bytes) == static_cast<ssize_t>(bytes);
      ::close(fd);
      if (!ok) ::unlink(path.c_str());
      mr->frames_published = ok;
    }
  }
  {
    std::lock_guard lk(g().mu);
    g().mrs[key] = mr;
    if (!mr->pins.empty()) g().pinned[page0] = {end, mr};
  }
  ++pd->users;
  add(C().mrs, 1);
  add(C().registrations, 1);
  add(C().mr_bytes, static_cast<long long>(len));
  return &mr->mr;
}

}  // namespace

EXPORT ibv_mr* ibv_reg_mr(ibv_pd* pd, void* addr, std::size_t len, int access) {
  return reg(pd_of(pd), addr, len, reinterpret_cast<std::uintptr_t>(addr), access, false);
}

EXPORT ibv_mr* ibv_reg_mr_iova(ibv_pd* pd, void* addr, std::size_t len, std::uint64_t iova, int access) {
  if ((iova % kPage) != (reinterpret_cast<std::uintptr_t>(addr) % kPage)) {
    errno = EINVAL;
    return nullptr;
  }
  return reg(pd_of(pd), addr, len, iova, access, false);
}

EXPORT ibv_mr* ibv_reg_mr_iova2(ibv_pd* pd, void* addr, std::size_t len, std::uint64_t iova, unsigned access) {
  return ibv_reg_mr_iova(pd, addr, len, iova, static_cast<int>(access));
}

// A dma-buf registers through a mapping of the buffer, so peers reach its pages.
EXPORT ibv_mr* ibv_reg_dmabuf_mr(ibv_pd* pd, std::uint64_t offset, std::size_t len, std::uint64_t iova, int fd,
                                 int access) {
  Pd* p = pd_of(pd);
  if (!p || len == 0 || (offset % kPage) != 0 || (iova % kPage) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (m == MAP_FAILED) {
    errno = errno == EBADF ? EBADF : EINVAL;
    return nullptr;
  }
  ibv_mr* mr = reg(p, m, len, iova, access, true);
  std::string migrate;
  {
    std::lock_guard lk(p->ctx->dev->mu);
    migrate = p->ctx->dev->faults.dmabuf_migrate;
  }
  struct stat st {};
  if (!migrate.empty() && ::fstat(fd, &st) == 0) {
    // A GPU driver that finds no peer-to-peer path moves the whole allocation into system memory
    // when the NIC attaches the buffer.
    unsigned long long now = 0;
    std::ifstream(migrate) >> now;
    std::ofstream(migrate, std::ios::trunc) << (now + static_cast<unsigned long long>(st.st_size)) << "\n";
  }
  if (!mr) {
    int e = errno;
    ::munmap(m, len);
    errno = e;
  } else {
    reinterpret_cast<Mr*>(mr)->page0 = reinterpret_cast<std::uintptr_t>(m);
  }
  return mr;
}

EXPORT int ibv_dereg_mr(ibv_mr* m) {
  Mr* mr = mr_of(m);
  if (!mr) return EINVAL;
  // As the verbs say: a region with a window bound to it cannot be deregistered.
  if (mr->bound_windows.load() > 0) return EBUSY;
  if (take_fault(mr->pd->ctx->dev, &Faults::fail_dereg_mr)) return EIO;
  mr->dead = true;
  {
    std::lock_guard lk(g().mu);
    g().mrs.erase(m->lkey);
    if (auto it = g().pinned.find(mr->page0); it != g().pinned.end() && it->second.second == mr) g().pinned.erase(it);
  }
  fail_receives_of(m->lkey);
  // Remote access ends here: requesters check the slot before every transfer; the broker forgets
  // the key when the message below reaches it.
  std::uint32_t live = m->lkey;
  if (g().key_slots && mr->key_slot < w::kKeySlots) {
    __atomic_compare_exchange_n(&g().key_slots[mr->key_slot], &live, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
    // As on an adapter: once this returns, no transfer with the key lands.
    wait_for_transfers(mr->key_slot);
  }
  ::unlink(pfn_path(::getpid(), m->lkey).c_str());
  (void)oneway(w::kMrDereg, &m->lkey, sizeof m->lkey);
  if (mr->dmabuf) ::munmap(reinterpret_cast<void*>(mr->page0), m->length);
  mr->pfns = {};
  pinner().unpin(mr->pins);
  --mr->pd->users;
  add(C().mrs, -1);
  add(C().mr_bytes, -static_cast<long long>(m->length));
  return 0;
}

EXPORT int ibv_rereg_mr(ibv_mr*, int, ibv_pd*, void*, std::size_t, int) {
  errno = EOPNOTSUPP;
  return IBV_REREG_MR_ERR_INPUT;
}

EXPORT ibv_comp_channel* ibv_create_comp_channel(ibv_context* ctx) {
  Ctx* c = ctx_of(ctx);
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  auto* ch = make<Channel>();
  ch->magic = kChMagic;
  ch->ch.context = ctx;
  ch->ch.fd = p[0];
  ch->wfd = p[1];
  add(C().comp_channels, 1);
  return &ch->ch;
}

EXPORT int ibv_destroy_comp_channel(ibv_comp_channel* c) {
  auto* ch = reinterpret_cast<Channel*>(c);
  if (!ch || ch->magic != kChMagic || ch->dead) return EINVAL;
  if (ch->users > 0) return EBUSY;
  ch->dead = true;
  // No queue writes to it any more (none uses it): its pipe closes with it.
  ::close(ch->wfd);
  ::close(ch->ch.fd);
  ch->wfd = ch->ch.fd = -1;
  add(C().comp_channels, -1);
  return 0;
}

EXPORT ibv_cq* ibv_create_cq(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* ch, int vector) {
  Ctx* c = ctx_of(ctx);
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  Cq* cq = make_cq(c, cqe, cq_context, ch, vector, false);
  return cq ? reinterpret_cast<ibv_cq*>(&cq->cq) : nullptr;
}

EXPORT int ibv_destroy_cq(ibv_cq* c) {
  Cq* cq = cq_of(c);
  if (!cq) return EINVAL;
  if (cq->users > 0) return EBUSY;
  {
    std::lock_guard lk(cq->mu);
    cq->dead = true;
    if (cq->armed && cq->channel) --g().armed_cqs;
    cq->armed = false;
  }
  if (cq->channel) --cq->channel->users;
  --cq->ctx->users;
  add(C().cqs, -1);
  return 0;
}

EXPORT int ibv_resize_cq(ibv_cq*, int) { return EOPNOTSUPP; }

EXPORT int ibv_get_cq_event(ibv_comp_channel* c, ibv_cq** cq, void** cq_context) {
  auto* ch = reinterpret_cast<Channel*>(c);
  if (!ch || ch->magic != kChMagic || ch->dead) return errno = EINVAL, -1;
  Cq* p = nullptr;
  if (::read(c->fd, &p, sizeof p) != sizeof p) return -1;
  *cq = reinterpret_cast<ibv_cq*>(p);
  if (cq_context) *cq_context = p->cq.cq_context;
  return 0;
}

EXPORT void ibv_ack_cq_events(ibv_cq*, unsigned) {}

EXPORT ibv_srq* ibv_create_srq(ibv_pd* p, ibv_srq_init_attr* a) {
  Pd* pd = pd_of(p);
  if (!pd || !a || a->attr.max_wr == 0 || a->attr.max_wr > kMaxSrqWr || a->attr.max_sge > 31 ||
      a->attr.srq_limit > a->attr.max_wr) {
    errno = EINVAL;
    return nullptr;
  }
  std::uint32_t srqn = 0;
  if (!rpc_value(w::kSrqCreate, &pd->id, sizeof pd->id, srqn) || srqn == 0) {
    errno = EIO;
    return nullptr;
  }
  auto record = create_record(shm::srq_file(g().shm_dir, srqn), 0, 0, 0, pd->id, 0, w::PortAddr{}, a->attr.max_wr,
                              std::max(a->attr.max_sge, 1u));
  if (!record) {
    std::int32_t rc = 0;
    (void)rpc_value(w::kSrqDestroy, &srqn, sizeof srqn, rc);
    errno = EIO;
    return nullptr;
  }
  auto* s = make<Srq>();
  s->magic = kSrqMagic;
  s->pd = pd;
  s->srqn = srqn;
  s->record = std::move(record);
  s->max_wr = a->attr.max_wr;
  s->max_sge = std::max(a->attr.max_sge, 1u);
  s->limit = a->attr.srq_limit;
  s->srq.context = p->context;
  s->srq.srq_context = a->srq_context;
  s->srq.pd = p;
  s->srq.handle = srqn;
  pthread_mutex_init(&s->srq.mutex, nullptr);
  pthread_cond_init(&s->srq.cond, nullptr);
  {
    std::lock_guard lk(g().mu);
    g().srqs[srqn] = s;
  }
  ++pd->users;
  add(C().srqs, 1);
  return &s->srq;
}

EXPORT int ibv_modify_srq(ibv_srq* p, ibv_srq_attr* a, int mask) {
  Srq* s = srq_of(p);
  if (!s || !a) return EINVAL;
  if (mask & ~(IBV_SRQ_MAX_WR | IBV_SRQ_LIMIT)) return EINVAL;
  if (mask & IBV_SRQ_MAX_WR) return EOPNOTSUPP;
  if (mask & IBV_SRQ_LIMIT) {
    if (a->srq_limit > s->max_wr) return EINVAL;
    s->limit = a->srq_limit;
  }
  return 0;
}

EXPORT int ibv_query_srq(ibv_srq* p, ibv_srq_attr* a) {
  Srq* s = srq_of(p);
  if (!s || !a) return EINVAL;
  a->max_wr = s->max_wr;
  a->max_sge = s->max_sge;
  a->srq_limit = s->limit;
  return 0;
}

EXPORT int ibv_destroy_srq(ibv_srq* p) {
  Srq* s = srq_of(p);
  if (!s) return EINVAL;
  if (s->users > 0) return EBUSY;
  s->dead = true;
  std::shared_ptr<Mapping> record;
  {
    std::lock_guard lk(g().mu);
    g().srqs.erase(s->srqn);
    record.swap(s->record);
  }
  retire_record(record, shm::srq_file(g().shm_dir, s->srqn));
  std::int32_t rc = 0;
  (void)rpc_value(w::kSrqDestroy, &s->srqn, sizeof s->srqn, rc);
  --s->pd->users;
  add(C().srqs, -1);
  return 0;
}

EXPORT ibv_qp* ibv_create_qp(ibv_pd* p, ibv_qp_init_attr* a) {
  Pd* pd = pd_of(p);
  if (!pd || !a) {
    errno = EINVAL;
    return nullptr;
  }
  ibv_qp_init_attr_ex x{};
  x.qp_context = a->qp_context;
  x.send_cq = a->send_cq;
  x.recv_cq = a->recv_cq;
  x.srq = a->srq;
  x.cap = a->cap;
  x.qp_type = a->qp_type;
  x.sq_sig_all = a->sq_sig_all;
  x.comp_mask = IBV_QP_INIT_ATTR_PD;
  x.pd = p;
  Qp* q = create_qp(pd->ctx, &x, wire::kRc, 0);
  if (!q) return nullptr;
  a->cap = q->cap;
  return &q->qx.qp_base;
}

EXPORT ibv_qp_ex* ibv_qp_to_qp_ex(ibv_qp* p) {
  Qp* q = qp_of(p);
  if (!q || !q->has_ex) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return &q->qx;
}

EXPORT int ibv_modify_qp(ibv_qp* p, ibv_qp_attr* a, int mask) {
  Qp* q = qp_of(p);
  if (!q || !a) return EINVAL;
  std::lock_guard lk(q->mu);
  return modify(q, a, mask);
}

EXPORT int ibv_query_qp(ibv_qp* p, ibv_qp_attr* a, int, ibv_qp_init_attr* init) {
  Qp* q = qp_of(p);
  if (!q || !a) return EINVAL;
  std::lock_guard lk(q->mu);
  *a = q->attr;
  a->cap = q->cap;
  if (init) {
    std::memset(init, 0, sizeof *init);
    init->qp_context = p->qp_context;
    init->send_cq = p->send_cq;
    init->recv_cq = p->recv_cq;
    init->srq = p->srq;
    init->cap = q->cap;
    init->qp_type = p->qp_type;
    init->sq_sig_all = q->sq_sig_all;
  }
  return 0;
}

EXPORT int ibv_destroy_qp(ibv_qp* p) {
  Qp* q = qp_of(p);
  if (!q) return EINVAL;
  std::shared_ptr<Mapping> record;
  {
    std::lock_guard lk(q->mu);
    q->dead = true;
    q->pending.clear();
    q->peers.clear();
    std::lock_guard gl(g().mu);
    g().qps.erase(p->qp_num);
    record.swap(q->record);
  }
  retire_record(record, shm::qp_file(g().shm_dir, p->qp_num));
  {
    std::lock_guard lk(q->ctx->mu);
    auto& wv = q->ctx->waiting;
    wv.erase(std::remove(wv.begin(), wv.end(), q), wv.end());
  }
  std::int32_t rc = 0;
  (void)rpc_value(wire::kQpDestroy, &p->qp_num, sizeof p->qp_num, rc);
  --q->pd->users;
  --q->scq->users;
  --q->rcq->users;
  if (q->srq) --q->srq->users;
  if (q->kind == wire::kRc) add(C().qps, -1);
  else if (q->kind == wire::kDci) add(C().dcis, -1);
  else add(C().dcts, -1);
  return 0;
}

EXPORT ibv_ah* ibv_create_ah(ibv_pd* p, ibv_ah_attr* a) {
  Pd* pd = pd_of(p);
  if (!pd || !a) {
    errno = EINVAL;
    return nullptr;
  }
  {
    std::lock_guard lk(pd->ctx->dev->mu);
    if (pd->ctx->dev->faults.fail_create_ah) {
      errno = pd->ctx->dev->faults.fail_create_ah;
      return nullptr;
    }
  }
  if (int e = check_av(pd->ctx, *a, a->port_num)) {
    errno = e;
    return nullptr;
  }
  auto* ah = make<Ah>();
  ah->magic = kAhMagic;
  ah->pd = pd;
  ah->attr = *a;
  ah->ah.context = p->context;
  ah->ah.pd = p;
  ++pd->users;
  add(C().ahs, 1);
  return &ah->ah;
}

EXPORT int ibv_destroy_ah(ibv_ah* p) {
  Ah* ah = ah_of(p);
  if (!ah) return EINVAL;
  ah->dead = true;
  --ah->pd->users;
  add(C().ahs, -1);
  return 0;
}

EXPORT int ibv_get_async_event(ibv_context* ctx, ibv_async_event* ev) {
  Ctx* c = ctx_of(ctx);
  if (!c || !ev) return errno = EINVAL, -1;
  char b;
  if (::read(ctx->async_fd, &b, 1) != 1) return -1;
  std::lock_guard lk(c->mu);
  if (c->events.empty()) return errno = EAGAIN, -1;
  *ev = c->events.front();
  c->events.pop_front();
  if (!c->events.empty() && c->async_wfd >= 0) (void)!::write(c->async_wfd, &b, 1);
  return 0;
}

EXPORT void ibv_ack_async_event(ibv_async_event*) {}

EXPORT int ibv_fork_init(void) { return 0; }

EXPORT int ibv_attach_mcast(ibv_qp*, const ibv_gid*, std::uint16_t) { return EOPNOTSUPP; }
EXPORT int ibv_detach_mcast(ibv_qp*, const ibv_gid*, std::uint16_t) { return EOPNOTSUPP; }
EXPORT int ibv_query_ece(ibv_qp*, ibv_ece*) { return EOPNOTSUPP; }
EXPORT int ibv_set_ece(ibv_qp*, ibv_ece*) { return EOPNOTSUPP; }
EXPORT int ibv_resolve_eth_l2_from_gid(ibv_context*, ibv_ah_attr*, std::uint8_t*, std::uint16_t*) {
  return EOPNOTSUPP;
}
EXPORT ibv_ah* ibv_create_ah_from_wc(ibv_pd*, ibv_wc*, ibv_grh*, std::uint8_t) {
  errno = EOPNOTSUPP;
  return nullptr;
}
EXPORT int ibv_init_ah_from_wc(ibv_context*, std::uint8_t, ibv_wc*, ibv_grh*, ibv_ah_attr*) { return EOPNOTSUPP; }

EXPORT const char* ibv_wc_status_str(ibv_wc_status s) {
  static const char* const t[] = {"success", "local length error", "local QP operation error",
                                  "local EE context operation error", "local protection error",
                                  "Work Request Flushed Error", "memory management operation error",
                                  "bad response error", "local access error", "remote invalid request error",
                                  "remote access error", "remote operation error", "transport retry counter exceeded",
                                  "RNR retry counter exceeded", "local RDD violation error",
                                  "remote invalid RD request", "aborted error", "invalid EE context number",
                                  "invalid EE context state", "fatal error", "response timeout error",
                                  "general error", "TM error", "TM rendezvous error"};
  return s >= 0 && static_cast<std::size_t>(s) < std::size(t) ? t[s] : "unknown";
}

EXPORT const char* ibv_port_state_str(ibv_port_state s) {
  static const char* const t[] = {"PORT_NOP", "PORT_DOWN", "PORT_INIT", "PORT_ARMED", "PORT_ACTIVE",
                                  "PORT_ACTIVE_DEFER"};
  return s >= 0 && static_cast<std::size_t>(s) < std::size(t) ? t[s] : "invalid state";
}

EXPORT const char* ibv_event_type_str(ibv_event_type e) {
  static const char* const t[] = {"CQ error", "local work queue catastrophic error", "invalid request local work queue error",
                                  "local access violation work queue error", "communication established",
                                  "send queue drained", "path migrated", "path migration request error",
                                  "local catastrophic error", "port active", "port error", "LID change",
                                  "P_Key change", "SM change", "SRQ catastrophic error", "SRQ limit reached",
                                  "last WQE reached", "client reregistration", "GID table change",
                                  "WQ fatal"};
  return e >= 0 && static_cast<std::size_t>(e) < std::size(t) ? t[e] : "unknown";
}

EXPORT const char* ibv_node_type_str(ibv_node_type n) {
  switch (n) {
    case IBV_NODE_CA: return "InfiniBand channel adapter";
    case IBV_NODE_SWITCH: return "InfiniBand switch";
    case IBV_NODE_ROUTER: return "InfiniBand router";
    case IBV_NODE_RNIC: return "iWARP NIC";
    default: return "unknown";
  }
}

// ---- for the software libmlx5 and for tests ---------------------------------------------------

EXPORT ibv_qp* vantu_fake_verbs_create_qp(ibv_context* ctx, ibv_qp_init_attr_ex* attr, int kind, std::uint64_t key) {
  Ctx* c = ctx_of(ctx);
  if (!c) {
    errno = EINVAL;
    return nullptr;
  }
  Qp* q = create_qp(c, attr, kind, key);
  return q ? &q->qx.qp_base : nullptr;
}

EXPORT mlx5dv_qp_ex* vantu_fake_verbs_dv_qp(ibv_qp_ex* x) {
  Qp* q = reinterpret_cast<Qp*>(x);
  if (!q || q->magic != kQpMagic || q->dead) return nullptr;
  return &q->dv;
}

EXPORT int vantu_fake_verbs_device_is(ibv_device* d, int what) {
  DeviceRec* r = dev_of(d);
  if (!r) return -1;
  std::lock_guard lk(r->mu);
  return what == kIsMlx5 ? r->mlx5 : (r->mlx5 && r->dc);
}

EXPORT int vantu_fake_verbs_context_is(ibv_context* ctx, int what) {
  Ctx* c = ctx_of(ctx);
  return c ? vantu_fake_verbs_device_is(&c->dev->dev, what) : -1;
}

EXPORT int vantu_fake_verbs_pinning_enabled(void) { return pinning_on() ? 1 : 0; }
