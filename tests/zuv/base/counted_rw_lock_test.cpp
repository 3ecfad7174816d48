#include "zuv/include/util/counted_rw_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// An instance reads a resource from the thread that starts it and gives it back from the one that stops
// it; until every read is back, an update (a writer) is refused.
TEST(CountedRwLock, AReadTakenOnOneThreadIsReleasedOnAnother) {
  spZuv::CountedRwLock lock;
  std::thread starter([&] {
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_TRUE(lock.try_lock_shared());
  });
  starter.join();
  EXPECT_EQ(lock.readers(), 2);
  EXPECT_FALSE(lock.try_lock());
  std::thread stopper([&] { lock.unlock_shared(); });
  stopper.join();
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();  // a surplus release is ignored
  EXPECT_EQ(lock.readers(), 0);
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  std::thread writer_release([&] { lock.unlock(); });
  writer_release.join();
  EXPECT_TRUE(lock.try_lock_shared());
}

}  // namespace
