/*
 * Checks which freed block a memory pool hands out again, how it treats stray frees, zero filling
 * and its growing work space, then the view and reset rules of Tensor. Each pool test starts from
 * a new MemPool, so block counts and free order depend on that test alone. Reuse is detected by
 * comparing returned pointers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "front/nn/runtime.h"

namespace qel::nn {
namespace {

TEST(MemPool, ReusesAFreeBlockOnlyWithinTheWasteBound) {
  MemPool pool;
  void* small = pool.Malloc(128);
  void* big = pool.Malloc(200);
  pool.Free(big);
  pool.Free(small);
  // 100 >= 200 * 192 / 256 = 150 fails for the 200-byte block; 100 >= 96 takes the 128-byte one.
  EXPECT_EQ(pool.Malloc(100), small);
  ASSERT_EQ(pool.in_use().size(), 1u);
  EXPECT_EQ(pool.in_use()[0].size, 128u);
  const std::size_t allocations = pool.system_allocations();
  // Only the 200-byte block is free now and it is too large for 100 bytes, so the system must
  // supply a new one.
  EXPECT_NE(pool.Malloc(100), big);
  EXPECT_EQ(pool.system_allocations(), allocations + 1);
}

TEST(MemPool, TakesTheBlockFreedFirst) {
  MemPool pool;
  void* a = pool.Malloc(64);
  void* b = pool.Malloc(64);
  pool.Free(b);
  pool.Free(a);
  EXPECT_EQ(pool.Malloc(60), b);
}

TEST(MemPool, IgnoresRepeatedAndForeignFrees) {
  MemPool pool;
  void* a = pool.Malloc(32);
  pool.Free(a);
  pool.Free(a);
  pool.Free(pool.WorkSpace(10));
  int local = 0;
  pool.Free(&local);
  EXPECT_EQ(pool.free_blocks().size(), 1u);
  EXPECT_TRUE(pool.in_use().empty());
}

TEST(MemPool, ZeroFillCoversTheRequestOnly) {
  MemPool pool;
  auto* block = static_cast<unsigned char*>(pool.Malloc(48));
  std::memset(block, 0xab, 48);
  pool.Free(block);
  // 40 >= 48 * 192 / 256 = 36, so the block is reused.
  auto* again = static_cast<unsigned char*>(pool.Malloc(40, true));
  ASSERT_EQ(again, block);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(again[i], 0);
  EXPECT_EQ(again[40], 0xab);
}

TEST(MemPool, WorkSpaceGrowsAndNeverShrinks) {
  MemPool pool;
  EXPECT_EQ(pool.work_space_size(), 5120u);
  void* big = pool.WorkSpace(6000);
  EXPECT_EQ(pool.WorkSpace(100), big);
  pool.WorkSpace(6001);
  EXPECT_EQ(pool.work_space_size(), 6001u);
}

TEST(Tensor, ViewsAndReset) {
  float data[24];
  Tensor<float> t(data, {4, 3, 2});
  t.packed = true;
  Tensor<float> v = t[2];
  // One step on the first axis is 3 * 2 = 6 values, so index 2 starts at 12.
  EXPECT_EQ(v.data, data + 12);
  EXPECT_EQ(v.shape, (Shape{3, 2}));
  EXPECT_EQ(v.innermost, 2u);
  EXPECT_FALSE(v.packed);
  // An empty shape leaves innermost and packed untouched.
  t.ReSet(data, Shape{});
  EXPECT_EQ(t.ndim, 0u);
  EXPECT_EQ(t.innermost, 2u);
  EXPECT_TRUE(t.packed);
}

}  // namespace
}  // namespace qel::nn
