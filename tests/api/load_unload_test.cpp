// The shared library as a host loads it: opened, used and closed again many times in one process, with
// nothing left mapped and nothing written on standard output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "include/qel/qel_vuv6_vivara.h"

namespace {

std::atomic<int> g_outputs{0};
std::atomic<int> g_log_records{0};

int Count(qel_common_callback_type_e kind, void*, int, void*, int, void*) {
  if (kind == QEL_CB_OUTPUT_AUDIO) ++g_outputs;
  return 0;
}

void Log(const char*, int) { ++g_log_records; }

template <class Fn>
Fn Symbol(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  EXPECT_NE(symbol, nullptr) << name;
  return reinterpret_cast<Fn>(symbol);
}

TEST(LoadUnload, TheLibraryOpensRunsAndClosesRepeatedly) {
  const std::vector<std::int32_t> audio(4 * 512 * 8, 1 << 16);
  testing::internal::CaptureStdout();
  for (int cycle = 0; cycle < 12; ++cycle) {
    void* library = dlopen(QEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    Symbol<void (*)(qel_log_write_cb_t)>(library, "ResLogCB")(Log);
    auto create = Symbol<decltype(&KOBNewModern)>(library, "KOBNewModern");
    auto write = Symbol<decltype(&KOBAudioWrite)>(library, "KOBAudioWrite");
    auto destroy = Symbol<decltype(&KOBDestroy)>(library, "KOBDestroy");
    void* handle = nullptr;
    ASSERT_EQ(create(&handle, "[kob]\nkob_enable = 1\n[zuv]\nzuv_enable = 0\n", "", Count, nullptr), 0);
    const int before = g_outputs;
    ASSERT_EQ(write(handle, audio.data(), static_cast<unsigned>(audio.size() * 4)), 0);
    ASSERT_EQ(destroy(handle), 0);
    EXPECT_EQ(g_outputs - before, 4);
    ASSERT_EQ(dlclose(library), 0);
    // Really gone: the next open maps it afresh, so no static state survives from one cycle to the next.
    EXPECT_EQ(dlopen(QEL_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded after cycle " << cycle;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_GT(g_log_records, 0);
}

}  // namespace
