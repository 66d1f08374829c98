/*
 * Builds a temporary directory with a fake sysfs tree, a JSON device description and a broker
 * process, so that other processes can run against software RDMA devices. One device list feeds
 * both the tree and the description, which keeps the two views in agreement. The FakeRdma
 * constructor writes both before it starts the broker, and returns only once the broker has
 * printed its ready line. Live counters and fault injection each open a short connection to the
 * broker's socket for one request and one reply, while exit counters come from a file in the
 * directory. The destructor stops the broker before it removes the directory.
 */
#include "tests/fakes/verbs/fake_rdma.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/fakes/verbs/protocol.hpp"
#include "tests/fakes/verbs/shared_queues.hpp"

extern char** environ;

namespace vantu_fake_verbs {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Replaces an existing file. A failed open leaves the stream in a failed state, so the single
// check after the insertion also catches a path that could not be opened.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Creating a symlink fails when the name exists, so an old link goes first; the error code absorbs
// the case where there is none. The target is stored as given, and a relative one resolves from
// the link's own directory.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_directory_symlink(target, at);
}

std::string sysfs_gid(const std::string& text) {
  unsigned char b[16] = {};
  if (::inet_pton(AF_INET6, text.c_str(), b) != 1) std::memset(b, 0, 16);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// A word not listed here falls through to ACTIVE, so a misspelled state reads as an active port.
std::string state_text(const std::string& s) {
  if (s == "down") return "1: DOWN";
  if (s == "init") return "2: INIT";
  if (s == "armed") return "3: ARMED";
  if (s == "active_defer") return "5: ACTIVE_DEFER";
  return "4: ACTIVE";
}

}  // namespace

DeviceSpec roce_device(const std::string& name, const std::string& ipv4, const std::string& netdev,
                       const std::string& pci) {
  DeviceSpec d;
  d.name = name;
  d.pci = pci;
  d.netdevs = {netdev};
  PortSpec p;
  // The remainder plus 1000 lies between 1000 and 9999, so the last group has four decimal digits,
  // which are also valid hex. A remainder of 234 ends the address in 1234. The same name gives the
  // same address within a run.
  const std::string ll = "fe80::202:c9ff:fe00:" + std::to_string(std::hash<std::string>{}(name) % 9000 + 1000);
  const std::string v4 = "::ffff:" + ipv4;
  // The position in this list is the GID index: 0 and 1 are link-local as v1 and v2, 2 and 3 are
  // IPv4-mapped as v1 and v2. The IPv4 address over RoCE v2 is therefore index 3.
  p.gids = {{ll, 1, netdev}, {ll, 2, netdev}, {v4, 1, netdev}, {v4, 2, netdev}};
  d.ports = {p};
  return d;
}

DeviceSpec infiniband_device(const std::string& name, std::uint16_t lid, const std::string& pci) {
  DeviceSpec d;
  d.name = name;
  d.pci = pci;
  PortSpec p;
  p.infiniband = true;
  p.lid = lid;
  // The decimal digits of the lid become the last group, so lid 7 gives fe80::202:c903:a0:7. The
  // empty interface name makes write_sysfs leave out the ndevs file.
  p.gids = {{"fe80::202:c903:a0:" + std::to_string(lid), 0, ""}};
  d.ports = {p};
  return d;
}

json description(const std::vector<DeviceSpec>& devices) {
  json ds = json::array();
  for (const DeviceSpec& d : devices) {
    json ports = json::array();
    for (const PortSpec& p : d.ports) {
      json gids = json::array();
      for (const GidSpec& g : p.gids) gids.push_back({{"gid", g.gid}, {"type", g.type}, {"ndev", g.ndev}});
      ports.push_back({{"link_layer", p.infiniband ? "infiniband" : "ethernet"},
                       {"state", p.state},
                       {"active_mtu", p.active_mtu},
                       {"max_mtu", p.max_mtu},
                       {"lid", p.lid},
                       {"gids", gids},
                       {"pkeys", p.pkeys}});
    }
    // The vendor is hex text in DeviceSpec but a number here: "0x15b3" is stored as 5555. Text
    // without a leading hex number makes stoul throw.
    ds.push_back({{"name", d.name},
                  {"mlx5", d.mlx5},
                  {"dc", d.dc},
                  {"mem_windows", d.mem_windows},
                  {"vendor_id", std::stoul(d.vendor, nullptr, 16)},
                  {"ports", ports},
                  {"faults", d.faults}});
  }
  return json{{"devices", ds}};
}

// Real files live under devices/, and the class entries are relative links into it, so lookups
// stay inside the root. Nothing old is deleted here; set_devices clears the tree first.
void write_sysfs(const std::string& root_text, const std::vector<DeviceSpec>& devices) {
  const fs::path root(root_text);
  fs::create_directories(root / "class" / "infiniband");
  fs::create_directories(root / "class" / "net");
  std::set<int> nodes;
  for (const DeviceSpec& d : devices) {
    const fs::path pci = root / "devices" / "pci0000:00" / d.pci;
    put(pci / "vendor", d.vendor + "\n");
    put(pci / "device", d.device_id + "\n");
    put(pci / "numa_node", std::to_string(d.numa_node) + "\n");
    fs::create_directories(root / "bus" / "pci" / "drivers" / d.driver);
    // The link sits in devices/pci0000:00/<pci>, three levels below the root, hence the three
    // steps up. The last part of its target is the driver name.
    link(fs::path("../../../bus/pci/drivers") / d.driver, pci / "driver");
    const fs::path ib = pci / "infiniband" / d.name;
    // Leads from the RDMA device back to its PCI directory, so that device/net, device/vendor and
    // device/numa_node resolve through class/infiniband/<dev>.
    link(fs::path("../../../") / d.pci, ib / "device");
    put(ib / "node_type", "1: CA\n");
    for (std::size_t i = 0; i < d.netdevs.size(); ++i) {
      const fs::path net = pci / "net" / d.netdevs[i];
      // dev_port counts from 0 while the ports directories below count from 1, so the interface
      // with dev_port 0 belongs to ports/1.
      put(net / "dev_port", std::to_string(i) + "\n");
      put(net / "ifindex", std::to_string(100 + i) + "\n");
      link(fs::path("../../devices/pci0000:00") / d.pci / "net" / d.netdevs[i], root / "class" / "net" / d.netdevs[i]);
    }
    for (std::size_t pi = 0; pi < d.ports.size(); ++pi) {
      const PortSpec& p = d.ports[pi];
      const fs::path port = ib / "ports" / std::to_string(pi + 1);
      put(port / "state", state_text(p.state) + "\n");
      put(port / "link_layer", std::string(p.infiniband ? "InfiniBand" : "Ethernet") + "\n");
      char lid[16];
      std::snprintf(lid, sizeof lid, "0x%x\n", p.lid);
      put(port / "lid", lid);
      put(port / "phys_state", p.state == "active" ? "5: LinkUp\n" : "3: Disabled\n");
      put(port / "rate", "100 Gb/sec (4X EDR)\n");
      for (std::size_t gi = 0; gi < p.gids.size(); ++gi) {
        const GidSpec& g = p.gids[gi];
        put(port / "gids" / std::to_string(gi), sysfs_gid(g.gid) + "\n");
        put(port / "gid_attrs" / "types" / std::to_string(gi), g.type == 2 ? "RoCE v2\n" : "IB/RoCE v1\n");
        if (!g.ndev.empty()) put(port / "gid_attrs" / "ndevs" / std::to_string(gi), g.ndev + "\n");
      }
      for (std::size_t ki = 0; ki < p.pkeys.size(); ++ki) {
        char pk[16];
        std::snprintf(pk, sizeof pk, "0x%04x\n", p.pkeys[ki]);
        put(port / "pkeys" / std::to_string(ki), pk);
      }
    }
    link(fs::path("../../devices/pci0000:00") / d.pci / "infiniband" / d.name, root / "class" / "infiniband" / d.name);
    nodes.insert(d.numa_node);
  }
  for (int n : nodes) {
    // A negative node means no NUMA affinity: the device's numa_node file still holds the value,
    // but no node directory is made.
    if (n < 0) continue;
    // hardware_concurrency may return 0, and without the max the unsigned subtraction would wrap.
    // With 8 CPUs the fallback is "0-7"; the host's own list for that node replaces it when it can
    // be opened.
    std::string cpus = "0-" + std::to_string(std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::ifstream real("/sys/devices/system/node/node" + std::to_string(n) + "/cpulist");
    if (real) std::getline(real, cpus);
    put(root / "devices" / "system" / "node" / ("node" + std::to_string(n)) / "cpulist", cpus + "\n");
  }
}

Child spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2 at
  // 0 and 1 survive. Otherwise the child would hold the write end of its own stdin and never see
  // end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // This list is the child's whole environment; nothing is inherited from the calling process, and
  // an empty `env` gives an empty environment.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Reads one byte at a time so that nothing beyond the newline is consumed and the next call starts
// at the next line. The deadline covers the whole line, not each byte. A timeout of 0 gives
// nullopt even when data is waiting, and a partial line is dropped.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char ch;
    ssize_t r = ::read(fd, &ch, 1);
    if (r <= 0) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
}

// A short write counts as failure, just like an error.
bool write_line(int fd, const std::string& line) {
  std::string s = line + "\n";
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// Closes the child's stdin first, so a child that loops on input sees end of file and can finish
// by itself. The result is the raw wait status, to be decoded with WIFEXITED and the like. The
// fields are reset, so a second call returns -1 and touches nothing.
int reap(Child& c, int timeout_ms) {
  if (c.pid <= 0) return -1;
  if (c.in >= 0) ::close(c.in), c.in = -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Closed only after the child has ended, so output it writes while finishing does not hit a
  // broken pipe.
  if (c.out >= 0) ::close(c.out), c.out = -1;
  c.pid = -1;
  return status;
}

std::string FakeRdma::library_dir() { return VANTU_FAKE_VERBS_LIBDIR; }

FakeRdma::FakeRdma(const std::string& name, std::vector<DeviceSpec> devices) {
  // Unix socket paths are short: keep the directory under /tmp with a short unique suffix.
  std::string base = "/tmp/vfv-" + name.substr(0, 40) + "-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the six X characters in place and needs a writable, terminated buffer.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  set_devices(std::move(devices));
  broker_ = spawn(VANTU_FAKE_VERBS_BROKER_BIN, {broker_socket()}, {});
  auto line = read_line(broker_.out, 10000);
  if (!line || *line != "ready") throw std::runtime_error("fake verbs broker did not start");
}

FakeRdma::~FakeRdma() {
  ::kill(broker_.pid, SIGTERM);
  reap(broker_, 5000);
  std::error_code ec;
  // The variable only has to exist, even with an empty value, to keep the directory; the broker
  // has been stopped by then either way.
  if (std::getenv("VANTU_FAKE_VERBS_KEEP")) return;
  fs::remove_all(dir_, ec);
  // The broker removes its shared-queue directory when it ends; this covers one that was killed.
  fs::remove_all(shm::dir_for(dir_), ec);
}

void FakeRdma::set_devices(std::vector<DeviceSpec> devices) {
  devices_ = std::move(devices);
  std::error_code ec;
  // Clears the old tree so that devices no longer in the list leave no entries behind.
  fs::remove_all(sysfs_root(), ec);
  write_sysfs(sysfs_root(), devices_);
  // The description goes to a temporary name in the same directory and is then renamed, so a
  // reader finds either the old or the new file, never half of one. The inner block closes the
  // stream, which flushes it, before the rename.
  const std::string tmp = devices_file() + ".tmp";
  {
    std::ofstream f(tmp);
    f << description(devices_).dump(2);
  }
  fs::rename(tmp, devices_file());
}

std::vector<std::string> FakeRdma::env() const {
  std::vector<std::string> e;
  std::string ld = "LD_LIBRARY_PATH=" + library_dir();
  // The provider's directory stays in front so that the loader finds its library before an
  // installed one. An existing path is appended unless it is that same directory.
  if (const char* cur = std::getenv("LD_LIBRARY_PATH"); cur && *cur && library_dir() != cur) ld += ":" + std::string(cur);
  e.push_back(ld);
  e.push_back("VANTU_FAKE_VERBS_DEVICES=" + devices_file());
  e.push_back("VANTU_FAKE_VERBS_BROKER=" + broker_socket());
  e.push_back("VANTU_SYSFS_ROOT=" + sysfs_root());
  // Only these variables are passed on, and only when set, because spawn hands the child nothing
  // else from this process.
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR", "VANTU_FAKE_VERBS_PINNING",
                           "VANTU_FAKE_VERBS_PARK_MS"})
    if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
  return e;
}

void FakeRdma::export_env() const {
  ::setenv("VANTU_FAKE_VERBS_DEVICES", devices_file().c_str(), 1);
  ::setenv("VANTU_FAKE_VERBS_BROKER", broker_socket().c_str(), 1);
  ::setenv("VANTU_SYSFS_ROOT", sysfs_root().c_str(), 1);
}

namespace {

// The caller owns the returned descriptor and closes it after its one exchange.
int broker_conn(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot reach the fake verbs broker at " + path);
  }
  // A distinct pid-less identity: the broker attributes nothing to this connection.
  wire::Hello h{-1, 0};
  wire::send_msg(fd, wire::kHello, &h, sizeof h);
  return fd;
}

}  // namespace

// Reads pairs separated by white space and stops at the first that does not parse. A repeated name
// keeps its last value: "a 3 b 4 a 5" gives a=5 and b=4.
std::map<std::string, long long> parse_counters(const std::string& text) {
  std::map<std::string, long long> m;
  std::istringstream in(text);
  std::string k;
  long long v;
  while (in >> k >> v) m[k] = v;
  return m;
}

std::map<std::string, long long> FakeRdma::counters(pid_t pid) const {
  int fd = broker_conn(broker_socket());
  std::int32_t p = pid;
  wire::Header h{};
  std::vector<char> body;
  bool ok = wire::send_msg(fd, wire::kCounters, &p, sizeof p) && wire::recv_msg(fd, h, body);
  ::close(fd);
  if (!ok) throw std::runtime_error("fake verbs broker did not answer");
  return parse_counters(std::string(body.begin(), body.end()));
}

// A missing file gives nullopt, while an empty one gives an empty map.
std::optional<std::map<std::string, long long>> FakeRdma::exit_counters(pid_t pid) const {
  std::ifstream f(dir_ + "/counters-" + std::to_string(pid) + ".txt");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_counters(ss.str());
}

unsigned FakeRdma::inject(const json& fault, pid_t pid) const {
  int fd = broker_conn(broker_socket());
  const std::string text = fault.dump();
  std::int32_t p = pid;
  wire::Header h{};
  std::vector<char> body;
  bool ok = wire::send_msg(fd, wire::kInject, &p, sizeof p, text.data(), text.size()) && wire::recv_msg(fd, h, body);
  ::close(fd);
  std::uint32_t n = 0;
  // The count is the first four bytes of the reply, copied out because a char buffer promises no
  // alignment. A failed exchange or a short reply returns 0, the same as a fault that reached no
  // process, whereas counters() throws when the exchange fails.
  if (ok && body.size() >= 4) std::memcpy(&n, body.data(), 4);
  return n;
}

}  // namespace vantu_fake_verbs
