#include "server/src/rdma/memory.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <fstream>
#include <string>

#include "common/src/log.hpp"

namespace vantu::rdma::memory {
namespace {

class FakeRegistration final : public MemoryRegistration {
 public:
  explicit FakeRegistration(std::uint32_t key) : key_(key) {}
  std::uint32_t lkey() const override { return key_ + 1; }
  std::uint32_t rkey() const override { return key_; }

 private:
  std::uint32_t key_;
};

class FakePd final : public ProtectionDomain {
 public:
  explicit FakePd(std::uint32_t key, bool fail = false) : key_(key), fail_(fail) {}
  Result<std::shared_ptr<MemoryRegistration>> register_memory(void*, std::uint64_t, int access) override {
    last_access = access;
    if (fail_) return fail("ibv_reg_mr failed");
    return std::make_shared<FakeRegistration>(key_);
  }
  int last_access = 0;

 private:
  std::uint32_t key_;
  bool fail_;
};

class SharedRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CaptureSink>();
    log::replace_for_test(sink_);
  }
  void TearDown() override {
    log::replace_for_test(nullptr);
    reset_double_free_trace_for_test(std::nullopt);
  }
  std::shared_ptr<log::CaptureSink> sink_;
};

TEST_F(SharedRegionTest, TwoRailsShareOneAllocator) {
  auto region = allocate_shared_region(8 * 4096, 4096);
  ASSERT_TRUE(region);
  auto pd_a = std::make_shared<FakePd>(11);
  auto a = SharedMemoryPool::create(*region, pd_a, "mlx5_0");
  auto b = SharedMemoryPool::create(*region, std::make_shared<FakePd>(22), "mlx5_1");
  ASSERT_TRUE(a && b);
  // Local write and relaxed ordering only: the region's own key grants no remote access.
  EXPECT_EQ(pd_a->last_access, 1 + (1 << 20));
  EXPECT_EQ(sink_->count("Memory region registered with PD"), 2u);

  auto run = (*a)->allocate(4096);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->rkey, 11u);
  EXPECT_EQ(run->slab_index, 7u);
  EXPECT_EQ((*b)->allocated_slabs(), 1u);
  EXPECT_TRUE((*b)->free(run->slab_index));
  EXPECT_EQ((*a)->allocated_slabs(), 0u);
  EXPECT_EQ((*b)->rkey(), 22u);
  EXPECT_EQ((*a)->total_bytes(), 8u * 4096);
}

TEST_F(SharedRegionTest, RegistrationFailureIsReturned) {
  auto region = allocate_shared_region(4096, 4096);
  ASSERT_TRUE(region);
  auto p = SharedMemoryPool::create(*region, std::make_shared<FakePd>(1, true), "mlx5_0");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "ibv_reg_mr failed");
}

TEST_F(SharedRegionTest, DoubleFreeLogsAndTracesAtMostEight) {
  auto region = allocate_shared_region(4 * 4096, 4096);
  ASSERT_TRUE(region);
  reset_double_free_trace_for_test(false);
  sink_->clear();
  EXPECT_FALSE(free_slab(**region, 3));
  auto recs = sink_->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  EXPECT_EQ(recs[0].message, "double-free detected; slab already free");
  EXPECT_EQ(recs[0].fields, (std::vector<std::pair<std::string, std::string>>{{"slab_index", "3"}}));

  sink_->clear();
  reset_double_free_trace_for_test(true);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(free_slab(**region, 0));
  recs = sink_->records();
  ASSERT_EQ(recs.size(), 9u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(recs[i].fields.size(), 4u);
    EXPECT_EQ(recs[i].fields[1], (std::pair<std::string, std::string>{"sample", std::to_string(i + 1)}));
    EXPECT_EQ(recs[i].fields[2], (std::pair<std::string, std::string>{"max", "8"}));
    EXPECT_EQ(recs[i].fields[3].first, "backtrace");
    EXPECT_FALSE(recs[i].fields[3].second.empty());
  }
  EXPECT_EQ(recs[8].fields.size(), 1u);
  EXPECT_EQ((*region)->allocator().double_free_count(), 10u);

  // The batch free of the deferred-release drain logs its double frees the same way.
  sink_->clear();
  auto pool = SharedMemoryPool::create(*region, std::make_shared<FakePd>(5), "mlx5_0");
  ASSERT_TRUE(pool);
  auto run = (*pool)->allocate(1);
  ASSERT_TRUE(run);
  const std::vector<std::uint64_t> slabs = {run->slab_index, run->slab_index};
  (*pool)->free_batch(slabs);
  EXPECT_EQ((*pool)->allocated_slabs(), 0u);
  EXPECT_EQ(sink_->count("double-free detected; slab already free"), 1u);
}

TEST(TraceSwitch, OnlyExactValuesSwitchOn) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : {Case{"1", true}, Case{"true", true}, Case{"TRUE", true}, Case{"yes", true}, Case{"True", false},
                 Case{"1 ", false}, Case{"", false}, Case{"0", false}, Case{nullptr, false}}) {
    EXPECT_EQ(trace_switch_value(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

// Reads and writes /proc/sys/vm/nr_hugepages; restores it whatever happens.
class HugePages {
 public:
  static std::optional<long> read() {
    std::ifstream f("/proc/sys/vm/nr_hugepages");
    long v = -1;
    if (!(f >> v)) return std::nullopt;
    return v;
  }
  static bool write(long v) {
    std::ofstream f("/proc/sys/vm/nr_hugepages");
    if (!f) return false;
    f << v;
    f.flush();
    return static_cast<bool>(f);
  }
  explicit HugePages(long saved) : saved_(saved) {}
  ~HugePages() { write(saved_); }

 private:
  long saved_;
};

TEST_F(SharedRegionTest, HugePagesWhenConfiguredFallbackWhenNot) {
  auto saved = HugePages::read();
  if (!saved) GTEST_SKIP() << "cannot read /proc/sys/vm/nr_hugepages";
  HugePages restore(*saved);
  constexpr std::uint64_t kLen = 8ull << 20;  // four 2 MiB pages

  if (!HugePages::write(0) || HugePages::read() != 0) GTEST_SKIP() << "cannot change nr_hugepages (needs root)";
  {
    auto region = allocate_shared_region(kLen, 1 << 20);
    ASSERT_TRUE(region);
    EXPECT_FALSE((*region)->huge_pages());
    EXPECT_EQ(sink_->count("Huge pages unavailable, falling back to regular pages"), 1u);
    EXPECT_EQ(sink_->count("using huge pages"), 0u);
    (*region)->base()[kLen - 1] = 1;
  }
  sink_->clear();
  if (!HugePages::write(*saved + 8) || HugePages::read() < *saved + 4)
    GTEST_SKIP() << "the kernel would not reserve huge pages";
  auto region = allocate_shared_region(kLen, 1 << 20);
  ASSERT_TRUE(region);
  EXPECT_TRUE((*region)->huge_pages());
  EXPECT_EQ(sink_->count("Huge pages unavailable"), 0u);
  EXPECT_EQ(sink_->count("Allocated 0 GB using huge pages"), 1u);
  (*region)->base()[0] = 7;
  EXPECT_EQ((*region)->base()[0], 7);
}

TEST(SharedRegion, PoolUnitsAndGuards) {
  auto bad = allocate_shared_pool(1, 0);
  ASSERT_FALSE(bad);
  auto huge = allocate_shared_pool(~0ull, 1);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("Failed to allocate memory: "));
}

}  // namespace
}  // namespace vantu::rdma::memory
