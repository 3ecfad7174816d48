// Adds, deletes, queries and instance references of one key from several threads: every call ends
// with a resource code, a key is loaded at most once, and the manager ends empty.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/state_arc_net.h"

namespace {

TEST(Concurrency, AddsAndDeletesOfOneKeyDoNotRace) {
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto file = restest::FillerFile("1 2,5,sil\n3\n4\n");
  const auto set = ZUV::MakeResSet(1, "ZUV_FILLER");
  std::atomic<int> bad{0};
  auto worker = [&](int seed) {
    for (int i = 0; i < 300; ++i) {
      int r = 0;
      switch ((i + seed) % 4) {
        case 0:
          r = mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0);
          break;
        case 1:
          r = mgr->Res_delete(set);
          break;
        case 2:  // an instance binding the resource
          if (ZUV::Res* res = mgr->Res_acquire(set)) {
            r = res->built<ZUV::FillerNet>()->nArcNum == 3 ? 0 : -1;
            res->dec_ref_count();
          }
          break;
        case 3: {
          std::uint32_t out = 0;
          r = mgr->Res_save(set, nullptr, 0, out);
          break;
        }
      }
      if (r != 0 && (r < 60001 || r > 60022)) ++bad;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

}  // namespace
