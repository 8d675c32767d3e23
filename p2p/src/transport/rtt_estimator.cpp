/*
 * Keeps round-trip figures in integer microseconds; the first measured sample overwrites the
 * seeded average, later ones are blended in.
 */
#include "transport/rtt_estimator.h"

#include <algorithm>
#include <cstdlib>

namespace p2p::transport {

void RttEstimator::seed(int64_t rttUs) {
  if (rttUs <= 0) return;
  srttUs_ = rttUs;
  rttvarUs_ = rttUs / 2;
  minRttUs_ = rttUs;
}

void RttEstimator::addSample(int64_t sampleUs, int64_t nowUs) {
  if (!haveSample_) {
    srttUs_ = sampleUs;
    rttvarUs_ = sampleUs / 2;
    haveSample_ = true;
  } else {
    // Needs the old average, so it comes before that is updated: 100 ms average, 50 ms variation
    // and a 60 ms sample give 47.5 ms, then 95 ms.
    rttvarUs_ = (3 * rttvarUs_ + std::abs(srttUs_ - sampleUs)) / 4;
    srttUs_ = (7 * srttUs_ + sampleUs) / 8;
  }
  windowMinUs_ = std::min(windowMinUs_, sampleUs);
  // A minimum older than the window gives way to the lowest sample seen since it was set.
  if (sampleUs < minRttUs_ || nowUs - minRttStampUs_ > kMinWindowUs) {
    minRttUs_ = std::min(sampleUs, windowMinUs_);
    minRttStampUs_ = nowUs;
    windowMinUs_ = INT64_MAX;
  }
}

int64_t RttEstimator::rtoUs(int backoff) const {
  // With average 100 ms and variation 10 ms the doubled average wins: 205 ms, or 820 ms at backoff
  // 2.
  const int64_t base = std::max(srttUs_ + 4 * rttvarUs_, 2 * srttUs_) + 5'000;
  return std::min<int64_t>(std::max<int64_t>(base, 10'000) << backoff, 2'000'000);
}

}  // namespace p2p::transport
