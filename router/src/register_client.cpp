/*
 * Keeps one server registered with a list of routers by sending a POST to each of their addresses
 * at every interval, and sends DELETEs once it is told to stop. register_until races
 * heartbeat_loop against the stop, then works against a single deadline: it waits for POSTs still
 * running, then deletes at the known targets and at newly resolved ones. LoopState carries the
 * known targets and the running POST pass from the loop to that last part. Trouble with a router
 * is logged and does not end the client.
 */
#include "router/src/register_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "common/src/log.hpp"
#include "router/src/pool_drain.hpp"
#include "router/src/url.hpp"

namespace vantu_router {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "vantu_router::discovery";

// A router text for the log: user information is never written out.
std::string without_userinfo(std::string_view text) {
  auto scheme = text.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first of these characters, so an @ in the path or query is left
  // alone.
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // By default dump() throws on invalid UTF-8. The replace handler swaps bad bytes for a
    // replacement character, so an odd router text cannot break the start-up log line.
    out += nlohmann::json(without_userinfo(items[i])).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

// Gives "404 Not Found" for a status Beast knows and "299 <unknown status code>" for one it does
// not.
std::string status_text(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// Held by shared_ptr in every coroutine, so that a detached POST pass keeps the arguments, the
// HTTP client and the body alive.
struct Client {
  RegisterArgs args;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<http_client::Client> http;
  // Built once; POST and DELETE send the same JSON.
  std::string body;
};

// Turns the router list into target URLs. A router that cannot be used is skipped and the others
// still count, so the result may be partial or empty.
asio::awaitable<std::vector<std::string>> resolve_router_urls(std::shared_ptr<Client> c) {
  std::vector<std::string> out;
  for (const auto& text : c->args.routers) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    auto u = url::parse(trimmed);
    if (!u) {
      vantu::log::warn(kTarget, "invalid router URL", {{"router", without_userinfo(text)}});
      continue;
    }
    auto port = u->port ? u->port : url::default_port(u->scheme);
    if (!u->host || !port) continue;
    // Other schemes keep the router's name and give one target, without a look-up here. With https
    // the certificate is checked against that name, which an address would not match.
    if (u->scheme != "http") {
      out.push_back(trimmed + "/v1/servers");
      continue;
    }
    std::string base = u->path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string host = *u->host;
    // Brackets are taken off and put back below where the host has a colon, so "[::1]" with port
    // 8080 is looked up as "[::1]:8080" and not with double brackets.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string name = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, *port) : fmt::format("{}:{}", host, *port);
    auto addrs = co_await c->resolver->resolve(name);
    // A shutdown cut the look-up short: that is no failure of the name.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return out;
    if (!addrs) {
      vantu::log::warn(kTarget, "cannot resolve router", {{"router", without_userinfo(text)}, {"error", addrs.error().one_line()}});
      continue;
    }
    if (addrs->empty()) {
      vantu::log::warn(kTarget, "router name resolved to no address", {{"router", without_userinfo(text)}});
      continue;
    }
    for (const auto& a : *addrs) out.push_back("http://" + a.to_string() + base + "/v1/servers");
  }
  co_return out;
}

// Texts travel boxed or as views of literals: g++ 12 mis-relocates short by-value strings in
// coroutine frames.
asio::awaitable<bool> register_once(std::shared_ptr<Client> c, bool del, std::shared_ptr<const std::vector<std::string>> all,
                                    std::size_t i) {
  // A reference into the shared list; the parameter `all` keeps it valid while the coroutine is
  // suspended.
  const std::string& target = (*all)[i];
  http_client::Request req;
  req.method = del ? "DELETE" : "POST";
  req.url = target;
  req.headers = {{"Authorization", "Bearer " + c->args.token}, {"Content-Type", "application/json"}};
  req.body = c->body;
  // Control characters and bytes outside ASCII may not go into the header; a line break, for
  // instance, would end it early. The warning does not show the token.
  for (unsigned char ch : c->args.token)
    if (ch != '\t' && (ch < 32 || ch > 126)) {
      vantu::log::warn(kTarget, "registration failed", {{"router", without_userinfo(target)}, {"error", "the token is not a valid header value"}});
      co_return false;
    }
  auto resp = co_await c->http->send(std::move(req));
  if (!resp) {
    vantu::log::warn(kTarget, "registration failed", {{"router", without_userinfo(target)}, {"error", resp.error().one_line()}});
    co_return false;
  }
  if (resp->status() < 200 || resp->status() > 299) {
    vantu::log::warn(kTarget, "registration refused", {{"router", without_userinfo(target)}, {"status", status_text(resp->status())}});
    co_return false;
  }
  co_return true;
}

// Turns the result into a count. The counter is atomic and shared because many of these run at
// once.
asio::awaitable<void> one(std::shared_ptr<Client> c, bool del, std::shared_ptr<const std::vector<std::string>> all,
                          std::size_t i, std::shared_ptr<std::atomic<std::size_t>> failed) {
  bool ok = co_await register_once(c, del, all, i);
  if (!ok) failed->fetch_add(1);
}

// All requests at once; failures are added to `failed` as they end.
asio::awaitable<void> register_all(std::shared_ptr<Client> c, bool del, std::shared_ptr<const std::vector<std::string>> all,
                                   std::shared_ptr<std::atomic<std::size_t>> failed) {
  if (all->empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  // With `deferred` nothing starts yet; the group below launches all requests together.
  for (std::size_t i = 0; i < all->size(); ++i) ops.push_back(asio::co_spawn(ex, one(c, del, all, i, failed), asio::deferred));
  // wait_for_all lets the other requests go on when one ends badly. Cancelling the caller is
  // passed on to all that still run.
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(asio::use_awaitable);
}

// The POSTs of one heartbeat run on their own so that a shutdown lets them finish.
asio::awaitable<void> post_pass(std::shared_ptr<Client> c, std::shared_ptr<const std::vector<std::string>> targets,
                                std::shared_ptr<DrainDone> done) {
  // The counter is dropped: a failed POST has already been logged, and the next heartbeat tries
  // again.
  co_await register_all(c, false, targets, std::make_shared<std::atomic<std::size_t>>(0));
  done->set();
}

struct LoopState {
  // The targets of the last look-up that gave any. They outlive a failed look-up, so
  // deregistration still reaches the routers when the name service is down.
  std::set<std::string> known;
  std::shared_ptr<DrainDone> posting;  // the heartbeat's POSTs, while they run
};

asio::awaitable<void> heartbeat_loop(std::shared_ptr<Client> c, std::shared_ptr<LoopState> st) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto urls = co_await resolve_router_urls(c);
    // A cancelled look-up may return only part of the targets; leaving here keeps that part from
    // replacing the known set.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!urls.empty()) st->known = std::set<std::string>(urls.begin(), urls.end());
    // Set before the pass is spawned, so that a stop during the POSTs finds something to wait for.
    st->posting = std::make_shared<DrainDone>();
    auto targets = std::make_shared<const std::vector<std::string>>(urls);
    // Detached, because a pass awaited directly would be cancelled together with this loop. A stop
    // then cuts short only the wait below.
    asio::co_spawn(ex, post_pass(c, targets, st->posting), asio::detached);
    co_await st->posting->wait();
    st->posting.reset();
    asio::steady_timer t(ex);
    // Counted from the end of the pass, so two passes lie further apart than the interval by the
    // time of the look-up and the POSTs.
    t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(c->args.interval));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Looks the routers up again and deletes at the targets the heartbeat did not know; register_until
// deletes at the known ones alongside. With A and B known and B and C resolved, only C is sent a
// DELETE here and `fresh` becomes 1.
asio::awaitable<void> deregister_fresh(std::shared_ptr<Client> c, std::shared_ptr<LoopState> st,
                                       std::shared_ptr<std::atomic<std::size_t>> failed, std::shared_ptr<std::size_t> fresh) {
  auto urls = co_await resolve_router_urls(c);
  std::vector<std::string> extra;
  for (auto& u : urls)
    if (!st->known.contains(u)) extra.push_back(u);
  *fresh = extra.size();
  co_await register_all(c, true, std::make_shared<const std::vector<std::string>>(std::move(extra)), failed);
}

}  // namespace

asio::awaitable<vantu::Status> run_register_client(RegisterArgs args, std::shared_ptr<Resolver> resolver, ShutdownSignal& signals,
                                                   RouterRuntime rt) {
  // The lambda holds `signals` by reference, so the caller must keep it alive until this coroutine
  // ends.
  co_return co_await register_until(std::move(args), std::move(resolver), [&signals] { return shutdown(signals); }, std::move(rt),
                                    std::chrono::seconds(10));
}

asio::awaitable<vantu::Status> register_until(RegisterArgs args, std::shared_ptr<Resolver> resolver,
                                              std::function<asio::awaitable<void>()> stop, RouterRuntime rt,
                                              std::chrono::nanoseconds shutdown_bound) {
  auto normal = check_server_url(args.url);
  if (!normal) co_return vantu::fail(std::move(normal.error()));
  http_client::Options o;
  // The smaller of the two: an interval of 5 s gives 5 s, one of 30 s gives 10 s. A silent router
  // should not hold up a pass for longer than the interval.
  o.total_timeout = std::min<std::chrono::nanoseconds>(args.interval, std::chrono::seconds(10));
  auto http = http_client::Client::create(rt.executor, o);
  if (!http) co_return vantu::fail(std::move(http.error()).context("build HTTP client"));
  auto c = std::make_shared<Client>();
  c->args = std::move(args);
  c->resolver = std::move(resolver);
  c->http = std::move(*http);
  // Has to come before *normal is moved into the arguments.
  c->body = nlohmann::json{{"url", *normal}}.dump();
  // The log names the server as the routers list it: in normal form.
  c->args.url = std::move(*normal);
  vantu::log::info(kTarget, "registering with vantu routers", {{"url", c->args.url}, {"routers", debug_list(c->args.routers)}});

  auto st = std::make_shared<LoopState>();
  // The loop does not return by itself, so this lasts until `stop` completes. The operator then
  // cancels the loop and waits for it to end, so a look-up must give way to cancellation.
  co_await (heartbeat_loop(c, st) || stop());
  // One deadline for all that follows, so the wait for the POSTs uses up time that the DELETEs
  // would have had.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(shutdown_bound);
  // A POST that arrived after the DELETE would register the server again, so the running pass must
  // end first.
  if (st->posting) co_await (st->posting->wait() || sleep_until(deadline));

  auto failed = std::make_shared<std::atomic<std::size_t>>(0);
  auto fresh = std::make_shared<std::size_t>(0);
  auto known = std::make_shared<const std::vector<std::string>>(st->known.begin(), st->known.end());
  bool timed_out = std::chrono::steady_clock::now() >= deadline;
  if (!timed_out) {
    // Known targets get their DELETE while the new look-up is still running, so a slow name
    // service does not delay them. Index 1 means that the deadline came first.
    auto r = co_await ((register_all(c, true, known, failed) && deregister_fresh(c, st, failed, fresh)) || sleep_until(deadline));
    timed_out = r.index() == 1;
  }
  // Checked first, because after a timeout `failed` and `fresh` may be incomplete.
  if (timed_out) vantu::log::warn(kTarget, "deregistration timed out; the routers expire the server", {{"url", c->args.url}});
  else if (known->size() + *fresh == 0)
    vantu::log::warn(kTarget, "no router to deregister from; the routers expire the server", {{"url", c->args.url}});
  else if (failed->load() == 0) vantu::log::info(kTarget, "deregistered", {{"url", c->args.url}});
  else
    vantu::log::warn(kTarget, "deregistration failed at some routers; they expire the server",
                     {{"url", c->args.url}, {"failed", static_cast<std::uint64_t>(failed->load())}});
  // Success even if a router could not be told: failures of the deregistration are only logged.
  co_return vantu::Status{};
}

}  // namespace vantu_router
