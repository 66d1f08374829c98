// The direct data-path benchmark: every thread owns its own connection to its rail's server and
// moves fixed-size blocks with per-key puts and gets, pipelined batches, or several requests in
// flight on one connection; write, read and delete phases with per-rail and aggregate reports.
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/src/gpu/memory.hpp"
#include "client/src/topology.hpp"
#include "client/src/rdma/rdma.hpp"
#include "client/src/tcp/connection.hpp"
#include "client/src/tcp/ops.hpp"
#include "server/src/admin_cli/admin_cli.hpp"
#include "common/src/sysfs_root.hpp"
#include "common/src/text.hpp"
#include "common/src/yaml.hpp"
#include "proto/src/auth.hpp"
#include "server/src/bench_linux/bench_linux.hpp"
#include "server/src/bench_linux/bench_linux_direct.hpp"
#include "server/src/bench_linux/bench_linux_workers.hpp"
#include "server/src/main_linux/commands.hpp"

namespace vantu::main_linux::bench_linux {

namespace tcp = vantu_client::tcp;
namespace rdma = vantu_client::rdma;
namespace gpu = vantu_client::gpu::memory;
using clock_type = std::chrono::steady_clock;

namespace {

Nanos since(clock_type::time_point t0, clock_type::time_point t1) {
  return t1 > t0 ? std::chrono::duration_cast<Nanos>(t1 - t0) : Nanos(0);
}

vantu_proto::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

double secs(Nanos d) { return std::chrono::duration<double>(d).count(); }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string r;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) r += sep;
    r += items[i];
  }
  return r;
}

// The thread's transfer buffer, every byte 0xAB: anonymous private host memory, or memory on the
// rail's GPU through the loaded GPU runtime.
class TransferBuffer {
 public:
  explicit TransferBuffer(std::size_t len) : len_(std::max<std::size_t>(len, 1)) {
    void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    p_ = static_cast<std::uint8_t*>(p);
    std::memset(p_, 0xAB, len_);
  }
  static vantu::Result<std::unique_ptr<TransferBuffer>> on_gpu(std::size_t len, std::int32_t gpu) {
    const auto* api = gpu::GpuRuntimeApi::get();
    if (!api) return vantu::fail("--gpu-devices set but no GPU runtime (libcudart or libamdhip64) is available");
    if (auto s = api->set_device(gpu); !s) return std::unexpected(std::move(s.error()));
    auto b = std::unique_ptr<TransferBuffer>(new TransferBuffer());
    b->len_ = std::max<std::size_t>(len, 1);
    auto p = api->malloc(b->len_);
    if (!p) return std::unexpected(std::move(p.error()));
    b->p_ = reinterpret_cast<std::uint8_t*>(*p);
    b->api_ = api;
    b->gpu_ = gpu;
    if (auto s = api->memset_sync(*p, 0xAB, b->len_); !s) return std::unexpected(std::move(s.error()));
    return b;
  }
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;
  ~TransferBuffer() {
    if (!p_) return;
    if (api_) {
      (void)api_->set_device(gpu_);
      (void)api_->free(reinterpret_cast<std::uint64_t>(p_));
    } else {
      ::munmap(p_, len_);
    }
  }
  bool ok() const { return p_ != nullptr; }
  bool on_device() const { return api_ != nullptr; }
  std::uint8_t* data() const { return p_; }

 private:
  TransferBuffer() = default;
  std::uint8_t* p_ = nullptr;
  std::size_t len_ = 0;
  const gpu::GpuRuntimeApi* api_ = nullptr;
  std::int32_t gpu_ = 0;
};

// Pins the calling thread to the CPUs of `node` (below 1024); any failure leaves it unpinned.
void pin_to_node(std::int32_t node) {
  std::ifstream in(vantu::sysfs::path(fmt::format("devices/system/node/node{}/cpulist", node)));
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::uint32_t cpu : parse_cpu_list(vantu::yaml::trim(ss.str())))
    if (cpu < 1024) CPU_SET(cpu, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

std::string warmup_key(std::uint32_t ns, std::uint64_t thread, std::uint64_t w) {
  return cap_key(fmt::format("c{}-t{}-warmup-{}", key_namespace(ns, thread), thread, w));
}

void note_error(std::vector<std::string>& errors, std::string text) {
  if (errors.size() < 4 && std::find(errors.begin(), errors.end(), text) == errors.end())
    errors.push_back(std::move(text));
}

struct PhaseOutcome {
  std::vector<Nanos> latencies;
  std::uint64_t failed = 0;  // entries of batches that did not complete
  std::uint64_t attempted = 0;  // the indexes below this one were tried (fewer after an orderly stop)
};

// One sub-worker's share of an in-flight phase: indexes j, j + n, j + 2n, ...
struct SubResult {
  std::vector<Nanos> latencies;
  std::optional<std::string> error;
};

SubResult tcp_put_worker(const tcp::TcpConnection& conn, const ThreadTask& task, std::size_t j, std::size_t n,
                         const std::uint8_t* block) {
  SubResult r;
  const std::uint32_t ns = task.namespace_id;
  for (std::uint64_t i = j; i < task.args.iterations && !interrupted(); i += n) {
    const std::string key = bench_key(ns, task.thread, i);
    const auto t0 = clock_type::now();
    auto put = tcp::tcp_put(conn, view(key), {block, task.args.block_size});
    const auto t1 = clock_type::now();
    if (!put) {
      r.error = put.error().one_line();
      break;
    }
    r.latencies.push_back(since(t0, t1));
    task.progress->fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}

SubResult tcp_get_worker(const tcp::TcpConnection& conn, const ThreadTask& task, std::size_t j, std::size_t n) {
  SubResult r;
  const std::uint32_t ns = task.namespace_id;
  for (std::uint64_t i = j; i < task.args.iterations && !interrupted(); i += n) {
    const std::string key = bench_key(ns, task.thread, i);
    const auto t0 = clock_type::now();
    auto got = tcp::tcp_get(conn, view(key));
    const auto t1 = clock_type::now();
    if (!got) {
      r.error = got.error().one_line();
      break;
    }
    if (!*got) {
      r.error = fmt::format("thread {}: TCP get returned NotFound for key {}", task.thread, i);
      break;
    }
    r.latencies.push_back(since(t0, t1));
    task.progress->fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}

// Runs `n` sub-workers on their own threads and waits for all of them. A sub-worker's failure is
// the phase's failure: its error is returned (the first in sub-worker order), never dropped.
vantu::Result<std::vector<Nanos>> run_scoped(std::size_t n, const std::function<SubResult(std::size_t)>& body) {
  std::vector<SubResult> results(n);
  std::vector<std::thread> threads;
  std::optional<std::string> start_error;
  for (std::size_t j = 0; j < n; ++j) {
    try {
      threads.emplace_back([&results, &body, j] {
        try {
          results[j] = body(j);
        } catch (...) {
          results[j].error = "in-flight worker panicked";
        }
      });
    } catch (const std::system_error& e) {
      start_error = fmt::format("failed to start in-flight worker: {}", e.what());
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (start_error) return vantu::fail(*start_error);
  std::vector<Nanos> all;
  for (auto& r : results) {
    if (r.error) return vantu::fail(*r.error);
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
  }
  return all;
}

// One phase (write or read) of `--iterations` operations over the thread's TCP connection.
vantu::Result<PhaseOutcome> tcp_phase(const tcp::TcpConnection& conn, const ThreadTask& task, bool write,
                                      const TransferBuffer& buf, std::vector<std::string>& errors) {
  const BenchArgs& a = task.args;
  const std::uint32_t ns = task.namespace_id;
  const std::uint8_t* block = buf.data();
  PhaseOutcome out;
  if (a.batch) {
    for (std::uint64_t s = 0; s < a.iterations && !interrupted(); s += a.batch_size) {
      const std::uint64_t n = std::min(a.batch_size, a.iterations - s);
      out.attempted = s + n;
      std::uint64_t failed = 0;
      const auto t0 = clock_type::now();
      std::vector<std::string> keys;
      keys.reserve(n);
      for (std::uint64_t i = s; i < s + n; ++i) keys.push_back(bench_key(ns, task.thread, i));
      if (write) {
        std::vector<std::pair<vantu_proto::ByteView, vantu_proto::ByteView>> items;
        items.reserve(n);
        for (const auto& k : keys) items.emplace_back(view(k), vantu_proto::ByteView(block, a.block_size));
        auto res = tcp::tcp_batch_put_pipelined(conn, items);
        for (const auto& r : res)
          if (const auto* e = std::get_if<std::string>(&r)) {
            ++failed;
            note_error(errors, *e);
          }
      } else {
        std::vector<vantu_proto::ByteView> kv;
        kv.reserve(n);
        for (const auto& k : keys) kv.push_back(view(k));
        auto res = tcp::tcp_batch_get_pipelined(conn, kv);
        for (const auto& r : res) {
          if (const auto* e = std::get_if<std::string>(&r)) {
            ++failed;
            note_error(errors, *e);
          } else if (std::holds_alternative<tcp::Miss>(r)) {
            ++failed;
            note_error(errors, "not found");
          }
        }
      }
      const auto t1 = clock_type::now();
      const Nanos share(since(t0, t1).count() / static_cast<std::int64_t>(n));
      out.latencies.insert(out.latencies.end(), n, share);
      task.progress->fetch_add(n, std::memory_order_relaxed);
      if (failed) {
        err_line(fmt::format("  thread {}: batch {} {}-{}: {} failed", task.thread, write ? "write" : "read", s, s + n,
                             failed));
        out.failed += failed;
      }
    }
    return out;
  }
  const std::uint64_t inflight = std::max<std::uint64_t>(a.inflight, 1);
  if (inflight >= 2) {
    auto lat = run_scoped(inflight, [&](std::size_t j) {
      return write ? tcp_put_worker(conn, task, j, inflight, block) : tcp_get_worker(conn, task, j, inflight);
    });
    if (!lat) return std::unexpected(std::move(lat.error()));
    out.latencies = std::move(*lat);
    out.attempted = a.iterations;  // the sub-workers' indexes interleave: any may have been tried
    return out;
  }
  out.latencies.reserve(a.iterations);
  for (std::uint64_t i = 0; i < a.iterations && !interrupted(); ++i) {
    out.attempted = i + 1;
    const std::string key = bench_key(ns, task.thread, i);
    const auto t0 = clock_type::now();
    if (write) {
      auto put = tcp::tcp_put(conn, view(key), {block, a.block_size});
      if (!put) return std::unexpected(std::move(put.error()));
    } else {
      auto got = tcp::tcp_get(conn, view(key));
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) return vantu::fail(fmt::format("thread {}: TCP get returned NotFound for key {}", task.thread, i));
    }
    const auto t1 = clock_type::now();
    out.latencies.push_back(since(t0, t1));
    task.progress->fetch_add(1, std::memory_order_relaxed);
  }
  return out;
}

// The thread's own RDMA rail: its device context, its rail context (DC when the device has it)
// with the transfer buffer registered, and one connection to the server. Declared after the
// buffer it registers, so the registration goes before the memory does.
struct RdmaRail {
  std::shared_ptr<rdma::DeviceContext> device;
  std::shared_ptr<rdma::RdmaContext> context;
};

vantu::Result<RdmaRail> open_rdma_rail(const ThreadTask& task, const TransferBuffer& buf, std::size_t buf_len,
                                       const tcp::TcpConnection& conn) {
  const BenchArgs& a = task.args;
  if (!std::filesystem::exists(vantu::sysfs::path(fmt::format("class/infiniband/{}", task.rail.device))))
    return vantu::fail(fmt::format("RDMA device '{}' not found\n{}", task.rail.device,
                                   rdma_device_hint(vantu_client::topology::list_rdma_devices())));
  rdma::DeviceParams p;
  p.device = task.rail.device;
  p.port = static_cast<std::uint8_t>(a.port);
  p.gid_index = static_cast<std::uint8_t>(a.gid_index);
  p.pkey_index = static_cast<std::uint16_t>(a.pkey_index);
  p.traffic_class = static_cast<std::uint8_t>(a.traffic_class);
  p.service_level = static_cast<std::uint8_t>(a.service_level);
  p.mtu = static_cast<std::uint32_t>(a.mtu);
  p.force_rc = a.rc;
  auto dev = rdma::DeviceContext::open(p);
  if (!dev) return std::unexpected(std::move(dev.error()));
  RdmaRail r{*dev, rdma::RdmaContext::init_dc(*dev, task.key, 1)};
  const auto addr = reinterpret_cast<std::uint64_t>(buf.data());
  if (auto reg = r.context->register_memory_eager(addr, buf_len); !reg)
    return vantu::fail(fmt::format("register transfer buffer on {}: {}", task.rail.device, reg.error().message));
  if (auto c = r.context->create_connections(task.rail.server, conn, 1); !c)
    return vantu::fail(fmt::format("RDMA connection to {}: {}", task.rail.server, c.error().message));
  return r;
}

// One phase (write or read) of `--iterations` operations over the thread's RDMA connection.
// Several requests in flight need several queue pairs; this path keeps one, so `--inflight`
// does not apply here.
vantu::Result<PhaseOutcome> rdma_phase(rdma::RdmaContext& ctx, const ThreadTask& task, bool write,
                                       const TransferBuffer& buf, std::vector<std::string>& errors) {
  const BenchArgs& a = task.args;
  const std::uint32_t ns = task.namespace_id;
  const std::string& server = task.rail.server;
  const auto base = reinterpret_cast<std::uint64_t>(buf.data());
  PhaseOutcome out;
  if (a.batch) {
    std::vector<std::string> keys;
    std::vector<rdma::BatchOp> ops;
    for (std::uint64_t s = 0; s < a.iterations && !interrupted(); s += a.batch_size) {
      const std::uint64_t n = std::min(a.batch_size, a.iterations - s);
      out.attempted = s + n;
      const auto t0 = clock_type::now();
      keys.clear();
      ops.clear();
      for (std::uint64_t i = s; i < s + n; ++i) keys.push_back(bench_key(ns, task.thread, i));
      for (std::uint64_t k = 0; k < n; ++k) ops.push_back({view(keys[k]), base + k * a.block_size, 0, a.block_size});
      const auto res = ctx.batch_transfer(server, ops, write, 0);
      const auto t1 = clock_type::now();
      // Entries the reply left out count as failed as much as those it reports failed.
      std::uint64_t good = 0;
      for (const auto& r : res) {
        if (r.success && r.bytes == a.block_size) {
          ++good;
          continue;
        }
        if (r.success)
          note_error(errors, fmt::format("{} bytes moved, expected {}", r.bytes, a.block_size));
        else
          note_error(errors, r.error && !r.error->empty() ? *r.error : std::string("(no error string)"));
      }
      const std::uint64_t failed = n - std::min(n, good);
      if (res.size() < n) note_error(errors, fmt::format("batch reply carried {} results for {} entries", res.size(), n));
      const Nanos share(since(t0, t1).count() / static_cast<std::int64_t>(n));
      out.latencies.insert(out.latencies.end(), n, share);
      task.progress->fetch_add(n, std::memory_order_relaxed);
      if (failed) {
        err_line(fmt::format("  thread {}: batch {} {}-{}: {} failed", task.thread, write ? "write" : "read", s, s + n,
                             failed));
        out.failed += failed;
      }
    }
    return out;
  }
  out.latencies.reserve(a.iterations);
  for (std::uint64_t i = 0; i < a.iterations && !interrupted(); ++i) {
    out.attempted = i + 1;
    const std::string key = bench_key(ns, task.thread, i);
    const auto t0 = clock_type::now();
    std::uint64_t moved = 0;
    if (write) {
      auto w = ctx.write(server, view(key), base, a.block_size);
      if (!w) return vantu::fail(fmt::format("thread {}: RDMA write of key {}: {}", task.thread, i, w.error().message));
      moved = w->second;
    } else {
      auto r = ctx.read(server, view(key), base, a.block_size);
      if (!r) return vantu::fail(fmt::format("thread {}: RDMA read of key {}: {}", task.thread, i, r.error().message));
      moved = *r;
    }
    const auto t1 = clock_type::now();
    if (moved != a.block_size)
      return vantu::fail(fmt::format("thread {}: RDMA {} of key {} moved {} bytes, expected {}", task.thread,
                                     write ? "write" : "read", i, moved, a.block_size));
    out.latencies.push_back(since(t0, t1));
    task.progress->fetch_add(1, std::memory_order_relaxed);
  }
  return out;
}

// The thread's set-up and phases; the caller turns an error into the failed flag.
vantu::Result<ThreadResult> bench_thread_body(const ThreadTask& task, std::size_t& passed) {
  const BenchArgs& a = task.args;
  const RailSpec& rail = task.rail;
  ThreadResult r;
  r.rail = task.rail_index;
  if (a.affinity && !a.tcp)
    if (auto node = device_numa_node(rail.device); node && *node >= 0) pin_to_node(*node);

  const std::size_t buf_len = a.batch ? a.block_size * a.batch_size : a.block_size;
  std::unique_ptr<TransferBuffer> owned;
  if (rail.gpu) {
    auto g = TransferBuffer::on_gpu(buf_len, *rail.gpu);
    if (!g) return std::unexpected(std::move(g.error()));
    owned = std::move(*g);
  } else {
    owned = std::make_unique<TransferBuffer>(buf_len);
    if (!owned->ok()) return vantu::fail("mmap failed");
  }
  const TransferBuffer& buf = *owned;

  tcp::TcpConnection conn(rail.server, rail.bind, task.key);
  std::optional<RdmaRail> rr;
  if (!a.tcp) {
    auto opened = open_rdma_rail(task, buf, buf_len, conn);
    if (!opened) return std::unexpected(std::move(opened.error()));
    rr = std::move(*opened);
  }
  auto phase = [&](bool write) {
    return rr ? rdma_phase(*rr->context, task, write, buf, r.errors) : tcp_phase(conn, task, write, buf, r.errors);
  };

  // How far the warm-up and the write phase got: an orderly stop deletes only what was tried.
  std::uint64_t warm_tried = 0, written_tried = 0;
  if (!a.read_only) {
    std::optional<std::string> first;
    const auto base = reinterpret_cast<std::uint64_t>(buf.data());
    for (std::uint64_t w = 0; w < a.warmup && !interrupted(); ++w) {
      warm_tried = w + 1;
      const std::string key = warmup_key(task.namespace_id, task.thread, w);
      if (rr) {
        auto put = rr->context->write(rail.server, view(key), base, a.block_size);
        if (!put && !first) first = put.error().message;
      } else {
        auto put = tcp::tcp_put(conn, view(key), {buf.data(), a.block_size});
        if (!put && !first) first = put.error().one_line();
      }
    }
    if (first) err_line(fmt::format("  thread {}: warmup failed: {}", task.thread, *first));
  }

  const bool both = !a.read_only && !a.write_only;
  ++passed;
  if (!task.gates->pass(0)) return vantu::fail(std::string(kStoppedByOther));
  if (!a.read_only) {
    const auto start = clock_type::now();
    auto ph = phase(true);
    if (!ph) return std::unexpected(std::move(ph.error()));
    r.write_time = since(start, clock_type::now());
    r.write_latencies = std::move(ph->latencies);
    r.write_failed = ph->failed;
    r.bytes_written = a.iterations * a.block_size;
    written_tried = ph->attempted;
  }
  if (!a.write_only) {
    if (both) {
      ++passed;
      if (!task.gates->pass(1)) return vantu::fail(std::string(kStoppedByOther));
    }
    const auto start = clock_type::now();
    auto ph = phase(false);
    if (!ph) return std::unexpected(std::move(ph.error()));
    r.read_time = since(start, clock_type::now());
    r.read_latencies = std::move(ph->latencies);
    r.read_failed = ph->failed;
    r.bytes_read = a.iterations * a.block_size;
  }
  if (a.drop) {
    // A run stopped by a signal still deletes what it wrote (a read-only run: what it was to read).
    const bool stopped = interrupted();
    const std::uint64_t warm_end = stopped && !a.read_only ? warm_tried : a.warmup;
    const std::uint64_t bench_end = stopped && !a.read_only ? written_tried : a.iterations;
    const auto start = clock_type::now();
    for (std::uint64_t w = 0; w < warm_end; ++w)
      (void)tcp::tcp_delete(conn, view(warmup_key(task.namespace_id, task.thread, w)));
    for (std::uint64_t i = 0; i < bench_end; ++i)
      (void)tcp::tcp_delete(conn, view(bench_key(task.namespace_id, task.thread, i)));
    r.deletes = a.iterations;
    r.drop_calls = warm_end + bench_end;
    r.delete_time = since(start, clock_type::now());
  }
  return r;
}

// Whether one value of `len` bytes takes an empty store of `usable` bytes past the 94% that a
// write may fill: such a value never fits, whatever is deleted.
bool never_fits(std::uint64_t len, std::uint64_t usable) {
  return static_cast<unsigned __int128>(len) * 100 >= static_cast<unsigned __int128>(usable) * 95;
}

// The setting that gives the store more room, by what the admin API said it is.
std::string room_setting(const std::optional<StoreRoom>& room) {
  if (!room) return "storage.max_size in memory mode, storage.drives[].max_size of each file in file mode";
  if (room->drives) return "storage.drives[].max_size of each file in file mode, or larger or more drives in direct mode";
  return "storage.max_size";
}

// The second line of a run that a full store stopped (NoSpace on a put, or a value of the run gone
// before its read): why a cache does that, and what this run asked of it.
std::string store_full_hint(const BenchArgs& a, bool refused, const std::optional<StoreRoom>& room) {
  if (refused && room && room->usable > 0 && never_fits(a.block_size, room->usable))
    return fmt::format(
        "a value of {} bytes ({}) can never fit: the server's whole store holds {} and a write may fill it to at "
        "most 94%, so retrying will not help; lower --block-size, or give the server more room ({})",
        a.block_size, vantu::text::binary_size(a.block_size), vantu::text::binary_size(room->usable),
        room_setting(room));
  const unsigned __int128 values = static_cast<unsigned __int128>(a.threads) * (a.iterations + a.warmup);
  const unsigned __int128 bytes = values * a.block_size;
  const std::uint64_t total = bytes > ~0ull ? ~0ull : static_cast<std::uint64_t>(bytes);
  const std::string what =
      refused ? "the server's store is full: it evicts only values idle for at least 500 ms (none with eviction off)"
              : "a value this run wrote was gone when it was read back: the store evicted it to make room, or "
                "another client deleted it";
  std::string more;
  if (room && !room->drives)
    more = "a larger storage.max_size (a memory store also holds what earlier runs wrote until it restarts)";
  else if (room)
    more = fmt::format("more room ({}; the store also keeps what earlier runs wrote, across restarts)", room_setting(room));
  else
    more = fmt::format("more room ({})", room_setting(room));
  std::string hint = fmt::format(
      "{}, and this run writes {} values of {} bytes ({}); lower --threads, --iterations or --block-size, or give "
      "the server {}",
      what, static_cast<std::uint64_t>(values), a.block_size, vantu::text::binary_size(total), more);
  if (refused && !room) hint += "; a single value that needs more than 94% of the whole store never fits, whatever is deleted";
  return hint;
}

}  // namespace

vantu::Result<ThreadResult> bench_thread(const ThreadTask& task) {
  std::size_t passed = 0;
  auto r = bench_thread_body(task, passed);
  // A thread that stops early still passes every barrier once, so the others are released.
  if (!r) task.gates->fail_from(passed);
  return r;
}

vantu::Result<std::vector<RailSpec>> direct_rails(const BenchArgs& a) {
  const auto servers = split_list(a.servers);
  const auto devices = split_list(a.devices);
  if (devices.size() != servers.size())
    return vantu::fail(
        fmt::format("Number of servers ({}) must match number of devices ({})", servers.size(), devices.size()));
  std::vector<std::optional<std::string>> binds(servers.size());
  if (a.bind) {
    binds = bind_list(a.bind, servers.size());
    if (binds.size() != servers.size())
      return vantu::fail(fmt::format("Number of bind addresses ({}) must match number of servers ({})", binds.size(),
                                     servers.size()));
  }
  std::vector<std::int32_t> gpus;
  if (a.gpu_devices) {
    auto g = parse_gpu_indexes(*a.gpu_devices);
    if (!g) return std::unexpected(std::move(g.error()));
    gpus = std::move(*g);
    // The TCP path sends from host memory only; a GPU buffer would go out as an empty value.
    if (a.tcp) return vantu::fail("--gpu-devices needs the RDMA data path; the TCP path cannot send from GPU memory");
  }
  std::vector<RailSpec> rails;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    RailSpec r{servers[i], devices[i], binds[i], std::nullopt};
    if (!gpus.empty()) r.gpu = gpus[i % gpus.size()];
    rails.push_back(std::move(r));
  }
  return rails;
}

std::string direct_header(const BenchArgs& a, const std::vector<RailSpec>& rails) {
  std::string h = fmt::format("vantu {} Benchmark\n", a.tcp ? "TCP" : "RDMA") + std::string(26, '=') + "\n";
  h += fmt::format("Rails: {} (multi-NIC aggregation)\n", rails.size());
  for (std::size_t i = 0; i < rails.size(); ++i) {
    const RailSpec& r = rails[i];
    if (a.tcp) {
      if (r.bind) h += fmt::format("  Rail {}: tcp ({}) -> {}\n", i, *r.bind, r.server);
      else h += fmt::format("  Rail {}: tcp -> {}\n", i, r.server);
    } else {
      const auto node = device_numa_node(r.device);
      const std::string numa = node ? fmt::format(" [NUMA {}]", *node) : std::string();
      if (r.bind) h += fmt::format("  Rail {}: {} ({}) -> {}{}\n", i, r.device, *r.bind, r.server, numa);
      else h += fmt::format("  Rail {}: {} -> {}{}\n", i, r.device, r.server, numa);
    }
  }
  if (a.gpu_devices)
    for (std::size_t i = 0; i < rails.size(); ++i)
      if (rails[i].gpu) h += fmt::format("  Rail {}: buffers on GPU device {} (GPUDirect RDMA)\n", i, *rails[i].gpu);
  if (a.affinity) h += "NUMA affinity: enabled (threads pinned to device NUMA node)\n";
  h += fmt::format("Threads: {} ({} per rail)\n", a.threads, a.threads / rails.size());
  h += fmt::format("Block size: {} bytes ({} KB)\n", a.block_size, a.block_size / 1024);
  h += fmt::format("Iterations per thread: {}\n", a.iterations);
  if (a.batch) h += fmt::format("Batch mode: ENABLED (batch_size={})\n", a.batch_size);
  const std::uint64_t per = a.iterations * a.threads;
  const std::uint64_t writes = a.read_only ? 0 : per, reads = a.write_only ? 0 : per;
  const std::uint64_t total = (!a.read_only && !a.write_only) ? per * 2 : per;
  h += fmt::format("Total iterations: {} ({} writes + {} reads)\n", total, writes, reads);
  h += fmt::format("Total data: {:.2f} GB per phase\n\n",
                   static_cast<double>(per) * static_cast<double>(a.block_size) / static_cast<double>(1ull << 30));
  return h;
}

std::string direct_report(const BenchArgs& a, const DirectTotals& t, const std::vector<std::string>& devices) {
  std::string r;
  if (!t.errors.empty()) {
    r += "First distinct per-op errors:\n";
    for (const auto& e : t.errors) r += fmt::format("  - {}\n", e);
    r += "\n";
  }
  auto phase = [&](const char* name, const std::vector<Nanos>& lat, std::uint64_t failed, std::uint64_t bytes,
                   Nanos wall, bool write) {
    if (lat.empty()) return;
    r += format_report(name, lat, a.block_size, failed);
    if (t.rails.size() > 1) {
      r += "  Per-Rail Throughput:\n";
      for (std::size_t i = 0; i < t.rails.size(); ++i) {
        const RailTotals& rt = t.rails[i];
        const Nanos time = write ? rt.write_time : rt.read_time;
        const std::uint64_t b = write ? rt.bytes_written : rt.bytes_read;
        if (time > Nanos(0))
          r += fmt::format("    Rail {} ({}): {:>10.2f} Gbps\n", i, i < devices.size() ? devices[i] : std::string(),
                           static_cast<double>(b) / secs(time) / 1e6 * 8 / 1000);
      }
    }
    if (wall > Nanos(0)) {
      r += fmt::format("  Aggregate Throughput ({} threads, {} rails):\n", a.threads, t.rails.size());
      r += fmt::format("    {:>10.2f} GB/s\n", static_cast<double>(bytes) / secs(wall) / 1e9);
      r += fmt::format("    {:>10.2f} Gbps\n", 8 * static_cast<double>(bytes) / secs(wall) / 1e9);
    }
  };
  phase("WRITE", t.write_latencies, t.write_failed, t.bytes_written, t.write_time, true);
  phase("READ", t.read_latencies, t.read_failed, t.bytes_read, t.read_time, false);
  if (t.deletes > 0 && t.delete_time > Nanos(0)) {
    r += "\nDELETE Results:\n";
    r += fmt::format("  {:>10} IOPS\n", iops_text(static_cast<double>(t.deletes) / secs(t.delete_time)));
    r += fmt::format("  {:>10} total deletes\n", t.deletes);
    r += fmt::format("  {:>10.3f} seconds\n", secs(t.delete_time));
  }
  r += "\nBenchmark complete.\n";
  return r;
}

void merge_thread(DirectTotals& t, ThreadResult&& r) {
  t.write_latencies.insert(t.write_latencies.end(), r.write_latencies.begin(), r.write_latencies.end());
  t.read_latencies.insert(t.read_latencies.end(), r.read_latencies.begin(), r.read_latencies.end());
  t.deletes += r.deletes;
  t.bytes_written += r.bytes_written;
  t.bytes_read += r.bytes_read;
  t.write_failed += r.write_failed;
  t.read_failed += r.read_failed;
  t.write_time = std::max(t.write_time, r.write_time);
  t.read_time = std::max(t.read_time, r.read_time);
  t.delete_time = std::max(t.delete_time, r.delete_time);
  if (r.rail < t.rails.size()) {
    RailTotals& rt = t.rails[r.rail];
    rt.bytes_written += r.bytes_written;
    rt.bytes_read += r.bytes_read;
    rt.write_time = std::max(rt.write_time, r.write_time);
    rt.read_time = std::max(rt.read_time, r.read_time);
  }
  for (auto& e : r.errors) note_error(t.errors, std::move(e));
}

std::optional<StoreRoom> ask_store_room(const std::string& server) {
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  unsigned port = 0;
  const std::string_view digits(server.data() + colon + 1, server.size() - colon - 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port >= 65535) return std::nullopt;
  admin_cli::HttpLimits limits;
  limits.connect = std::chrono::milliseconds(2000);
  limits.total = std::chrono::milliseconds(3000);
  auto status = admin_cli::get_status(fmt::format("http://{}:{}", server.substr(0, colon), port + 1), limits);
  if (!status) return std::nullopt;
  // Only a store with devices (a drive set, a file store) reports itself: without one the store is
  // a memory store, whose size the admin API does not tell.
  if (!status->storage) return StoreRoom{false, 0};
  return StoreRoom{true, status->storage->usable_bytes_total};
}

bool accepts_connections(const std::string& server, std::chrono::milliseconds bound) {
  auto target = tcp::resolve_first(server);
  if (!target) return false;
  const int fd = ::socket(target->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target->first), target->second) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  ::close(fd);
  return ok;
}

std::string rdma_device_hint(const std::vector<std::string>& host_devices) {
  if (host_devices.empty()) return "this host has no RDMA device: add --tcp to run the benchmark over TCP";
  return fmt::format(
      "this host's RDMA devices are {}: name them with --devices, or add --tcp to run the benchmark over TCP",
      joined(host_devices, ", "));
}

std::string failure_summary(const BenchArgs& a, const std::vector<WorkerFailure>& failures, const FailureProbes& probes) {
  std::vector<std::string> firsts, extra;
  for (const auto& f : failures) {
    const std::size_t nl = f.text.find('\n');
    firsts.push_back(f.text.substr(0, nl));
    for (std::size_t at = nl; at != std::string::npos;) {
      const std::size_t next = f.text.find('\n', at + 1);
      std::string line = f.text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (!line.empty() && std::find(extra.begin(), extra.end(), line) == extra.end()) extra.push_back(std::move(line));
      at = next;
    }
  }
  std::string msg = fmt::format("{} of {} benchmark workers failed: {}", failures.size(), a.threads, joined(firsts, "; "));
  for (const auto& e : extra) msg += "\n" + e;
  auto first_with = [&](std::string_view text) -> const WorkerFailure* {
    for (std::size_t i = 0; i < failures.size(); ++i)
      if (firsts[i].find(text) != std::string::npos) return &failures[i];
    return nullptr;
  };
  if (const WorkerFailure* f = first_with("server error NoSpace")) {
    msg += "\n" + store_full_hint(a, true, probes.store_room(f->server));
  } else if (const WorkerFailure* g = first_with("TCP get returned NotFound for key")) {
    msg += "\n" + (a.read_only ? std::string("a read-only run reads what an earlier --write-only run stored under "
                                             "the same --client-id (by default each run uses its process id): pass "
                                             "that run's --client-id")
                                 : store_full_hint(a, false, probes.store_room(g->server)));
  } else if (const std::string refused = vantu::os_error_text(ECONNREFUSED); first_with(refused)) {
    // The system's text names no address: name each server that refused.
    std::vector<std::string> named;
    for (std::size_t i = 0; i < failures.size(); ++i)
      if (firsts[i] == refused && std::find(named.begin(), named.end(), failures[i].server) == named.end())
        named.push_back(failures[i].server);
    for (const auto& s : named)
      msg += fmt::format("\nnothing accepts connections on {}: start a vantu server there, or name a running one with "
                         "--servers",
                         s);
  } else if (extra.empty()) {
    // A server ends its sessions when it stops; whether it still listens tells a stop from a drop.
    std::vector<std::string> closed;
    for (std::size_t i = 0; i < failures.size(); ++i)
      if (firsts[i] == tcp::kConnectionClosed &&
          std::find(closed.begin(), closed.end(), failures[i].server) == closed.end())
        closed.push_back(failures[i].server);
    for (const auto& s : closed)
      msg += probes.accepts(s)
                 ? fmt::format("\nthe server {} closed the connection during the run and accepts new ones: it is "
                               "restarting or shutting down, or it dropped this client (its log says which)",
                               s)
                 : fmt::format("\nthe server {} went away during the run: it closed the connection and refuses new "
                               "ones; start it again (its log says why it stopped), then rerun",
                               s);
  }
  return msg;
}

vantu::Status run_direct(const BenchArgs& a) {
  auto rails = direct_rails(a);
  if (!rails) return std::unexpected(std::move(rails.error()));
  if (a.batch && a.batch_size == 0) return vantu::fail("--batch-size must be at least 1 with --batch");
  auto parsed = vantu_proto::AuthKey::from_hex(a.auth_key);
  if (!parsed) return vantu::fail(vantu::Error(parsed.error().message()).context("parse --auth-key"));
  auto key = std::make_shared<const vantu_proto::AuthKey>(*parsed);

  std::optional<OrderlyStop> orderly;
  if (a.drop) orderly.emplace();
  out(direct_header(a, *rails));
  const bool both = !a.read_only && !a.write_only;
  auto gates = std::make_shared<Gates>(both ? 2 : 1, a.threads);
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint32_t base_id = a.client_id ? *a.client_id : static_cast<std::uint32_t>(::getpid());
  const std::uint64_t per = a.iterations * a.threads;
  const std::uint64_t total = both ? per * 2 : per;

  const auto start = clock_type::now();
  Workers<vantu::Result<ThreadResult>> workers;
  const auto& rl = *rails;
  auto started = workers.start(
      a.threads,
      [&](std::size_t t) {
        const std::size_t ri = t % rl.size();
        ThreadTask task{a, rl[ri], ri, t, base_id, gates, progress, key};
        return bench_thread(task);
      },
      gates.get());
  if (started)
    progress_loop(
        *progress, total, start,
        [&](std::uint64_t done, std::uint64_t prev, double dt) {
          const double bs = static_cast<double>(a.block_size);
          const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
          return fmt::format("\r{}/{} ({:.1f}%) | {:.2f} Gbps (avg: {:.2f} Gbps)    ", done, total,
                             total ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0.0,
                             static_cast<double>(done - prev) * bs / dt / 1e6 * 8 / 1000,
                             elapsed > 0 ? static_cast<double>(done) * bs / elapsed / 1e6 * 8 / 1000 : 0.0);
        },
        [&] { return workers.all_finished(); });
  auto& outcomes = workers.join();
  if (!started) return started;

  DirectTotals totals;
  totals.rails.resize(rl.size());
  std::vector<WorkerFailure> failures;
  std::uint64_t drop_calls = 0;
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    auto& o = outcomes[t];
    const std::string& server = rl[t % rl.size()].server;
    if (o.panicked()) {
      err_line("Worker thread panicked");
      failures.push_back({server, "worker thread panicked"});
    } else if (!*o.result) {
      const std::string msg = o.result->error().one_line();
      // The lines after the first are hints; the run's error carries them once.
      err_line(fmt::format("Worker error: {}", msg.substr(0, msg.find('\n'))));
      failures.push_back({server, msg});
    } else {
      drop_calls += (*o.result)->drop_calls;
      merge_thread(totals, std::move(**o.result));
    }
  }
  if (const int sig = stop_signal(); orderly && sig != 0) return vantu::fail(interrupted_text(sig, drop_calls));
  if (!failures.empty()) return vantu::fail(failure_summary(a, failures));
  std::vector<std::string> devices;
  for (const auto& r : rl) devices.push_back(r.device);
  // Failed batch entries are reported per chunk and counted; they do not fail the run.
  out(direct_report(a, totals, devices));
  return {};
}

}  // namespace vantu::main_linux::bench_linux
