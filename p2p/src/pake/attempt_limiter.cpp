/*
 * Admits or refuses attempts by comparing the time with the end of the current lock, which admit()
 * itself extends.
 */
#include "pake/attempt_limiter.h"

#include <algorithm>

namespace p2p::pake {

int64_t AttemptLimiter::nextAllowedUs(int64_t nowUs) const { return std::max(nowUs, lockedUntilUs_); }

AttemptLimiter::Decision AttemptLimiter::admit(int64_t nowUs) {
  if (nowUs < lockedUntilUs_) return {false, lockedUntilUs_};
  if (failures_ > 0 && nowUs - lastAttemptUs_ >= kForgetUs) succeeded();
  lastAttemptUs_ = nowUs;
  if (++failures_ >= kFreeAttempts) {
    // Successive locks last 1, 2, 4, 8 and then 15 minutes, as 16 exceeds the cap.
    lastLockUs_ = lastLockUs_ == 0 ? kFirstLockUs : std::min(2 * lastLockUs_, kMaxLockUs);
    lockedUntilUs_ = nowUs + lastLockUs_;
  }
  return {true, nextAllowedUs(nowUs)};
}

}  // namespace p2p::pake
