// The front engine wrapper's direct beam and direction queries over the fake front engine.
#include "api/kob_front.h"

#include <gtest/gtest.h>

#include "tests/api/fakes.h"

namespace qel::api {
namespace {

using testing::FakeFrontTable;
using testing::FakeModels;

TEST(KobFront, QueriesForwardTheEngineCodeAndRefuseWithoutAHandleOrAPointer) {
  KobFront front(&FakeFrontTable(), FakeModels());
  int angle = 0, beam = 0;
  float sum = 0, last = 0;
  tagBeamInfor info{};
  tagKOBInforDOA doa{};
  EXPECT_EQ(front.getAngleBeam(&angle, &beam), 3);  // no handle yet
  EXPECT_EQ(front.getAngleByWakeUp(&doa), 3);

  ASSERT_EQ(front.init("front text"), 0);
  EXPECT_EQ(front.getAngleBeam(&angle, &beam), 0);
  EXPECT_EQ(front.getBeamPower(1, &sum, &last), 6);  // the engine's own code, unchanged
  EXPECT_EQ(front.getBeamInfo(&info, 2), 0);
  EXPECT_EQ(front.getAngleByWakeUp(&doa), 0);
  EXPECT_EQ(front.getAngleBeam(nullptr, &beam), 3);
  EXPECT_EQ(front.getBeamPower(1, &sum, nullptr), 3);
  EXPECT_EQ(front.getBeamInfo(nullptr, 2), 3);
  EXPECT_EQ(front.getAngleByWakeUp(nullptr), 3);
  EXPECT_EQ(front.deleteKOBIns(), 0);
}

}  // namespace
}  // namespace qel::api
