/*
 * Ticks count from the steady clock's own epoch and are cut to 32 bits, so only differences
 * between two ticks carry meaning.
 */
#include "clock/clock.h"

#include <chrono>
#include <thread>

namespace voxa {

uint32_t SystemClock::tickMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SystemClock::sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace voxa
