// The C library's allocator keeps a heap per thread it has seen allocate (up to eight per core
// with glibc) and hands little of their freed memory back. The viewer starts a fresh set of
// worker threads with every connection, so each reconnection could settle on another heap and the
// resident size grew with every comeback of a camera. Capping the heaps keeps it flat; the small
// allocations of the workers stay in their threads' caches, so contention is not measurable.
#pragma once

namespace voxa::app {

// Main thread, before the first worker starts: caps the allocator's heaps where the C library
// allows it (glibc); elsewhere does nothing.
void limitAllocatorArenas();

}  // namespace voxa::app
