/*
 * Keeps two separately doubling delays, and a failure after a long enough delivery resets both.
 */
#include "voxacam/reconnect_policy.h"

#include <algorithm>

namespace voxa::voxacam {

void ReconnectPolicy::delivered(int64_t nowMs) {
  if (deliveringSinceMs_ < 0) deliveringSinceMs_ = nowMs;
}

int64_t ReconnectPolicy::failed(SourceFailure failure, int64_t nowMs) {
  if (deliveringSinceMs_ >= 0 && nowMs - deliveringSinceMs_ >= kHealthyAfterMs) {
    nextDelayMs_ = kFirstDelayMs;
    nextAuthDelayMs_ = kFirstAuthDelayMs;
  }
  deliveringSinceMs_ = -1;
  if (failure == SourceFailure::kFormatChanged) return 0;
  if (failure == SourceFailure::kUnauthorized) {
    const int64_t delay = nextAuthDelayMs_;
    nextAuthDelayMs_ = std::min(nextAuthDelayMs_ * 2, kMaxAuthDelayMs);
    return delay;
  }
  const int64_t delay = nextDelayMs_;
  // The waits run 1, 2, 4, 8, 16 and then 30 s, as 32000 is cut to kMaxDelayMs.
  nextDelayMs_ = std::min(nextDelayMs_ * 2, kMaxDelayMs);
  return delay;
}

}  // namespace voxa::voxacam
