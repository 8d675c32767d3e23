/*
 * Paces from the steady clock, which wall-clock changes never move, and returns at once from
 * sleeps of zero or less.
 */
#include "media/pace_clock.h"

#include <chrono>
#include <thread>

namespace voxa::media {

uint32_t SteadyPaceClock::tickMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SteadyPaceClock::sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace voxa::media
