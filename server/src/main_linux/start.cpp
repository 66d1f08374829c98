#include "server/src/main_linux/start.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "common/src/text.hpp"
#include "common/src/yaml.hpp"
#include "proto/src/auth.hpp"
#include "proto/src/lease.hpp"
#include "server/src/block/eviction.hpp"
#include "server/src/block/sweeper.hpp"
#include "server/src/main_linux/commands.hpp"
#include "common/src/event_loops.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/memory/pool.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/handler/persist_pool.hpp"
#include "server/src/main_linux/probes.hpp"
#include "server/src/rdma/memory.hpp"
#include "server/src/main_linux/runtime.hpp"
#include "server/src/main_linux/server_log.hpp"
#include "server/src/main_linux/start_admin.hpp"
#include "server/src/main_linux/start_rails.hpp"
#include "server/src/main_linux/start_storage.hpp"
#include "server/src/tcp/tcp.hpp"
#include "server/src/throttle/throttle.hpp"

namespace vantu::main_linux {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr const char* kMissingKey =
    "no auth_key configured: set `network.auth_key` in config.yaml or VANTU_AUTH_KEY (64 hex chars / 32 bytes); the "
    "server requires every request to be HMAC-SHA256 signed. Loopback-only dev hosts can omit the key — a "
    "deterministic dev key is derived from $HOME when network.address is a loopback address.";
constexpr const char* kDevKeyWarning =
    "no auth_key configured but bind is loopback; using deterministic dev key derived from $HOME. Local-development "
    "convenience only — do not deploy this configuration.";
constexpr const char* kProfilingWarning =
    "jemalloc heap profiling is sampling allocations; expect a large throughput hit on allocation-heavy paths (the "
    "non-batch RDMA write flow at small blocks took ~3× per-op time in our measurements). To restore baseline: set "
    "prof_active:false or unset MALLOC_CONF and restart. No rebuild needed.";
constexpr const char* kFallbackError =
    "RDMA data path inactive — server is running against an in-process memory pool. Prometheus gauge "
    "vantu_rdma_active=0 and /v1/health rdma_active=false will reflect this until restart with a working RDMA device.";

std::string join_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// Everything start-up builds, declared in building order: destruction releases it in reverse.
struct Server {
  config::Config config;
  std::shared_ptr<const vantu_proto::AuthKey> auth_key;
  std::shared_ptr<rdma::memory::SharedRegion> region;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<throttle::Throttle> throttle;
  std::shared_ptr<rails::RailProvider> rail_provider;
  std::vector<std::shared_ptr<rails::Rail>> rails;
  std::shared_ptr<handler::RailFabric> fabric;
  std::shared_ptr<memory::pool::MemoryPool> pool;
  std::shared_ptr<storage::StorageBackend> backend;
  std::shared_ptr<block::manager::BlockManager> block_manager;
  std::unique_ptr<block::eviction::EvictorHandle> evictor;
  std::unique_ptr<block::sweeper::SweeperHandle> sweeper;
  NodeIdentity identity;
  std::shared_ptr<handler::HandlerContext> tcp_ctx;
  std::shared_ptr<handler::HandlerContext> rdma_ctx;
  std::unique_ptr<admin_hook::AdminService> admin;
  std::string history_path;

  ~Server() {
    // Threads first: the evictor and the sweeper must not run against a backend that is going away.
    if (evictor) evictor->stop();
    if (sweeper) sweeper->stop();
  }
};

// The data listener: bind, then accept until cancelled. Each session runs on the next of the
// connection loops, started here and stopped with the runtime, after the blocking pool's last
// job; the acceptor stays on start-up's own executor so that cancelling it needs no locking.
asio::awaitable<Status> serve_tcp(std::shared_ptr<handler::HandlerContext> ctx, config::SocketAddress address) {
  auto ex = co_await asio::this_coro::executor;
  auto& rt = runtime::current();
  const std::string addr = address.to_string();
  error_code ec;
  const auto ip = asio::ip::make_address(address.ip_string(), ec);
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(ip, address.port());
  if (!ec) acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(fmt::format("failed to bind TCP listener on {}: {}", addr, ec.message()));
  log::info("vantu::tcp", "TCP server listening", {{"addr", addr}});
  runtime::EventLoops& loops = rt.add_loops(runtime::usable_cpus(), "vantu-tcp");
  for (;;) {
    // A named executor: g++ 12 mishandles class temporaries built inside a co_await expression.
    auto [aec, sock] = co_await acceptor.async_accept(kAwait);
    if (aec == asio::error::operation_aborted) co_return Status{};
    if (aec) {
      log::error("vantu::tcp", fmt::format("TCP accept error: {}", aec.message()));
      if (!co_await vantu::tcp::back_off_after_accept_error(aec)) co_return Status{};
      continue;
    }
    if (auto loop = loops.next()) {
      if (auto mec = vantu::tcp::move_to(sock, ep.protocol(), *loop)) {
        log::error("vantu::tcp", fmt::format("TCP accept error: {}", mec.message()));
        continue;
      }
    }
    error_code pec;
    const tcp::endpoint peer = sock.remote_endpoint(pec);
    vantu::tcp::tune_socket(sock, peer);
    auto session_ex = sock.get_executor();
    asio::co_spawn(session_ex, vantu::tcp::run_session(std::move(sock), peer, ctx, rt, {}), asio::detached);
  }
}

asio::awaitable<Status> serve_admin(admin_hook::AdminService* admin) { co_return co_await admin->serve(); }

// What ended serving.
struct ServeEnd {
  enum class Kind { Sigint, Sigterm, Tcp, Admin } kind = Kind::Sigterm;
  Status status;
};

// Shutdown: every step always, in order.
asio::awaitable<void> shut_down(Server& s) {
  if (s.admin) {
    co_await s.admin->stop_history_saver();
    if (s.history_path != "none") {
      if (auto st = s.admin->persist_history(); !st)
        log::warn(kStartLogTarget, "failed to persist metrics history on shutdown", {{"error", st.error().one_line()}});
    }
  }
  if (s.evictor) s.evictor->stop();
  if (s.sweeper) s.sweeper->stop();
  if (s.backend) {
    log::info(kStartLogTarget, "Flushing storage metadata...");
    if (auto st = s.backend->shutdown(); st)
      log::info(kStartLogTarget, "Storage metadata flushed successfully");
    else
      log::error(kStartLogTarget, fmt::format("Failed to flush metadata: {}", st.error()));
  }
}

asio::awaitable<Status> run_start_boxed(std::unique_ptr<StartArgs> args) {
  const config::EnvLookup env = config::process_env();
  auto server = std::make_unique<Server>();
  Server& s = *server;

  // 1-3: read, parse, validate. Nothing can be logged yet.
  auto loaded = config::load_validated(args->config);
  if (!loaded) co_return fail(std::move(loaded.error()));
  s.config = std::move(*loaded);
  config::Config& cfg = s.config;

  // 4-5: logging, then the first events.
  if (auto st = setup_server_logging({args->log_level, cfg.logging.level, args->log_file, cfg.logging.format}); !st)
    co_return fail(std::move(st.error()));
  log::info(kStartLogTarget, "vantu starting");
  config::log_warnings(cfg, args->config.string());

  // Before anything holds descriptors: a limit reached later ends connections, not the server,
  // but an operator should hear about a low one at once.
  if (const OpenFileLimit limit = raise_open_file_limit(); limit.soft < kLowOpenFileLimit)
    log::warn(kStartLogTarget,
              "the open-file limit is low: a few thousand client connections exhaust it, and then new connections "
              "wait; raise it (ulimit -n, or LimitNOFILE= for a service)",
              {{"soft", limit.soft}, {"hard", limit.hard}});

  // 6: allocator profiling is only warned about.
  if (auto mc = env("MALLOC_CONF"); mc && yaml::is_valid_utf8(*mc) && jemalloc_profiling_active(*mc))
    log::warn(kStartLogTarget, kProfilingWarning, {{"malloc_conf", *mc}});

  // 7: kernel.
  if (auto k = check_kernel_version(); !k) co_return fail(std::move(k.error()));

  // The upload lease every open upload runs with; a value that does not parse is refused rather
  // than replaced, since clients that read it differently would disagree on when a run is reused.
  auto lease = upload_lease_setting(env(kUploadLeaseVariable));
  if (!lease) co_return fail(std::move(lease.error()));
  log::info(kStartLogTarget, "Upload lease",
            {{"lease_ms", static_cast<std::uint64_t>(lease->count())},
             {"source", env(kUploadLeaseVariable) ? std::string(kUploadLeaseVariable) : std::string("default")}});

  // 8: authentication key.
  if (auto text = config::auth_key_text(cfg, env)) {
    auto key = vantu_proto::AuthKey::from_hex(*text);
    if (!key)
      co_return fail(Error(key.error().message() + "\n" + config::auth_key_hint(env)).context("parse network.auth_key"));
    s.auth_key = std::make_shared<const vantu_proto::AuthKey>(*key);
    log::info(kStartLogTarget, "HMAC auth key loaded");
  } else if (cfg.network.address.is_loopback()) {
    s.auth_key = std::make_shared<const vantu_proto::AuthKey>(vantu_proto::AuthKey::development());
    log::warn(kStartLogTarget, kDevKeyWarning, {{"bind", cfg.network.address.to_string()}});
  } else {
    co_return fail(kMissingKey);
  }

  // 9-11: memory.
  if (auto st = check_memory(cfg.memory.max_size); !st) co_return fail(std::move(st.error()));
  const std::uint64_t block_div = cfg.memory.block_size == 0 ? 1 : cfg.memory.block_size;
  log::info(kStartLogTarget, "Memory configuration", {{"max_blocks", cfg.memory.max_size / block_div}});
  const std::uint64_t gib = cfg.memory.max_size / config::GiB;
  const std::uint64_t slab_mib = cfg.memory.block_size / config::MiB;
  auto region = rdma::memory::allocate_shared_pool(gib, slab_mib);
  if (!region) co_return fail(std::move(region.error()).context(fmt::format("allocate {} GiB shared memory pool", gib)));
  s.region = std::move(*region);

  // 12-14: RDMA overrides, metrics, throttle.
  if (auto st = config::apply_rdma_env(cfg.rdma, env); !st) co_return fail(std::move(st.error()));
  const std::vector<std::string> devices = config::rdma_device_names(cfg.rdma);
  s.metrics = metrics::Metrics::create();
  if (cfg.network.throttle.enabled) {
    const std::uint64_t bits = cfg.network.throttle.bits_per_sec.value_or(8);
    const std::uint64_t bytes = std::max<std::uint64_t>(bits / 8, 1);
    s.throttle = std::make_shared<throttle::Throttle>(bytes, cfg.network.throttle.burst_window_ms, s.metrics);
    log::info(kStartLogTarget, "Network throttle active for bulk RDMA and TCP transfers",
              {{"bits_per_sec", bits}, {"bytes_per_sec", bytes}, {"burst_window_ms", cfg.network.throttle.burst_window_ms}});
  }

  // 15: rails, else the fallback pool.
  s.rail_provider = rails::default_provider(s.auth_key);
  s.rail_provider->set_services(s.metrics, s.throttle);
  s.rails = rails::bring_up_rails(*s.rail_provider, devices, cfg.rdma, s.region);
  if (!s.rails.empty()) {
    auto pool = s.rail_provider->shared_pool(s.rails, s.region);
    if (!pool) co_return fail(std::move(pool.error()).context("register the shared memory pool"));
    s.pool = std::move(*pool);
    s.fabric = s.rail_provider->fabric(s.rails, cfg.network.address);
    s.metrics->rdma_active->set(1);
  } else {
    log::warn(kStartLogTarget, "no RDMA device came up; using fallback memory pool", {{"devices", join_list(devices)}});
    auto pool = memory::pool::create_slab_pool(gib, slab_mib);
    if (!pool) co_return fail(std::move(pool.error()).context(fmt::format("allocate {} GiB fallback memory pool", gib)));
    s.pool = std::move(*pool);
    s.metrics->rdma_active->set(0);
    log::error(kStartLogTarget, kFallbackError);
  }

  // 16-17: storage.
  auto backend = open_storage(cfg, env, s.metrics);
  if (!backend) co_return fail(std::move(backend.error()));
  s.backend = std::move(*backend);

  // 18-19: block index and manager, recovery.
  s.block_manager = block::manager::BlockManager::create(
      s.pool, s.backend, {.metrics = s.metrics, .upload_lease = *lease});
  if (s.backend) {
    auto rec = s.block_manager->recover();
    if (!rec) {
      log::warn(kStartLogTarget, fmt::format("Index recovery failed: {}", rec.error().display()));
    } else if (rec->recovered_blocks > 0) {
      log::info(kStartLogTarget, "Index recovered from storage",
                {{"recovered_blocks", rec->recovered_blocks}, {"reachable", rec->reachable}, {"reclaimed", rec->reclaimed}});
    } else {
      log::info(kStartLogTarget, "No blocks to recover from storage");
    }
  }

  // 20: the evictor decides itself whether it has work.
  s.evictor = block::eviction::start_evictor(
      s.block_manager, {cfg.storage.eviction.enabled, cfg.storage.eviction.high_watermark, cfg.storage.eviction.low_watermark});

  // Uploads that nobody ends come back when their lease runs out: without the sweeper they would
  // not, so a sweeper that cannot start fails the start.
  auto sweeper = block::sweeper::start_upload_sweeper(s.block_manager);
  if (!sweeper) co_return fail(std::move(sweeper.error()).context("start the upload sweeper"));
  s.sweeper = std::move(*sweeper);

  // 21: identity.
  std::vector<RailAddresses> rail_addrs;
  for (const auto& r : s.rails) rail_addrs.push_back({r->addresses});
  s.identity = read_hostname(cfg.network, rail_addrs);
  log::info(kStartLogTarget, "Node identity published to clients",
            {{"node_id", s.identity.node_id}, {"endpoints", join_list(s.identity.endpoints)}});

  // 22-23: request-handling contexts, RDMA handlers.
  const std::size_t persist = handler::persist_concurrency(cfg.storage.drives.size());
  auto make_ctx = [&] {
    auto ctx = std::make_shared<handler::HandlerContext>();
    ctx->block_manager = s.block_manager;
    ctx->metrics = s.metrics;
    ctx->auth_key = s.auth_key;
    ctx->node_identity = handler::NodeIdentityView{s.identity.node_id, s.identity.endpoints};
    ctx->rails = s.fabric;
    ctx->persist_pool = handler::make_persist_pool(persist);
    ctx->throttle = s.throttle;
    if (args->log_write_timing) ctx->write_timing_interval_ns = write_timing_interval_ns(*args->log_write_timing);
    return ctx;
  };
  s.tcp_ctx = make_ctx();
  if (!s.rails.empty()) {
    s.rdma_ctx = make_ctx();
    rails::start_rail_handlers(*s.rail_provider, s.rails, cfg.rdma, s.rdma_ctx);
  }

  // 24-26: pool summary, admin API.
  // The message counts whole GiB and MiB; the fields say so in their own units.
  log::info(kStartLogTarget, fmt::format("Memory pool: {} GB ({} slabs of {} MB)", gib, s.pool->total_slabs(), slab_mib),
            {{"size", vantu::text::binary_size(gib * config::GiB)}, {"slab_size", vantu::text::binary_size(slab_mib * config::MiB)}});
  const config::SocketAddress admin_addr = admin_address(cfg.network.address);
  log::info(kStartLogTarget, "Starting admin server", {{"addr", admin_addr.to_string()}});
  s.history_path = args->metrics_history_path;
  admin_hook::AdminInputs inputs;
  inputs.start_time = std::chrono::system_clock::now();
  inputs.metrics = s.metrics;
  inputs.block_manager = s.block_manager;
  inputs.index = s.block_manager->index();
  inputs.storage = s.backend;
  inputs.rails = s.rails;
  inputs.history_path = s.history_path;
  inputs.addr = admin_addr;
  inputs.tls_cert = cfg.network.tls_cert;
  inputs.tls_key = cfg.network.tls_key;
  auto admin = admin_hook::prepare_admin(std::move(inputs));
  if (!admin) co_return fail(std::move(admin.error()));
  s.admin = std::move(*admin);

  // 27: signals.
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set sigterm(ex);
  asio::signal_set sigint(ex);
  error_code sec;
  sigterm.add(SIGTERM, sec);
  if (sec) co_return fail(Error(sec.message()).context("failed to register SIGTERM handler"));
  sigint.add(SIGINT, sec);
  if (sec) co_return fail(Error(sec.message()).context("failed to register SIGINT handler"));
  // A hangup (the terminal closed) would otherwise end the process on the spot, skipping the
  // history save and the storage flush; it stops the server in order, like SIGTERM.
  sigterm.add(SIGHUP, sec);
  if (sec) co_return fail(Error(sec.message()).context("failed to register SIGHUP handler"));

  // 28-29: serve until the first of the four activities ends; the group cancels the others,
  // which closes both listeners before shutdown begins.
  log::info(kStartLogTarget, "Starting TCP server", {{"addr", cfg.network.address.to_string()}});
  auto [order, tcp_ex, tcp_status, admin_ex, admin_status, int_ec, int_no, term_ec, term_no] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, serve_tcp(s.tcp_ctx, cfg.network.address), asio::deferred),
          asio::co_spawn(ex, serve_admin(s.admin.get()), asio::deferred), sigint.async_wait(asio::deferred),
          sigterm.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)int_ec, (void)int_no, (void)term_ec;
  if (tcp_ex) std::rethrow_exception(tcp_ex);
  if (admin_ex) std::rethrow_exception(admin_ex);

  // A listener that ends without an error (it was never meant to) counts like a failure to serve.
  Status outcome;
  switch (order[0]) {
    case 0:
      if (!tcp_status) {
        log::error(kStartLogTarget, fmt::format("TCP server error: {}", tcp_status.error().one_line()));
        outcome = fail(std::move(tcp_status.error()).context("TCP server error"));
      } else {
        outcome = fail("TCP server error: the listener stopped");
      }
      break;
    case 1:
      if (!admin_status) {
        log::error(kStartLogTarget, fmt::format("Admin server error: {}", admin_status.error().one_line()));
        outcome = fail(std::move(admin_status.error()).context("Admin server error"));
      } else {
        outcome = fail("Admin server error: the listener stopped");
      }
      break;
    case 2:
      log::info(kStartLogTarget, "Received SIGINT, shutting down");
      break;
    default:
      log::info(kStartLogTarget, term_no == SIGHUP ? "Received SIGHUP, shutting down" : "Received SIGTERM, shutting down");
      break;
  }

  // 30: shutdown, then release in reverse order of building.
  co_await shut_down(s);
  server.reset();
  co_return outcome;
}

}  // namespace

bool jemalloc_profiling_active(std::string_view malloc_conf) {
  bool prof = false, active = false, inactive = false;
  std::size_t start = 0;
  while (start <= malloc_conf.size()) {
    const auto comma = malloc_conf.find(',', start);
    std::string_view item =
        yaml::trim(malloc_conf.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? malloc_conf.size() + 1 : comma + 1;
    prof |= item == "prof:true";
    active |= item == "prof_active:true";
    inactive |= item == "prof_active:false";
  }
  return active || (prof && !inactive);
}

std::uint64_t write_timing_interval_ns(std::uint64_t seconds) {
  constexpr std::uint64_t kNs = 1'000'000'000;
  if (seconds > std::numeric_limits<std::uint64_t>::max() / kNs) return std::numeric_limits<std::uint64_t>::max();
  return seconds * kNs;
}

OpenFileLimit raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit; its own ceiling is the most it grants.
    std::uint64_t nr_open = 1 << 20;
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long long v = 0;
      if (std::fscanf(f, "%llu", &v) == 1 && v > 0) nr_open = v;
      std::fclose(f);
    }
    want = static_cast<rlim_t>(nr_open);
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  auto as_u64 = [](rlim_t v) { return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v); };
  return {as_u64(rl.rlim_cur), as_u64(rl.rlim_max)};
}

Result<std::chrono::milliseconds> upload_lease_setting(std::optional<std::string_view> value) {
  if (!value) return vantu_proto::kUploadLease;
  if (auto lease = vantu_proto::parse_upload_lease(*value)) return *lease;
  return fail(fmt::format("{} must be a whole number of milliseconds from 1 to 86400000, not \"{}\"; unset it for the "
                          "default lease of {} ms",
                          kUploadLeaseVariable, *value, vantu_proto::kUploadLease.count()));
}

config::SocketAddress admin_address(const config::SocketAddress& data) {
  const std::uint16_t p = data.port();
  return data.with_port(p == 65535 ? p : static_cast<std::uint16_t>(p + 1));
}

// The arguments travel boxed: g++ 12 mishandles large by-value coroutine parameters.
asio::awaitable<Status> run_start(StartArgs args) {
  return run_start_boxed(std::make_unique<StartArgs>(std::move(args)));
}

}  // namespace vantu::main_linux
