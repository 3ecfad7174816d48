#include <gtest/gtest.h>

#include <vector>

#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

namespace {

TEST(VprLPCC, KeepsTheLast512FramesByAbsoluteNumber) {
  ZUV::VprLPCC store(40);
  EXPECT_EQ(store.get_fb_frame(0), nullptr);
  std::vector<std::int32_t> frame(40);
  for (int n = 0; n < 600; ++n) {
    frame[0] = n;
    store.push(frame.data());
  }
  EXPECT_EQ(store.get_fb_begin(), 88);
  EXPECT_EQ(store.get_fb_end(), 600);
  EXPECT_EQ(store.get_fb_frame(300)[0], 300);
  EXPECT_EQ(store.get_fb_frame(10)[0], 88);     // before the oldest: the oldest
  EXPECT_EQ(store.get_fb_frame(1000)[0], 599);  // past the newest: the newest
}

TEST(VprLPCC, IntegerMeanRemovalTruncatesAndRefusesAnEmptyStore) {
  ZUV::VprLPCC store(40);
  EXPECT_EQ(store.remove_int_mean(40), ZUV::WVPR_ERROR_INVALID_PARA);
  std::vector<std::int32_t> frame(40, 0);
  for (int v : {3, 4, 6}) {
    frame[0] = v;
    frame[39] = -v;
    store.push(frame.data());
  }
  ASSERT_EQ(store.remove_int_mean(40), 0);
  EXPECT_EQ(store.get_fb_frame(0)[0], -1);  // mean 13 / 3 = 4
  EXPECT_EQ(store.get_fb_frame(1)[0], 0);
  EXPECT_EQ(store.get_fb_frame(2)[0], 2);
  EXPECT_EQ(store.get_fb_frame(0)[39], 1);  // -13 / 3 truncates to -4
}

}  // namespace
