// The decoder's scope traces: which operations write an enter and a leave line, and under which name.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/zuv/base/logged.h"
#include "tests/zuv/w_dec/planted_nets.h"
#include "zuv/source/w_dec/w_dec.h"

namespace ZUV {
namespace {

constexpr const char* kNoFile = "/nonexistent/zuv_g.cfg";

std::vector<std::string> Scope(const std::string& name, const std::vector<std::string>& inner = {}) {
  std::vector<std::string> lines = {name + " | enter."};
  lines.insert(lines.end(), inner.begin(), inner.end());
  lines.push_back(name + " | leave.");
  return lines;
}

// A module and one started decoder instance on the planted "computer" nets.
struct Decoder {
  DecInterface* factory = nullptr;
  DecInst* dec = nullptr;
  KeywordNet net;
  FillerNet filler;
  std::vector<std::int16_t> frame = std::vector<std::int16_t>(12, 0);
  char buf[1024] = {};

  Decoder() {
    wZuvDecInitialize(&factory, kNoFile);
    factory->wDecCreate(&dec);
    planted::Computer(net);
    planted::Filler(filler, 12);
    EXPECT_EQ(planted::Start(dec, net, filler), 0);
  }
  ~Decoder() {
    factory->wDecDestroy(dec);
    wZuvDecUninitialize(factory);
  }
};

struct TraceCase {
  const char* what;
  std::function<void(Decoder&)> op;
  std::vector<std::string> traces;
};

TEST(DecTrace, OperationsTraceTheirScopeUnderTheirNames) {
  const std::vector<std::string> results = Scope("wDecGetCallBackResult");
  const std::vector<std::string> multitask = Scope("wDecGetCallBackResultMultitask");
  const std::vector<TraceCase> cases = {
      {"module initialise and uninitialise",
       [](Decoder&) {
         DecInterface* other = nullptr;
         wZuvDecInitialize(&other, kNoFile);
         wZuvDecUninitialize(other);
       },
       [] {
         auto lines = Scope("wZuvDecInitialize");
         for (const auto& l : Scope("wZuvDecUninitialize")) lines.push_back(l);
         return lines;
       }()},
      {"create and destroy",
       [](Decoder& d) {
         DecInst* other = nullptr;
         d.factory->wDecCreate(&other);
         d.factory->wDecDestroy(other);
       },
       [] {
         auto lines = Scope("wDecDecoder");
         for (const auto& l : Scope("~wDecDecoder")) lines.push_back(l);
         return lines;
       }()},
      {"stop and start again",
       [](Decoder& d) {
         d.dec->wDecStop();
         planted::Start(d.dec, d.net, d.filler);
       },
       [] {
         auto lines = Scope("wDecStop");
         for (const auto& l : Scope("wDecStart")) lines.push_back(l);
         return lines;
       }()},
      {"start refused for a short list",
       [](Decoder& d) {
         tagDecResSet list[1] = {};
         EXPECT_EQ(d.dec->wDecStart(list, 1), WDEC_ERROR_INVALID_PARA);
       },
       Scope("wDecStart")},
      {"set refused while started",
       [](Decoder& d) {
         EXPECT_EQ(d.dec->wDecSetParameter("wdec_param_sid", "x"), WDEC_ERROR_ALREADY_START);
       },
       Scope("wDecSetParameter")},
      {"set refused for a null name",
       [](Decoder& d) { EXPECT_EQ(d.dec->wDecSetParameter(nullptr, "1"), WDEC_ERROR_INVALID_PARA); },
       Scope("wDecSetParameter")},
      {"get",
       [](Decoder& d) { EXPECT_EQ(d.dec->wDecGetParameter("wdec_param_sid", d.buf, sizeof d.buf), 0); },
       Scope("wDecGetParameter")},
      {"get refused for a null buffer",
       [](Decoder& d) {
         EXPECT_EQ(d.dec->wDecGetParameter("wdec_param_sid", nullptr, 8), WDEC_ERROR_NULL_HANDLE);
       },
       Scope("wDecGetParameter")},
      {"warm-up query", [](Decoder& d) { d.dec->wDecGetCallBackResult(0, kDecWarmUp, d.buf, 1023); },
       results},
      {"wake-up query", [](Decoder& d) { d.dec->wDecGetCallBackResult(0, kDecWakeUp, d.buf, 1023); },
       results},
      {"alignment query", [](Decoder& d) { d.dec->wDecGetCallBackResult(0, kDecAlign, d.buf, 1023); },
       results},
      {"unknown query kind", [](Decoder& d) { d.dec->wDecGetCallBackResult(0, 5, d.buf, 1023); }, results},
      {"log audio query", [](Decoder& d) { d.dec->wDecGetCallBackResult(0, kDecLogPcm, d.buf, 1023); },
       Scope("wDecGetCallBackResult", Scope("wDecGetLogPcm"))},
      {"pre-wakeup query", [](Decoder& d) { d.dec->wDecGetCallBackResult(0, kDecPreWakeup, d.buf, 1023); },
       Scope("wDecGetCallBackResult", Scope("wDecGetPreWakeUp"))},
      {"multitask wake-up query",
       [](Decoder& d) { d.dec->wDecGetCallBackResultMultitask(0, kDecWakeUp, d.buf, 1023); }, multitask},
      {"multitask kind it does not answer",
       [](Decoder& d) { d.dec->wDecGetCallBackResultMultitask(0, kDecPreWakeup, d.buf, 1023); }, multitask},
      {"multitask log audio query",
       [](Decoder& d) { d.dec->wDecGetCallBackResultMultitask(0, kDecLogPcm, d.buf, 1023); },
       Scope("wDecGetCallBackResultMultitask", Scope("wDecGetLogPcmMultitask"))},
      // The per-frame path and the end of an utterance write no trace.
      {"frames, flush and reset",
       [](Decoder& d) {
         d.dec->wDecProcessFrame(d.frame.data(), 0);
         d.dec->copyMultitaskTtoT16();
         d.dec->wDecProcessFrameMultitask(d.frame.data(), 0);
         d.dec->copyMultitaskT16toT();
         d.dec->wDecFlush();
         d.dec->wDecGetResult(d.buf, 1023);
         d.dec->wDecReset(1);
         d.dec->get_reset_throw_low_wake_up();
       },
       {}},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d;
    const std::string log = zuv_test::Logged([&] { c.op(d); });
    EXPECT_EQ(zuv_test::Traces(log), c.traces) << log;
  }
}

TEST(DecTrace, CreationTraceHoldsTheBuildingOfTheDecoders) {
  DecInterface* factory = nullptr;
  wZuvDecInitialize(&factory, kNoFile);
  std::string& type = CFG_DEC::get_inst().filler_decoder_type;
  const std::string saved = type;
  type = "trigram";
  DecInst* dec = nullptr;
  const std::string log = zuv_test::Logged([&] { factory->wDecCreate(&dec); });
  type = saved;
  const std::size_t enter = log.find("wDecDecoder | enter.");
  const std::size_t error = log.find("wdec_param_filler_decoder_type param set error, type = trigram");
  const std::size_t leave = log.find("wDecDecoder | leave.");
  ASSERT_NE(enter, std::string::npos) << log;
  ASSERT_NE(error, std::string::npos) << log;
  ASSERT_NE(leave, std::string::npos) << log;
  EXPECT_LT(enter, error);
  EXPECT_LT(error, leave);
  factory->wDecDestroy(dec);
  wZuvDecUninitialize(factory);
}

}  // namespace
}  // namespace ZUV
