// Counts the heap allocations of the test executable that links alloc_counter.cpp.
#pragma once

namespace zuv_test {
// operator new calls since the process started.
long Allocations();
// operator delete calls of non-null pointers since the process started.
long Releases();
}  // namespace zuv_test
