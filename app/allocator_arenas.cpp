#include "app/allocator_arenas.h"

// Before the check below: __GLIBC__ comes with the C library's own headers, so without one the
// check is false everywhere and the cap silently does nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace voxa::app {

void limitAllocatorArenas() {
#if defined(__GLIBC__)
  // An explicit MALLOC_ARENA_MAX from the environment wins.
  constexpr int kArenas = 2;
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace voxa::app
