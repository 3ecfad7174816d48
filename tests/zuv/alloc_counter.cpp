/*
 * Replaces the global new and delete for the whole program, over malloc and free, with atomic
 * counts that tests can read.
 */
#include "tests/zuv/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_releases{0};
void Release(void* p) {
  // Deleting null releases nothing, so it is not counted.
  if (p != nullptr) g_releases.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

long zuv_test::Allocations() { return g_allocations.load(); }
long zuv_test::Releases() { return g_releases.load(); }

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would throw here, so zero bytes become one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
