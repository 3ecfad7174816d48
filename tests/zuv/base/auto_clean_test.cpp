/*
 * Checks that undo steps added to a scope guard run when its scope ends, newest first, and not
 * after a release. The steps append to one shared trace string, which is cleared before a scope
 * opens and compared after it closes, since nothing is undone earlier.
 */
#include "zuv/include/util/auto_clean.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_trace;
int Undo(char name, const int* v) {
  g_trace.push_back(name);
  g_trace.push_back(static_cast<char>('0' + *v));
  return 0;
}
int UndoA(int* v) { return Undo('a', v); }
int UndoB(int* v) { return Undo('b', v); }

TEST(AutoClean, UndoesInReverseUnlessReleased) {
  g_trace.clear();
  {
    spZuv::AutoClean clean;
    clean.add([] { g_trace.push_back('1'); });
    clean.add([] { g_trace.push_back('2'); });
    clean.add([] { g_trace.push_back('3'); });
  }
  EXPECT_EQ(g_trace, "321");
  g_trace.clear();
  {
    spZuv::AutoClean clean;
    clean.add([] { g_trace.push_back('1'); });
    clean.release();
    clean.release();
  }
  EXPECT_EQ(g_trace, "");
}

TEST(AutoClean, CallsTheVariablesValueAtUndoTime) {
  g_trace.clear();
  int (*entry)(int*) = UndoA;
  int value = 5;
  {
    spZuv::AutoClean clean;
    // The guard must follow entry itself, so the assignment below still decides which function
    // runs.
    clean.reg(&value, entry);
    entry = UndoB;
  }
  EXPECT_EQ(g_trace, "b5");
  g_trace.clear();
  {
    spZuv::AutoClean clean;
    clean.reg(&value, entry);
    entry = nullptr;  // an emptied table entry is skipped
  }
  EXPECT_EQ(g_trace, "");
}

}  // namespace
