// Counts the heap allocations of the test executable that links alloc_counter.cpp.
#pragma once

namespace zuv_test {
// operator new calls since the process started.
long Allocations();
}  // namespace zuv_test
