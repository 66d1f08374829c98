// DNS discovery: every address a NAME:PORT entry resolves to is a server on PORT. One refresh
// adds the listed servers and withdraws those no answer lists any more; the loop repeats it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "router/src/pool.hpp"

namespace vantu_router {

class Resolver;

struct Discovery {
  std::vector<std::string> targets;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<pool::Pool> pool;
  std::set<std::string> local_urls;
  std::mutex answers_mu;
  std::map<std::string, std::set<std::string>> answers;  // entry -> URLs of its last good answer
};

// "http://" and the address's socket-address text.
std::string discovered_url(const vantu::yaml::SocketAddress& a);

boost::asio::awaitable<void> refresh_dns(std::shared_ptr<Discovery> discovery);
boost::asio::awaitable<void> discovery_loop(std::chrono::nanoseconds interval, std::shared_ptr<Discovery> discovery);

// The URLs under which the local server may appear in a DNS answer: its resolved addresses and,
// when one is loopback, every interface address of the host, all with its port.
boost::asio::awaitable<std::set<std::string>> resolve_local_urls(const std::optional<std::string>& local,
                                                                 std::shared_ptr<Resolver> resolver);

}  // namespace vantu_router
