// Monotonic millisecond time and sleeping, behind a seam so tests can see and shorten pauses.
// A leaf: every layer that waits or measures time takes a Clock.
#pragma once

#include <cstdint>

namespace voxa {

class Clock {
 public:
  virtual ~Clock() = default;
  // Any thread: milliseconds of a monotonic clock, wrapping at 2^32.
  virtual uint32_t tickMs() = 0;
  // Any thread: blocks the calling thread for `ms` milliseconds.
  virtual void sleepMs(int ms) = 0;
};

// The real monotonic clock.
class SystemClock : public Clock {
 public:
  uint32_t tickMs() override;
  void sleepMs(int ms) override;
};

}  // namespace voxa
