#include "router/src/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/src/log.hpp"
#include "router/src/app.hpp"
#include "router/src/client_setup.hpp"
#include "router/src/event_loop.hpp"
#include "router/src/http_server.hpp"
#include "router/src/register_client.hpp"

namespace vantu_router {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::string_view kTarget = "vantu_router";

std::unique_ptr<asio::signal_set> listen_for(const asio::any_io_executor& ex, int signo) {
  auto set = std::make_unique<asio::signal_set>(ex);
  error_code ec;
  set->add(signo, ec);
  if (ec) {
    vantu::log::warn(kTarget, "cannot listen for a signal", {{"error", ec.message()}});
    return nullptr;
  }
  return set;
}

asio::awaitable<void> wait_signal(asio::signal_set* set) {
  auto ex = co_await asio::this_coro::executor;
  if (!set) {
    // An absent stream never completes.
    asio::steady_timer never(ex, asio::steady_timer::time_point::max());
    error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  while (true) {
    error_code ec;
    co_await set->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    if (ec == asio::error::operation_aborted) co_return;
  }
}

tcp::endpoint to_endpoint(const vantu::yaml::SocketAddress& a) {
  const auto& b = a.ip_bytes();
  if (a.is_v6()) return {asio::ip::address_v6(b), a.port()};
  return {asio::ip::address_v4({b[0], b[1], b[2], b[3]}), a.port()};
}

vantu::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const vantu::yaml::SocketAddress& at) {
  const tcp::endpoint ep = to_endpoint(at);
  tcp::acceptor acceptor(ex);
  error_code ec;
  auto failed = [&]() { return vantu::fail(vantu::Error::os(ec.value(), fmt::format("bind {}", at.to_string()))); };
  acceptor.open(ep.protocol(), ec);
  if (ec) return failed();
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed();
  acceptor.bind(ep, ec);
  if (ec) return failed();
  acceptor.listen(128, ec);
  if (ec) return failed();
  return acceptor;
}

// Steps from the bind to the end of the graceful shutdown; runs on the listener's strand.
asio::awaitable<vantu::Status> serve(RouterRuntime rt, vantu::yaml::SocketAddress listen, std::uint64_t body_budget,
                                     App app, std::shared_ptr<ShutdownSignal> signals) {
  auto strand = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(strand, listen);
  if (!acceptor) co_return vantu::fail(std::move(acceptor.error()));
  vantu::log::info(kTarget, "vantu router listening", {{"listen", listen.to_string()}});

  http::ConnectionWatch watch(rt.executor);
  // A connection stays on one loop for its life, and so do the upstream connections its requests
  // open: a request is relayed on one thread, where a loop shared by all threads hands each
  // completion to whichever thread is free.
  vantu::runtime::EventLoops loops(vantu::runtime::usable_cpus(), "vantu-router", false,
                                   std::string(kTarget));

  // Bulk answers are written from another loop than the one that reads them (http_server.cpp).
  http::ServerLimits limits;
  limits.relay_loop = [&loops] { return loops.another(); };
  limits.budget = http::BodyBudget::create(
      http::BodyBudget::Options::for_limit(static_cast<std::size_t>(std::min<std::uint64_t>(body_budget, SIZE_MAX))));

  // The shutdown sequence: the first signal, then the drain of the local server. Accepting and
  // serving go on while it runs; its end cancels the pending accept.
  auto shutdown_done = std::make_shared<bool>(false);
  tcp::acceptor* acc = &*acceptor;
  auto state = app.state;
  asio::co_spawn(
      strand,
      [signals, state]() -> asio::awaitable<void> {
        co_await shutdown(*signals);
        co_await begin_drain(state);
      },
      [shutdown_done, acc](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        *shutdown_done = true;  // completes on the strand
        error_code ignored;
        acc->cancel(ignored);
      });

  asio::steady_timer pause(strand);
  while (!*shutdown_done) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    // A named executor: g++ 12 mishandles class temporaries built inside a co_await expression.
    asio::any_io_executor conn_ex;
    if (auto loop = loops.next()) conn_ex = *loop;
    else conn_ex = asio::make_strand(rt.executor);
    tcp::socket socket = co_await acceptor->async_accept(conn_ex, tok);
    if (*shutdown_done) break;
    if (ec) {
      // Out of descriptors and the like: not logged, retried after a short pause.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(tok);
      continue;
    }
    auto receiver = watch.subscribe();
    auto ex = socket.get_executor();
    asio::co_spawn(ex, http::serve_connection(std::move(socket), app.routes, std::move(receiver), limits), asio::detached);
  }

  // The listening socket stays open until the served connections have ended, but nothing more
  // is accepted from it.
  if (watch.receivers() > 0) watch.signal();
  co_await watch.all_closed();
  {
    error_code ignored;
    acceptor->close(ignored);
  }
  // Releasing the application stops what it started.
  app = App{};
  loops.stop();
  co_return vantu::Status{};
}

}  // namespace

ShutdownSignal shutdown_signal(asio::any_io_executor executor) {
  ShutdownSignal s;
  s.sigint = listen_for(executor, SIGINT);
  s.sigterm = listen_for(executor, SIGTERM);
  return s;
}

asio::awaitable<void> shutdown(ShutdownSignal& signals) {
  using namespace asio::experimental::awaitable_operators;
  // Which stream is looked at first is random, so that neither signal can starve the other.
  thread_local std::minstd_rand rng{std::random_device{}()};
  if (rng() & 1) co_await (wait_signal(signals.sigint.get()) || wait_signal(signals.sigterm.get()));
  else co_await (wait_signal(signals.sigterm.get()) || wait_signal(signals.sigint.get()));
  vantu::log::info(kTarget, "vantu router shutting down");
}

asio::awaitable<vantu::Status> run_router(RouterArgs args, RouterRuntime rt) {
  // Register mode: no settings, no listener.
  if (args.command) {
    RegisterArgs reg = std::move(args.command->register_args);
    auto resolver = system_resolver(rt);
    ShutdownSignal signals = shutdown_signal(rt.executor);
    co_return co_await run_register_client(std::move(reg), std::move(resolver), signals, rt);
  }

  auto settings = merge_router_settings(std::move(args));
  if (!settings) co_return vantu::fail(std::move(settings.error()));

  std::shared_ptr<HandoffStore> store;
  if (settings->handoff) {
    auto built = co_await spawn_blocking(rt, [] { return build_router_client(); });
    if (!built) co_return vantu::fail(vantu::Error(built.error().message).context("vantu client setup panicked"));
    if (!*built)
      co_return vantu::fail(std::move(built->error()).context("vantu client setup failed (VANTU_CONFIG or VANTU_* settings)"));
    auto client_store = std::make_shared<ClientHandoffStore>(std::move(**built));
    // Whether each store server answers is told in the log without holding up the start.
    rt.submit_blocking([client_store] { warn_unreachable_store(*client_store); });
    store = std::move(client_store);
  }

  // From here SIGINT and SIGTERM are held until the accept loop sees them.
  auto signals = std::make_shared<ShutdownSignal>(shutdown_signal(rt.executor));

  auto resolver = system_resolver(rt);
  std::optional<KvEventSettings> kv;
  if (settings->kv_events)
    kv = KvEventSettings{settings->kv_events_topic, settings->kv_events_port, settings->kv_events_replay_port};
  auto adapter = std::make_shared<EngineAdapter>(std::move(kv));

  const vantu::yaml::SocketAddress listen = settings->listen;
  const std::uint64_t body_budget = settings->body_budget_bytes;
  auto app = co_await build_app(rt, std::move(*settings), std::move(resolver), std::move(adapter), std::move(store));
  if (!app) co_return vantu::fail(std::move(app.error()));

  // The listener, the loop and the shutdown flag live on one strand.
  auto strand = asio::make_strand(rt.executor);
  auto status = co_await asio::co_spawn(strand, serve(rt, listen, body_budget, std::move(*app), signals), asio::use_awaitable);
  // Releasing the listeners restores the default dispositions; the signals that follow the first
  // must still change nothing while the process winds down.
  signals.reset();
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  co_return status;
}

}  // namespace vantu_router
