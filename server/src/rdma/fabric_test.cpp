#include "server/src/rdma/fabric.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/src/log.hpp"

namespace {

namespace fabric = vantu::rdma::fabric;
using vantu::handler::RequestOrigin;

struct Key final : vantu::rdma::memory::MemoryRegistration {
  explicit Key(std::uint32_t k) : k(k) {}
  std::uint32_t lkey() const override { return k; }
  std::uint32_t rkey() const override { return k; }
  std::uint32_t k;
};

std::shared_ptr<fabric::Rail> rail(std::uint64_t index, std::vector<std::string> addresses) {
  static auto region = *vantu::rdma::memory::allocate_shared_region(4ull << 20, 2ull << 20);
  auto r = std::make_shared<fabric::Rail>();
  r->index = index;
  r->device = "mlx5_" + std::to_string(index);
  r->addresses = std::move(addresses);
  r->registration = std::make_shared<vantu::rdma::memory::SharedMemoryPool>(
      region, std::make_shared<Key>(0x100 + index), nullptr);
  return r;
}

struct Capture {
  Capture() : sink(std::make_shared<vantu::log::CaptureSink>()) { vantu::log::replace_for_test(sink); }
  ~Capture() { vantu::log::replace_for_test(nullptr); }
  std::shared_ptr<vantu::log::CaptureSink> sink;
};

constexpr const char* kMulti = "multi-rail RDMA is configured but the data port is bound to one address";
constexpr const char* kNoAddr = "rail has no IP address, so no inbound connection can be matched to it";

TEST(RdmaFabric, RailForSelectors) {
  Capture c;
  auto f = fabric::build_rails({rail(0, {"10.0.0.1"}), rail(1, {"fe80::1", "10.0.1.1", "::ffff:10.0.2.1"})},
                               vantu::config::SocketAddress::v4({0, 0, 0, 0}, 9900), nullptr);
  struct Case {
    RequestOrigin origin;
    std::uint64_t want;
  } cases[] = {
      {RequestOrigin::rdma(1), 1},
      {RequestOrigin::rdma(5), 0},
      {RequestOrigin::tcp("10.0.1.1"), 1},
      {RequestOrigin::tcp("fe80::1"), 1},
      {RequestOrigin::tcp("10.0.2.1"), 0},  // IPv4 never matches an IPv4-mapped IPv6 entry
      {RequestOrigin::tcp("192.0.2.9"), 0},
      {RequestOrigin::tcp(std::nullopt), 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(f->rail_for(k.origin)->index, k.want) << k.origin.address.value_or("-");
    EXPECT_EQ(f->region_rkey(k.origin), 0x100 + k.want);
  }
  EXPECT_EQ(fabric::rail_for(nullptr, RequestOrigin::rdma(0)), nullptr);
  EXPECT_EQ(c.sink->count(kMulti) + c.sink->count(kNoAddr), 0u);
  std::vector<vantu::log::CaptureSink::Record> ready;
  for (auto& r : c.sink->records())
    if (r.message == "RDMA rail ready") ready.push_back(r);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_THAT(ready[1].fields,
              ::testing::Contains(std::pair<std::string, std::string>("addresses", "[fe80::1, 10.0.1.1, ::ffff:10.0.2.1]")));
}

TEST(RdmaFabric, MultiRailWarnings) {
  struct Case {
    std::vector<std::shared_ptr<fabric::Rail>> rails;
    vantu::config::SocketAddress bind;
    std::size_t multi, no_addr;
  } cases[] = {
      {{rail(0, {})}, vantu::config::SocketAddress::v4({10, 0, 0, 1}, 9900), 0, 0},
      {{rail(0, {"10.0.0.1"}), rail(1, {})}, vantu::config::SocketAddress::v4({0, 0, 0, 0}, 9900), 0, 1},
      {{rail(0, {"10.0.0.1"}), rail(1, {"10.0.1.1"})}, vantu::config::SocketAddress::v4({10, 0, 0, 1}, 9900), 1, 0},
      {{rail(0, {}), rail(1, {"10.0.1.1"})}, vantu::config::SocketAddress::v6({}, 9900), 0, 1},
  };
  for (auto& k : cases) {
    Capture c;
    fabric::build_rails(k.rails, k.bind, nullptr);
    EXPECT_EQ(c.sink->count(kMulti), k.multi);
    EXPECT_EQ(c.sink->count(kNoAddr), k.no_addr);
  }
}

}  // namespace
