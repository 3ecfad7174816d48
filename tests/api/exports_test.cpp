// The exports over the fake engines (and the real front engine where its payloads matter): creation
// checks, bad configuration, requests and the rebuild.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kob_api.h"
#include "api/log.h"
#include "include/qel/qel_vuv6_vivara.h"
#include "tests/api/fakes.h"
#include "tests/fixtures/scoped_work_dir.h"

namespace qel::api::testing {
namespace {

std::mutex g_log_mutex;
std::string g_log;

void Sink(const char* text, int length) {
  std::lock_guard lock(g_log_mutex);
  g_log.append(text, static_cast<std::size_t>(length));
}

std::string TakeLog() {
  std::lock_guard lock(g_log_mutex);
  return std::exchange(g_log, {});
}

int Count(qel_common_callback_type_e kind, void*, int, void*, int, void* user) {
  if (kind == QEL_CB_OUTPUT_AUDIO) ++*static_cast<int*>(user);
  return 0;
}

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    ResLogCB(Sink);
    TakeLog();
  }
  FakeBinding fakes_{true};
};

TEST_F(Exports, BadConfigurationGivesItsCodeAndLogLineAndLeavesNothingBehind) {
  const std::string long_line = "[kob]\n; " + std::string(300, 'x') + "\n";
  struct Case {
    std::string config;
    int code;
    const char* log;
  } cases[] = {
      {Config("input_audio_unit=3"), 600008, "read config input_audio_unit failed."},
      {Config("", "zuv_enable=1"), 600008, "read zuv resource file path failed."},
      {Config("", "zuv_enable=1\nres_path=x\nrewake_mode=0"), 600146, "rewake_mode invalid!"},
      {Config("", "zuv_enable=1\nres_path=x\nzuv_num=4"), 600008, "zuv_num 4 outside 1..3."},
      {Config("", "zuv_enable=1\nres_path=x\nzuv_num=0"), 600008, "zuv_num 0 outside 1..3."},
      {Config("", "", "ref_num=-1"), 600008, "ref_num -1 outside 0..8."},
      {long_line, 600002, "longer than 254 characters."},
      {"/no/such/file.ini", 600002,
       "open file:[/no/such/file.ini] failed. The configuration names no readable"},
      {Config("", "", "debug_on=0"), 0, ""},
  };
  for (const Case& c : cases) {
    void* handle = nullptr;
    int events = 0;
    const int ret = KOBNewModern(&handle, c.config.c_str(), "", Count, &events);
    EXPECT_EQ(ret, c.code) << c.config;
    EXPECT_NE(TakeLog().find(c.log), std::string::npos) << c.log;
    if (ret == 0) {
      EXPECT_EQ(KOBDestroy(handle), 0);
    } else {
      EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(FrontStats().creates, FrontStats().deletes) << c.config;
    EXPECT_EQ(fakes_.zuv.live, 0) << c.config;
  }
}

// What a host may name by mistake, as the product configuration or inside it, is refused at once with a
// code and a log line: nothing is waited on or read without bound, and nothing runs on silent defaults.
TEST_F(Exports, HostileFilesAndNumbersAreRefusedQuickly) {
  const qel::test::ScopedWorkDir dir;
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);  // no writer: opening it for reading would wait for ever
  std::filesystem::create_directory("folder");
  std::ofstream("empty.ini").flush();
  std::ofstream("comments.ini") << "; only a comment\n\n";
  std::ofstream("front_no_outputs.ini") << "[KOB]\nnOutNum = 0\n";
  std::ofstream("front.ini") << "[KOB]\nnOutNum = 3\nnRefNum = 2\n";
  std::ofstream("huge.ini") << "[kob]\n";
  std::filesystem::resize_file("huge.ini", std::uintmax_t{16} << 30);  // sparse: 16 GB that take no disk
  const std::string here = dir.path().string() + "/";
  struct Case {
    std::string config;
    int code;
    std::string log;
  } cases[] = {
      {here + "folder", 600002, "file is not a regular file"},
      {"/dev/null", 600002, "file is not a regular file"},
      {"/dev/zero", 600002, "file is not a regular file"},
      {here + "fifo", 600002, "file is not a regular file"},
      {here + "huge.ini", 600002, "file is larger than its limit (at most 1048576 bytes)"},
      {here + "empty.ini", 600002, "The configuration holds no section."},
      {here + "comments.ini", 600002, "The configuration holds no section."},
      {Config("", "", "cfg_path=" + here + "missing.ini"), 600002,
       "missing.ini] is refused: the file cannot be opened"},
      {Config("", "", "cfg_path=" + here + "folder"), 600002, "is not a regular file"},
      {Config("", "", "cfg_path=" + here + "fifo"), 600002, "is not a regular file"},
      {Config("", "", "cfg_path=" + here + "empty.ini"), 600002, "holds no section"},
      {Config("", "", "cfg_path=" + here + "huge.ini"), 600002,
       "huge.ini] is refused: the file is larger than its limit (at most 1048576 bytes)."},
      {Config("", "", "cfg_path=" + here + "front_no_outputs.ini"), 600008, "gives 0 beam outputs"},
      {Config("", "", "cfg_path=" + here + "front.ini"), 0, ""},
      {Config("input_audio_unit=4294967300"), 600008, "read config input_audio_unit failed."},
      {Config("", "", "ref_num=4294967298"), 600008, "ref_num 2147483647 outside 0..8."},
      {Config("", "zuv_enable=1\nres_path=x\nzuv_num=4294967297"), 600008, "zuv_num 2147483647 outside"},
      {Config("", "zuv_enable=1\nres_path=x\nzuv_num=-4294967295"), 600008, "zuv_num -2147483648 outside"},
      {Config("beam=4294967297"), 600011, "setRealBeam failed."},
      {Config("", "zuv_enable=1\nres_path=x\nzuv_cfg=" + here + "fifo"), 600008,
       "fifo] is not a regular file"},
      {Config("", "zuv_enable=1\nres_path=x\nzuv_cfg=/dev/urandom"), 600008, "is not a regular file"},
      {Config("", "zuv_enable=1\nres_path=x\nzuv_cfg=" + here + "huge.ini"), 600008,
       "is larger than its limit"},
  };
  for (const Case& c : cases) {
    void* handle = nullptr;
    const int ret = KOBNewModern(&handle, c.config.c_str(), "", Count, nullptr);
    EXPECT_EQ(ret, c.code) << c.config;
    EXPECT_NE(TakeLog().find(c.log), std::string::npos) << c.log;
    if (ret == 0) {
      EXPECT_EQ(KOBDestroy(handle), 0);
    }
    EXPECT_EQ(FrontStats().creates, FrontStats().deletes) << c.config;
  }
}

// A ready front text is judged as the front engine itself reads it: whatever its spelling, the engine is
// created only when it will run with the frames' reference channels and give the three beams and the
// chief-beam channel that the wake-up instances and the host are handed.
TEST_F(Exports, AFrontTextIsJudgedAsTheFrontEngineReadsIt) {
  const qel::test::ScopedWorkDir dir;
  struct Case {
    const char* text;
    const char* ref_num;
    int code;
    const char* log;
  } cases[] = {
      // Blanks: tabs around keys and section lines are trimmed like spaces.
      {"[KOB]\nnOutNum\t= 0\n", "2", 600008, "gives 0 beam outputs"},
      {"[KOB]\n\tnRefNum = 0\n", "2", 600008, "gives 0 reference channels"},
      {"\t[KOB]\nnRefNum = 0\n", "2", 600008, "gives 0 reference channels"},
      // Section lines: blanks before the bracket, a missing or doubled closing bracket, any case.
      {" [KOB]\nnOutNum = 0\n", "2", 600008, "gives 0 beam outputs"},
      {"[kob\nnOutNum = 1\n", "2", 600008, "gives 1 beam outputs"},
      {"[Kob]]\nnRefNum = 1\n", "2", 600008, "gives 1 reference channels"},
      // A repeated section adds its keys; the first of a repeated key wins.
      {"[KOB]\nnRefNum = 2\n[AEC]\naec_on = 1\n[KOB]\nnOutNum = 0\n", "2", 600008, "gives 0 beam outputs"},
      {"[KOB]\nnOutNum = 3\nnOutNum = 0\n", "2", 0, ""},
      // Numbers take their base from their prefix and are cut to 32 bits.
      {"[KOB]\nnOutNum = 4294967296\n", "2", 600008, "gives 0 beam outputs"},
      {"[KOB]\nnRefNum = 4294967296\n", "2", 600008, "gives 0 reference channels"},
      {"[KOB]\nnOutNum = 4294967299\nnRefNum = 0x2\n", "2", 0, ""},
      {"[KOB]\nnRefNum = 010\n", "2", 600008, "gives 8 reference channels"},
      // The channel rules: three beams before the chief-beam channel, references as the frames hold them.
      {"[KOB]\nnOutNum = 2\n", "2", 600008, "gives 2 beam outputs"},
      {"[KOB]\nnOutNum = 4\n", "2", 600008, "gives 4 beam outputs"},
      {"[KOB]\nnOutNum = 6\n", "2", 600008, "gives 6 beam outputs"},
      {"[KOB]\nnOutNum = 7\n", "2", 600008, "nOutNum must be 0 .. 6"},
      {"[KOB]\nnOutNum = 3\n", "1", 600008, "gives 2 reference channels, the frames hold 1"},
      {"[KOB]\nnRefNum = 0\n", "0", 0, ""},
      {"[KOB]\nn6mic_flag = 1\n", "2", 600008, "n6mic_flag"},
      {"[KOB]\nnChiefBeam = 6\n", "2", 600008, "nChiefBeam must be -1 .. 5"},
      {"[KOB]\nnMicNum = 4\nnOutNum = 0x3\n", "2", 0, ""},  // the engine always takes six microphones
      {"[AEC]\naec_on = 1\n", "2", 0, ""},                  // the engine's defaults fit
      {"[kobEngine]\nref_num = 2\n", "2", 600002, "holds no section that the front engine reads"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.path().string() + "/front" + std::to_string(n++) + ".ini";
    std::ofstream(path) << c.text;
    void* handle = nullptr;
    const std::string config = Config("", "", std::string("ref_num=") + c.ref_num + "\ncfg_path=" + path);
    const int ret = KOBNewModern(&handle, config.c_str(), "", Count, nullptr);
    EXPECT_EQ(ret, c.code) << c.text;
    EXPECT_NE(TakeLog().find(c.log), std::string::npos) << c.text << " logs " << c.log;
    if (ret == 0) {
      EXPECT_EQ(KOBDestroy(handle), 0);
    }
    EXPECT_EQ(FrontStats().creates, c.code == 0 ? 1 : 0) << c.text;  // nothing refused reaches the engine
    FrontStats().Reset();
  }
}

// A section is a line of its own: brackets inside a value neither make one nor end the section before,
// and a "cfg_path" whose name holds brackets is still a file name, refused when no such file exists.
TEST_F(Exports, BracketsInsideALineAreNoSection) {
  const qel::test::ScopedWorkDir dir;
  const std::string missing = dir.path().string() + "/front[1].ini";
  struct Case {
    std::string config;
    int code;
    const char* log;
  } cases[] = {
      {"zuv_enable = 1\nres_path = /r/[x].pkg\n", 600002, "The configuration holds no section."},
      {Config("", "", "cfg_path=" + missing), 600002, "front[1].ini] is refused: the file cannot be opened"},
      {Config("", "", "cfg_path=[kob]\\nnRefNum = 1"), 600002, "is refused: the file cannot be opened"},
      {Config("", "res_path = /r/[x].pkg\nzuv_enable = 1"), 0, ""},
  };
  for (const Case& c : cases) {
    void* handle = nullptr;
    const int ret = KOBNewModern(&handle, c.config.c_str(), "", Count, nullptr);
    EXPECT_EQ(ret, c.code) << c.config;
    EXPECT_NE(TakeLog().find(c.log), std::string::npos) << c.config << " logs " << c.log;
    if (ret == 0) {
      EXPECT_EQ(fakes_.zuv.inits, 1) << "the key after the bracketed value is read";
      EXPECT_EQ(KOBDestroy(handle), 0);
    }
    EXPECT_EQ(FrontStats().creates, FrontStats().deletes) << c.config;
  }
}

TEST_F(Exports, FrontEngineFailuresAreReportedAndCleanedUp) {
  void* handle = nullptr;
  FrontStats().create_result = 1;
  EXPECT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, nullptr), QEL_ERR_FRONT_ENGINE);
  EXPECT_NE(TakeLog().find("KOBCreate error..., ret:1"), std::string::npos);
  EXPECT_EQ(FrontStats().deletes, 1);  // the handle KOBCreate returned with its failure

  FrontStats().Reset();
  FrontStats().refuse_kind = KOB_RES_MLP_AES;
  EXPECT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, nullptr), QEL_ERR_FRONT_ENGINE);
  EXPECT_NE(TakeLog().find("KOBCreate loadKOBRes error, ret:600029"), std::string::npos);
  EXPECT_EQ(FrontStats().added_kinds, std::vector<int>{KOB_RES_MLP_AES});  // the second is not tried
  EXPECT_EQ(FrontStats().deletes, 1);
}

TEST_F(Exports, AnExceptionInsideTheEnginesIsLoggedAndNeverReachesTheHost) {
  void* handle = nullptr;
  FrontStats().throw_at_create = true;
  EXPECT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, nullptr), QEL_ERR_INTERNAL);
  EXPECT_NE(TakeLog().find("[createKOB:0] createKOB failed: out of memory"), std::string::npos);
  EXPECT_EQ(handle, nullptr);
  FrontStats().throw_at_create = false;

  // A block that fails on the front thread is dropped; the thread and the blocks after it go on.
  int events = 0;
  FrontStats().throw_at_step = 2;
  ASSERT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, &events), 0);
  const std::vector<char> bytes = Encode(Samples(6, 3), 4);
  EXPECT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(events, 5);
  EXPECT_NE(TakeLog().find("kobWorkthread failed: out of memory"), std::string::npos);
}

TEST_F(Exports, MissingEnginesAreRefusedNotFaked) {
  SetEngineBinding({});  // a build without front and wake-up engines
  void* handle = nullptr;
  EXPECT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, nullptr), QEL_ERR_FRONT_ENGINE);
  EXPECT_NE(TakeLog().find("front engine is not built into this library"), std::string::npos);
  EXPECT_EQ(
      KOBNewModern(&handle, Config("kob_enable=0", "zuv_enable=1\nres_path=x").c_str(), "", Count, nullptr),
      600104);
  EXPECT_NE(TakeLog().find("wake-up engine is not built into this library"), std::string::npos);
}

TEST_F(Exports, CreationArguments) {
  void* handle = nullptr;
  int events = 0;
  EXPECT_EQ(KOBNewModern(nullptr, Config().c_str(), "", Count, &events), QEL_ERR_CREATE_ARGS);
  EXPECT_EQ(KOBNewModern(&handle, nullptr, "", Count, &events), QEL_ERR_CREATE_ARGS);
  EXPECT_EQ(KOBNewModern(&handle, Config().c_str(), nullptr, Count, &events), QEL_ERR_CREATE_ARGS);
  auto output = [](const void*, unsigned, int, const void*, void*) {};
  EXPECT_EQ(KOBNew(&handle, nullptr, nullptr, nullptr, output, Config().c_str(), nullptr),
            QEL_ERR_CREATE_ARGS);
  EXPECT_NE(TakeLog().find("KOBNew parameter error."), std::string::npos);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(KOBDestroy(nullptr), 0);
}

TEST_F(Exports, HandleWithoutEngineRefusesEverythingAndIsFreed) {
  void* handle = nullptr;
  ASSERT_EQ(KOBNew(&handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_NE(handle, nullptr);
  char buffer[8];
  int length = 0;
  EXPECT_EQ(KOBAudioWrite(handle, buffer, 8), QEL_ERR_NO_ENGINE_WRITE);
  EXPECT_EQ(KOBSetRealBeam(handle, 0), QEL_ERR_NO_ENGINE);
  EXPECT_EQ(KOBRestart(handle), QEL_ERR_NO_ENGINE);
  EXPECT_EQ(KOBGetParameter(handle, QEL_GET_REF_NUM, buffer, 8), QEL_ERR_NO_ENGINE);
  EXPECT_EQ(KOBGetGenderResult(handle, buffer, 8, &length), QEL_ERR_NO_ENGINE);
  EXPECT_EQ(KOBAddKeywordRes(handle, buffer, 8), QEL_ERR_NO_ENGINE);
  EXPECT_EQ(KOBGetAngleBeam(handle, nullptr, nullptr), QEL_ERR_NO_ENGINE);
  EXPECT_EQ(KOBDestroy(handle), QEL_ERR_NO_ENGINE);
  EXPECT_NE(TakeLog().find("KOBDestroy kob handle is null"), std::string::npos);
}

TEST_F(Exports, RequestsOnARunningHandle) {
  void* handle = nullptr;
  int events = 0;
  ASSERT_EQ(KOBNewModern(&handle, Config("beam=2", "zuv_enable=1\nres_path=x", "ref_num=2").c_str(), "",
                         Count, &events),
            0);
  EXPECT_EQ(FrontStats().chief_beam, 2);  // the starting beam
  EXPECT_EQ(KOBSetRealBeam(handle, -2), 0);
  EXPECT_EQ(FrontStats().chief_beam, 2);  // -2 never reaches the front engine
  EXPECT_EQ(KOBSetRealBeam(handle, 3), QEL_ERR_BEAM);
  EXPECT_EQ(KOBSetRealBeam(handle, -1), 0);
  EXPECT_EQ(FrontStats().chief_beam, -1);

  EXPECT_EQ(KOBSetParameter(handle, 5, nullptr), QEL_ERR_SET_PARAM);
  EXPECT_EQ(KOBSetParameter(handle, QEL_SET_OUTPUT_FREE_ON, nullptr), 0);

  char buffer[64] = {};
  EXPECT_EQ(KOBGetParameter(handle, QEL_GET_REF_NUM, buffer, 2), QEL_ERR_GET_PARAM);  // short: to the engine
  EXPECT_EQ(KOBGetParameter(handle, QEL_GET_REF_NUM, buffer, 4), 0);
  std::int32_t refs = 0;
  std::memcpy(&refs, buffer, 4);
  EXPECT_EQ(refs, 2);
  EXPECT_EQ(KOBGetParameter(handle, QEL_GET_KEYWORD_INFO, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "computer, id: 0, nCm: 1000\n");
  EXPECT_EQ(KOBGetAngleBeam(handle, nullptr, nullptr), QEL_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KOBGetPower(handle, 0, nullptr, nullptr), QEL_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KOBGenerKeyword(handle, "hello", 5, buffer, nullptr), QEL_ERR_NO_KEYWORD_GENERATOR);

  // 1000 bytes and then 15384 make exactly one block of 16384.
  std::vector<char> audio(16384);
  EXPECT_EQ(KOBAudioWrite(handle, audio.data(), 1000), 0);
  EXPECT_EQ(KOBAudioWrite(handle, audio.data(), 15384), 0);
  EXPECT_EQ(KOBAudioWrite(handle, nullptr, 10), QEL_ERR_NO_ENGINE_WRITE);
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(FrontStats().steps, 1);
  EXPECT_EQ(events, 1);
}

// The library's own ids that take a number: one decimal number in the id's range, or a refusal that is
// logged and changes nothing.
TEST_F(Exports, OwnNumberTextsOutsideTheirRangeAreRefused) {
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, Config("", "zuv_enable=1\nres_path=x").c_str(), "", Count, nullptr), 0);
  const struct {
    int id;
    const char* text;
    bool accepted;
  } cases[] = {
      {QEL_SET_PRE_FREE_TIME, "1500", true},
      {QEL_SET_PRE_FREE_TIME, "0", true},
      {QEL_SET_PRE_FREE_TIME, " 250 ", true},
      {QEL_SET_PRE_FREE_TIME, "+20", true},
      {QEL_SET_PRE_FREE_TIME, "2147483647", true},  // past the kept audio: from the oldest block on
      {QEL_SET_PRE_FREE_TIME, "", false},
      {QEL_SET_PRE_FREE_TIME, "   ", false},
      {QEL_SET_PRE_FREE_TIME, "ms", false},
      {QEL_SET_PRE_FREE_TIME, "1000ms", false},
      {QEL_SET_PRE_FREE_TIME, "15 00", false},
      {QEL_SET_PRE_FREE_TIME, "1.5", false},
      {QEL_SET_PRE_FREE_TIME, "0x10", false},
      {QEL_SET_PRE_FREE_TIME, "-1", false},
      {QEL_SET_PRE_FREE_TIME, "--1", false},
      {QEL_SET_PRE_FREE_TIME, "+-1", false},
      {QEL_SET_PRE_FREE_TIME, "+", false},
      {QEL_SET_PRE_FREE_TIME, "2147483648", false},
      {QEL_SET_PRE_FREE_TIME, "99999999999999999999999", false},
      {QEL_SET_FRONT_NICE, "5", true},
      {QEL_SET_FRONT_NICE, "-39", true},
      {QEL_SET_FRONT_NICE, "39", true},
      {QEL_SET_FRONT_NICE, "40", false},
      {QEL_SET_FRONT_NICE, "-40", false},
      {QEL_SET_FRONT_NICE, "five", false},
      {QEL_SET_FRONT_NICE, "", false},
      {QEL_SET_FRONT_NICE, "4294967301", false},  // 5 after a wrap to 32 bits
      {QEL_SET_BACK_NICE, " -3", true},
      {QEL_SET_BACK_NICE, "3 4", false},
      {QEL_SET_BACK_NICE, "100", false},
      {QEL_SET_BACK_NICE, "1e1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KOBSetParameter(handle, c.id, c.text), c.accepted ? 0 : QEL_ERR_SET_PARAM)
        << c.id << " \"" << c.text << '"';
    const bool logged = TakeLog().find("is not a decimal number in") != std::string::npos;
    EXPECT_EQ(logged, !c.accepted) << c.id << " \"" << c.text << '"';
  }
  EXPECT_EQ(KOBDestroy(handle), 0);
}

// The front engine's ids take their values as decimal text, read into the engine's payload; a text that
// is not the id's numbers never reaches the engine (which would read its fixed payload past the text).
const struct FrontValue {
  int id;
  const char* text;
  int code;
} kFrontValues[] = {
    {KOB_PARAM_CHIEF_BEAM, "1", 0},
    {KOB_PARAM_CHIEF_BEAM, " -1 ", 0},
    {KOB_PARAM_CHIEF_BEAM, "", QEL_ERR_SET_PARAM},
    {KOB_PARAM_CHIEF_BEAM, "6", QEL_ERR_SET_PARAM},  // the engine's own range check
    {KOB_PARAM_PRE_WK_INFO, "1", QEL_ERR_SET_PARAM},
    {KOB_PARAM_PRE_WK_INFO, "1,2,3", 0},
    {KOB_PARAM_PRE_WK_INFO, "1,2,3,4", QEL_ERR_SET_PARAM},
    {KOB_PARAM_PRE_WK_INFO, "1,,3", QEL_ERR_SET_PARAM},
    {KOB_PARAM_STORED_9, "", QEL_ERR_SET_PARAM},
    {KOB_PARAM_STORED_9, "7", 0},
    {KOB_PARAM_STORED_9, "2147483648", QEL_ERR_SET_PARAM},
    {KOB_PARAM_STORED_9, "7x", QEL_ERR_SET_PARAM},
    {KOB_PARAM_STORED_3, "255", 0},
    {KOB_PARAM_STORED_3, "256", QEL_ERR_SET_PARAM},
    {KOB_PARAM_BEAM_POWER_PACKET, "", 0},
    {0x1234, "1", QEL_ERR_SET_PARAM},  // unknown to the engine
};

TEST(FrontParameters, TextsAreReadIntoTheEnginesPayloads) {
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, nullptr), 0);  // the real front engine
  for (const FrontValue& v : kFrontValues)
    EXPECT_EQ(KOBSetParameter(handle, v.id, v.text), v.code) << std::hex << v.id << " \"" << v.text << '"';
  EXPECT_EQ(KOBDestroy(handle), 0);
}

TEST_F(Exports, FrontParameterTextsArriveAsNumbers) {
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, nullptr), 0);
  EXPECT_EQ(KOBSetParameter(handle, KOB_PARAM_CHIEF_BEAM, "2"), 0);
  EXPECT_EQ(FrontStats().chief_beam, 2);
  EXPECT_EQ(KOBSetParameter(handle, KOB_PARAM_CHIEF_BEAM, "x"), QEL_ERR_SET_PARAM);
  EXPECT_EQ(FrontStats().chief_beam, 2);
  EXPECT_NE(TakeLog().find("is not the numbers of paramid:2000004"), std::string::npos);
  EXPECT_EQ(KOBDestroy(handle), 0);
}

TEST_F(Exports, ReloadReplacesTheWakeUpWrapperOnlyWhenTheNewOneStarts) {
  void* handle = nullptr;
  int events = 0;
  ASSERT_EQ(KOBNewModern(&handle, Config("", "zuv_enable=1\nres_path=old.pkg").c_str(), "", Count, &events),
            0);
  std::vector<char> block(16384);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(KOBAudioWrite(handle, block.data(), 16384), 0);
  fakes_.zuv.init_result = 600123;
  EXPECT_EQ(KOBReloadResource(handle, "broken.pkg"), 600123);
  EXPECT_EQ(fakes_.zuv.live, 1);  // the old wrapper stays, the failed one is torn down
  EXPECT_EQ(fakes_.zuv.uinits, 1);
  fakes_.zuv.init_result = 0;
  EXPECT_EQ(KOBReloadResource(handle, "new.pkg"), 0);
  EXPECT_EQ(fakes_.last_zuv.load()->settings.res_path, "new.pkg");
  EXPECT_EQ(fakes_.zuv.live, 1);
  EXPECT_EQ(fakes_.zuv.uinits, 2);  // the old one
  for (int i = 0; i < 5; ++i) ASSERT_EQ(KOBAudioWrite(handle, block.data(), 16384), 0);
  EXPECT_EQ(KOBRestart(handle), 0);
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(fakes_.zuv.frames, 10);  // no frame lost or held across the reloads
  EXPECT_EQ(events, 10);
  EXPECT_EQ(fakes_.zuv.live, 0);
}

// Without a front engine the host writes the wake-up frames (a 1024-byte block for each of the three
// instances) in pieces of any length: they are gathered into frames, in order, across the writes.
TEST_F(Exports, DirectRoadWithoutFrontEngine) {
  void* handle = nullptr;
  ASSERT_EQ(
      KOBNewModern(&handle, Config("kob_enable=0", "zuv_enable=1\nres_path=x").c_str(), "", Count, nullptr),
      0);
  fakes_.zuv.keep_bytes = true;
  const auto samples = Samples(2, 7);
  const std::vector<char> audio = Encode(samples, 2);  // 16384 bytes: five frames of 3072 and a part
  std::size_t at = 0;
  for (const std::size_t n : {1u, 1024u, 3071u, 6144u}) {
    ASSERT_EQ(KOBAudioWrite(handle, audio.data() + at, static_cast<unsigned>(n)), 0) << n;
    at += n;
  }
  EXPECT_EQ(fakes_.zuv.frames, 3);  // 10240 bytes: three frames, 1024 bytes kept
  ASSERT_EQ(KOBAudioWrite(handle, audio.data() + at, static_cast<unsigned>(audio.size() - at)), 0);
  EXPECT_EQ(fakes_.zuv.frames, 5);
  EXPECT_EQ(fakes_.zuv.bytes, std::string(audio.data(), 5 * 3072));
  EXPECT_EQ(KOBResetEng(handle), 0);                                               // forgets the decision
  EXPECT_EQ(KOBSetRealBeam(handle, 0), QEL_ERR_BEAM);                              // no front engine to steer
  EXPECT_EQ(KOBSetParameter(handle, KOB_PARAM_STORED_9, "1"), QEL_ERR_SET_PARAM);  // nor to configure
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(FrontStats().creates, 0);
}

TEST_F(Exports, ShowLogAcceptsLevelsOneToFive) {
  EXPECT_EQ(KOBSetShowLog(3), 1);
  EXPECT_EQ(KOBSetShowLog(9), 0);
  EXPECT_EQ(KOBSetShowLog(2), 1);
  EXPECT_STREQ(KOBGetVersion(), "2.0.4.bdb249c4.dev.20240726T09:22:56(6mic.vivara.std.31770)");
}

// A creation writes its own debug records whatever the host's threshold, while the records of other
// threads, written meanwhile, and its own after it keep to the threshold, which the host still reads.
TEST_F(Exports, StartUpWritesItsDebugRecordsAndLeavesTheHostsThresholdAlone) {
  ASSERT_EQ(KOBSetShowLog(QEL_LOG_ERR), 1);
  FrontStats().on_create = [] {
    QEL_LOG(kLogDebug, "the start-up's own record");
    std::thread([] {
      QEL_LOG(kLogDebug, "another thread's debug record");
      QEL_LOG(kLogErr, "another thread's error record");
    }).join();
  };
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, Config().c_str(), "", Count, nullptr), 0);
  FrontStats().on_create = nullptr;
  EXPECT_EQ(FrontStats().log_level_at_create, QEL_LOG_ERR);  // also while the creation runs
  QEL_LOG(kLogDebug, "a record after the start-up");
  EXPECT_EQ(KOBDestroy(handle), 0);
  const std::string log = TakeLog();
  EXPECT_NE(log.find("][DEBUG][readFrontAudioParam:"), std::string::npos) << log;
  EXPECT_NE(log.find("the start-up's own record"), std::string::npos) << log;
  EXPECT_NE(log.find("another thread's error record"), std::string::npos) << log;
  EXPECT_EQ(log.find("another thread's debug record"), std::string::npos) << log;
  EXPECT_EQ(log.find("a record after the start-up"), std::string::npos) << log;
  EXPECT_EQ(log.find("destroyKob write_block_size_"), std::string::npos) << log;

  std::vector<std::thread> creators;
  for (int t = 0; t < 4; ++t) {
    creators.emplace_back([] {
      for (int i = 0; i < 10; ++i) {
        void* h = nullptr;
        ASSERT_EQ(KOBNewModern(&h, Config().c_str(), "", Count, nullptr), 0);
        ASSERT_EQ(KOBDestroy(h), 0);
      }
    });
  }
  for (auto& creator : creators) creator.join();
  EXPECT_EQ(getLogLevel(), QEL_LOG_ERR);
  KOBSetShowLog(QEL_LOG_INFO);
}

}  // namespace
}  // namespace qel::api::testing
