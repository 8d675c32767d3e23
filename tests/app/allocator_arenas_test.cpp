// The heap cap has to hold in a real process: threads that allocate at the same time share the
// capped heaps instead of each settling on a new one.
#include "app/allocator_arenas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>

#include <barrier>
#endif

namespace voxa::app {
namespace {

#if defined(__GLIBC__)
// The allocator's own report (XML) names each heap once as <heap nr="N">.
int heapCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  malloc_info(0, report);
  std::fclose(report);
  const std::string xml(text, size);
  std::free(text);
  int heaps = 0;
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1))
    ++heaps;
  return heaps;
}
#endif

TEST(AllocatorArenas, ThreadsAllocatingAtOnceShareAtMostTwoHeaps) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the cap exists for glibc only";
#else
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) GTEST_SKIP() << "MALLOC_ARENA_MAX set from outside wins";
  limitAllocatorArenas();
  constexpr int kThreads = 8;
  std::barrier allocated(kThreads + 1), measured(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<void*> blocks;
      for (int n = 0; n < 64; ++n) blocks.push_back(std::malloc(1024));
      allocated.arrive_and_wait();
      measured.arrive_and_wait();  // held until counted, so no heap is handed on meanwhile
      for (void* b : blocks) std::free(b);
    });
  }
  allocated.arrive_and_wait();
  const int heaps = heapCount();
  measured.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_LE(heaps, 2);
#endif
}

}  // namespace
}  // namespace voxa::app
