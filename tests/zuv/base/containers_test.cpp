/*
 * Pins down the order and position arithmetic of three fixed-size containers by using capacities
 * small enough to wrap within a few calls.
 */
#include <gtest/gtest.h>

#include "zuv/include/util/fix_containers.h"

namespace {

TEST(FixElementMemPool, FreshSpaceFirstThenReleasedElementsInOrder) {
  FixElementMemPool<int> pool(4, 2);  // two elements of 2 ints a block
  int* a = pool.Malloc();
  int* b = pool.Malloc();
  EXPECT_EQ(b, a + 2);
  EXPECT_EQ(pool.block_count(), 1u);
  int* c = pool.Malloc();  // a new block
  EXPECT_EQ(pool.block_count(), 2u);
  pool.Free(a);
  pool.Free(b);
  // Two elements wait in the release queue by now, yet unused space in the current block is handed
  // out before them.
  int* d = pool.Malloc();
  EXPECT_EQ(d, c + 2);          // rest of the second block
  EXPECT_EQ(pool.Malloc(), a);  // then the releases, oldest first
  EXPECT_EQ(pool.Malloc(), b);
  pool.reset();
  EXPECT_EQ(pool.free_count(), 0u);
  EXPECT_EQ(pool.block_count(), 1u);
  EXPECT_EQ(pool.Malloc(), a);
  FixElementMemPool<int> empty(4, 0);
  EXPECT_EQ(empty.Malloc(), nullptr);
}

TEST(FixSizeVec, PositionsWrapAndClamp) {
  FixSizeVec<int> v(4);
  for (int p = 0; p < 10; ++p) {
    v.push_back(p * 10);
    if (p < 6) v.pop_front();
  }
  // Positions keep counting up and are not reduced to slots: 6 to 9 remain, holding 60 to 90.
  // Position 6 lies in slot 6 % 4 = 2, while 12 clamps to 9 and -3 to 6.
  EXPECT_EQ(v.head(), 6);
  EXPECT_EQ(v.size(), 4);
  EXPECT_EQ(v.slot(6), 2u);
  EXPECT_EQ(v.at(12), 90);
  EXPECT_EQ(v.at(-3), 60);
  EXPECT_EQ(v.front(), 60);
  v.push_back(100);  // full: the oldest goes
  EXPECT_EQ(v.front(), 70);
  EXPECT_EQ(v.size(), 4);
  v.clear();
  v.pop_front();  // logged, nothing changes
  EXPECT_EQ(v.head(), 0);
  EXPECT_EQ(v.tail(), 0);
}

TEST(FixVivaraMemPool, WritesOverTheOldestFrame) {
  FixVivaraMemPool<char> ring(3, 2);
  for (const char* f : {"Aa", "Bb", "Cc", "Dd"}) ring.write(f);
  // The fourth frame overwrites the first in place, so storage order differs from age, which back
  // counts from the newest.
  EXPECT_EQ(std::string(ring.data(), 6), "DdBbCc");
  EXPECT_EQ(*ring.back(1), 'D');
  EXPECT_EQ(*ring.back(2), 'C');
  EXPECT_EQ(*ring.back(3), 'B');
}

}  // namespace
