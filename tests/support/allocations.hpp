// Counts the bytes this program holds from operator new, for tests of what
// a record costs. Include it in one source of a test program only: it
// replaces the global operator new and delete of that program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {

namespace allocation_count {
inline std::atomic<size_t> live{0};
inline std::atomic<size_t> peak{0};

inline void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t size = malloc_usable_size(p);
  const size_t now = live.fetch_add(size) + size;
  size_t was = peak.load();
  while (now > was && !peak.compare_exchange_weak(was, now)) {
  }
  return p;
}

inline void uncounted(void* p) {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace allocation_count

// The bytes held now, and the most held since the last reset.
inline size_t allocated() { return allocation_count::live.load(); }
inline size_t allocated_peak() { return allocation_count::peak.load(); }
inline void reset_allocated_peak() { allocation_count::peak.store(allocation_count::live.load()); }

}  // namespace testing_support

void* operator new(size_t n) { return testing_support::allocation_count::counted(n); }
void* operator new[](size_t n) { return testing_support::allocation_count::counted(n); }
void operator delete(void* p) noexcept { testing_support::allocation_count::uncounted(p); }
void operator delete[](void* p) noexcept { testing_support::allocation_count::uncounted(p); }
void operator delete(void* p, size_t) noexcept { testing_support::allocation_count::uncounted(p); }
void operator delete[](void* p, size_t) noexcept { testing_support::allocation_count::uncounted(p); }
