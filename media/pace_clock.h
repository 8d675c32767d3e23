// Time for the media threads' pacing: a millisecond tick and a sleep, injectable so tests can see
// and shorten every pause.
#pragma once

#include <cstdint>

namespace voxa::media {

class PaceClock {
 public:
  virtual ~PaceClock() = default;
  // Any thread: milliseconds of a monotonic clock, wrapping at 2^32.
  virtual uint32_t tickMs() = 0;
  // Any thread: blocks the calling thread for `ms` milliseconds.
  virtual void sleepMs(int ms) = 0;
};

// The real monotonic clock.
class SteadyPaceClock : public PaceClock {
 public:
  uint32_t tickMs() override;
  void sleepMs(int ms) override;
};

}  // namespace voxa::media
