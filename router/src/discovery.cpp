/*
 * Keeps the pool's DNS servers in step with what the configured names resolve to. A refresh looks
 * up the targets in parallel, replaces the stored answer of each one that succeeded, and applies
 * the union of the stored answers to the pool, additions first and withdrawals after. A failed
 * lookup therefore does not withdraw servers by itself. URLs are compared as text throughout, so
 * the local URLs are built by the same function as the discovered ones.
 */
#include "router/src/discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "common/src/log.hpp"
#include "router/src/app.hpp"
#include "router/src/url.hpp"

namespace vantu_router {

namespace asio = boost::asio;

std::string discovered_url(const vantu::yaml::SocketAddress& a) { return "http://" + a.to_string(); }

namespace {
using Answer = vantu::Result<std::vector<vantu::yaml::SocketAddress>>;
// Each lookup writes only its own slot of a vector that is not resized meanwhile, so the slots
// need no lock. The shared pointers, taken by value, live in the coroutine's frame across the
// wait.
asio::awaitable<void> lookup_one(std::shared_ptr<Discovery> d, std::shared_ptr<std::vector<std::optional<Answer>>> results,
                                 std::size_t i) {
  (*results)[i] = co_await d->resolver->resolve(d->targets[i]);
}
}  // namespace

asio::awaitable<void> refresh_dns(std::shared_ptr<Discovery> d) {
  // A slot stays empty when its lookup ended by an exception, which is how "did not finish" is
  // told from an error the resolver returned.
  auto results = std::make_shared<std::vector<std::optional<Answer>>>(d->targets.size());
  if (!d->targets.empty()) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    for (std::size_t i = 0; i < d->targets.size(); ++i)
      ops.push_back(asio::co_spawn(ex, lookup_one(d, results, i), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  std::set<std::string> listed;
  {
    // Guards `answers` only, and is held neither across a co_await nor during the pool calls
    // below.
    std::lock_guard lock(d->answers_mu);
    for (std::size_t i = 0; i < d->targets.size(); ++i) {
      auto& r = (*results)[i];
      if (!r || !*r) {
        std::string err = r ? r->error().one_line() : std::string("lookup did not finish");
        vantu::log::warn("vantu_router::discovery", "discovery lookup failed; keeping the last answer",
                         {{"name", d->targets[i]}, {"error", err}});
        continue;
      }
      std::set<std::string> urls;
      for (const auto& a : **r) urls.insert(discovered_url(a));
      // The new answer replaces the old one whole, so an address missing from it goes away; a good
      // but empty answer clears the entry.
      d->answers[d->targets[i]] = std::move(urls);
    }
    // A URL stays listed while at least one entry still has it. If one name now gives {1} and
    // another failed after giving {2, 3}, the list is {1, 2, 3}.
    for (const auto& [_, urls] : d->answers) listed.insert(urls.begin(), urls.end());
  }
  for (const auto& url : listed)
    d->pool->add_server(url, pool::ServerSource::Dns, d->local_urls.contains(url), pool::Clock::now());
  auto now = pool::Clock::now();
  // Servers that are not `listed()` are left alone, even when no answer names them.
  for (const auto& s : d->pool->servers_snapshot())
    if (s->listed() && !listed.contains(s->url)) d->pool->withdraw(s->url, pool::PresenceChange::ClearListed, now);
}

asio::awaitable<void> discovery_loop(std::chrono::nanoseconds interval, std::shared_ptr<Discovery> d) {
  pool::Ticker ticker(co_await asio::this_coro::executor, interval);
  // This tick is used up without a refresh, so the first refresh comes with the second one.
  co_await ticker.tick();
  while (true) {
    co_await ticker.tick();
    // Awaited in place, so two refreshes of one loop do not overlap.
    co_await refresh_dns(d);
  }
}

// Gives an empty set when there is no local URL, it has no host or usable port, or its lookup
// fails.
asio::awaitable<std::set<std::string>> resolve_local_urls(const std::optional<std::string>& local, std::shared_ptr<Resolver> resolver) {
  std::set<std::string> out;
  if (!local) co_return out;
  auto u = url::parse(*local);
  if (!u || !u->host) co_return out;
  // A port in the URL wins over the default of its scheme.
  auto port = u->port ? u->port : url::default_port(u->scheme);
  if (!port) co_return out;
  auto addrs = co_await resolver->resolve(*u->host + ":" + std::to_string(*port));
  if (!addrs) co_return out;
  bool loopback = false;
  for (const auto& a : *addrs) {
    out.insert(discovered_url(a));
    if (a.is_loopback()) loopback = true;
  }
  if (!loopback) co_return out;
  ifaddrs* ifs = nullptr;
  // When the interfaces cannot be listed, the resolved addresses are still returned.
  if (::getifaddrs(&ifs) != 0) co_return out;
  for (ifaddrs* p = ifs; p; p = p->ifa_next) {
    // getifaddrs may report an interface without an address.
    if (!p->ifa_addr) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> ip;
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, 4);
      out.insert(discovered_url(vantu::yaml::SocketAddress::v4(ip, *port)));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> ip;
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, 16);
      out.insert(discovered_url(vantu::yaml::SocketAddress::v6(ip, *port)));
    }
  }
  ::freeifaddrs(ifs);
  co_return out;
}

}  // namespace vantu_router
