#include "transport/rate_controller.h"

#include <algorithm>

namespace p2p::transport {
namespace {

constexpr double kPacingGain = 1.25;
constexpr double kMinPacingRate = 50e6 / 8;
constexpr double kMaxPacingRate = 10e9 / 8;
constexpr uint64_t kMinCwnd = 256u << 10;
constexpr uint64_t kMaxCwnd = 8u << 20;

}  // namespace

RateController::RateController(int64_t nowUs, double burstBytes)
    : burstBytes_(burstBytes),
      sampleStartUs_(nowUs),
      pacingRate_(kMinPacingRate),
      cwnd_(kMinCwnd),
      tokens_(burstBytes),
      lastRefillUs_(nowUs) {}

void RateController::update(int64_t nowUs, int64_t srttUs, int64_t minRttUs) {
  const int64_t interval = std::clamp<int64_t>(srttUs, 10'000, 200'000);
  if (nowUs - sampleStartUs_ < interval) return;
  const double rate = static_cast<double>(ackedBytes_ - sampleStartBytes_) * 1e6 /
                      static_cast<double>(nowUs - sampleStartUs_);
  samples_[sampleIndex_++ % samples_.size()] = rate;
  sampleStartUs_ = nowUs;
  sampleStartBytes_ = ackedBytes_;
  const double bottleneck = *std::max_element(samples_.begin(), samples_.end());
  pacingRate_ = std::clamp(kPacingGain * bottleneck, kMinPacingRate, kMaxPacingRate);
  const double bdp = bottleneck * static_cast<double>(std::max<int64_t>(minRttUs, 1'000)) / 1e6;
  cwnd_ = std::clamp(static_cast<uint64_t>(2 * bdp), kMinCwnd, kMaxCwnd);
}

void RateController::refill(int64_t nowUs) {
  const double burst = std::max(burstBytes_, pacingRate_ * 0.002);
  tokens_ = std::min(burst, tokens_ + pacingRate_ * static_cast<double>(nowUs - lastRefillUs_) / 1e6);
  lastRefillUs_ = nowUs;
}

int64_t RateController::nextSendUs(int64_t nowUs) const {
  const double refilled = tokens_ + pacingRate_ * static_cast<double>(nowUs - lastRefillUs_) / 1e6;
  if (refilled > 0) return nowUs;
  return nowUs + 1 + static_cast<int64_t>(-refilled * 1e6 / pacingRate_);
}

}  // namespace p2p::transport
