#include "app/allocator_arenas.h"

#if defined(__GLIBC__)
#include <malloc.h>

#include <cstdlib>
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
