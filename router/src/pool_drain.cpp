/*
 * Drains the local server on request and holds the caller until that server is idle. The HTTP
 * route checks where a request comes from, then joins the drain: the first to join starts one
 * detached polling task, later ones only wait. That task closes the pool to local servers, lets a
 * settle time pass and polls until idle, then sets the shared completion object, which wakes the
 * waiters.
 */
#include "router/src/pool_drain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/src/log.hpp"
#include "router/src/app.hpp"
#include "router/src/proxy_helpers.hpp"

namespace vantu_router {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProxyTarget = "vantu_router::proxy";

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await t.async_wait(asio::use_awaitable);
}

std::string settle_text(double s) {
  // Whole seconds as "45s", fractions as milliseconds.
  if (s == static_cast<double>(static_cast<std::uint64_t>(s))) return fmt::format("{}s", static_cast<std::uint64_t>(s));
  // Adding 0.5 rounds to the nearest millisecond instead of truncating: 2.5 gives "2500ms".
  return fmt::format("{}ms", static_cast<std::uint64_t>(s * 1000.0 + 0.5));
}

// One idle check of the local server: nothing of ours in flight and no load it reports.
asio::awaitable<bool> local_idle(const RouterState& state, const std::vector<pool::ServerPtr>& locals, const std::string& url) {
  // Checked first, so a request still in flight here settles the answer without a network call.
  for (const auto& s : locals)
    if (s->in_flight.load(std::memory_order_acquire) != 0) co_return false;
  http_client::Request req;
  req.url = url + std::string(state.adapter->metrics_path());
  auto resp = co_await state.client->send(std::move(req));
  // Other transport errors count as busy. The test relies on the client's wording of a failed
  // connection.
  if (!resp) co_return resp.error().message().starts_with("error trying to connect");  // nothing listens: idle
  if (resp->status() < 200 || resp->status() > 299) co_return false;
  auto body = co_await resp->read_all(16u << 20);
  if (!body) co_return false;
  auto load = parse_load(*body);
  if (!load) co_return false;
  co_return load->first == 0 && load->second == 0;
}

asio::awaitable<void> pool_drain_task(std::string url, std::shared_ptr<RouterState> state) {
  state->pool->drain_local();
  // Filled after drain_local, which refuses later local adds, so no local server is missed. The
  // shared pointers keep the counters readable after a sweep drops a server from the pool.
  std::vector<pool::ServerPtr> locals;
  for (auto& s : state->pool->servers_snapshot())
    if (s->local.load(std::memory_order_relaxed)) locals.push_back(s);
  vantu::log::info(kProxyTarget, "draining the local server", {{"server", url}, {"settle", settle_text(state->settings.drain_settle_s)}});
  co_await sleep_for(seconds_to_duration(state->settings.drain_settle_s));
  // Two idle checks in a row are needed: idle, busy, idle, idle ends at the fourth. There is no
  // deadline.
  int idle = 0;
  co_await sleep_for(std::chrono::seconds(1));
  while (true) {
    if (co_await local_idle(*state, locals, url)) {
      if (++idle == 2) break;
    } else {
      idle = 0;
    }
    co_await sleep_for(std::chrono::seconds(1));
  }
  vantu::log::info(kProxyTarget, "the local server is idle", {{"server", url}});
  state->drain_done->set();
}

}  // namespace

struct DrainDone::Waiter {
  // One buffered slot lets set() signal a waiter that is registered but not yet receiving.
  explicit Waiter(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::channel<void(boost::system::error_code)> ch;
};

void DrainDone::set() {
  std::lock_guard lock(mu_);
  // Changed under the lock that wait() holds while it tests and registers, so no waiter slips
  // between the two unsignalled.
  done_ = true;
  for (auto& w : waiters_) w->ch.try_send(boost::system::error_code{});
  waiters_.clear();
}

bool DrainDone::get() const {
  std::lock_guard lock(mu_);
  return done_;
}

asio::awaitable<void> DrainDone::wait() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (done_) co_return;
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> start_local_drain(std::shared_ptr<RouterState> state) {
  if (!state->settings.local) co_return;
  // The exchange lets a single caller spawn the task. Being detached and owning the state, it
  // outlives that caller's request.
  if (!state->drain_started.exchange(true, std::memory_order_acq_rel)) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pool_drain_task(*state->settings.local, state), asio::detached);
  }
  co_await state->drain_done->wait();
}

asio::awaitable<http::Response> drain_route(std::shared_ptr<RouterState> state, http::Request request) {
  // A browser on this host can reach a loopback port too: a request a web page sends carries
  // Origin or a cross-site Sec-Fetch-Site, so those are refused like a remote peer.
  auto origin = http::find_header(request.headers, "origin");
  auto fetch_site = http::find_header(request.headers, "sec-fetch-site");
  // A missing Sec-Fetch-Site passes, as from a command-line client; "same-site" is refused along
  // with "cross-site".
  bool from_page = origin.has_value() || (fetch_site && *fetch_site != "none" && *fetch_site != "same-origin");
  if (!request.peer.is_loopback() || from_page) co_return proxy::error_response(403, "drain is accepted only from this host");
  if (!state->settings.local) co_return proxy::error_response(404, "drain needs --local");
  // The response is held until the drain ends; a repeat request after that returns at once.
  co_await start_local_drain(state);
  co_return http::Response::text(200, "drained\n");
}

}  // namespace vantu_router
