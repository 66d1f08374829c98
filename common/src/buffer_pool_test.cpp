/*
 * Checks which buffers a pool keeps, hands out again or frees, using data addresses to tell a
 * reused buffer from a new one.
 */
#include "common/src/buffer_pool.hpp"

#include <gtest/gtest.h>

using vantu::BufferPool;

TEST(BufferPool, GivenBackBuffersServeLaterRequestsWithinTheBound) {
  constexpr std::size_t G = BufferPool::kGrain;
  BufferPool pool(4 * G);
  auto one = pool.take(G);
  // One byte over two grains rounds up to three, so this buffer and the first together fill the
  // bound of 4 * G exactly.
  auto three = pool.take(2 * G + 1);
  auto small = pool.take(BufferPool::kMinPooled - 1);
  ASSERT_EQ(one.cap, G);
  ASSERT_EQ(three.cap, 3 * G);
  const auto* one_at = one.data.get();
  const auto* three_at = three.data.get();
  pool.give(std::move(small));  // too short to keep
  pool.give(std::move(three));
  pool.give(std::move(one));
  EXPECT_EQ(pool.kept_bytes(), 4 * G);
  pool.give(pool.take(8 * G));  // over the bound: freed
  EXPECT_EQ(pool.kept_bytes(), 4 * G);

  // The smallest kept buffer that fits is handed out, so a long one stays for a long request.
  auto a = pool.take(BufferPool::kMinPooled);
  EXPECT_EQ(a.data.get(), one_at);
  auto b = pool.take(2 * G);
  EXPECT_EQ(b.data.get(), three_at);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  // The two earlier buffers are still held by a and b, so this one must be a new allocation.
  auto c = pool.take(G);
  EXPECT_NE(c.data.get(), one_at);
  EXPECT_NE(c.data.get(), three_at);
}

TEST(BufferPool, ASharedBufferReturnsWhenItsLastHandleGoes) {
  auto pool = std::make_shared<BufferPool>(8 * BufferPool::kGrain);
  auto h = BufferPool::take_shared(pool, BufferPool::kGrain);
  const auto* at = h.get();
  std::shared_ptr<const void> copy = h;
  h.reset();
  EXPECT_EQ(pool->kept_bytes(), 0u);
  copy.reset();
  EXPECT_EQ(pool->kept_bytes(), BufferPool::kGrain);
  // 1000000 bytes are less than one grain of 1048576, so the returned buffer fits.
  EXPECT_EQ(BufferPool::take_shared(pool, 1000 * 1000).get(), at);
}
