#include "transport/rate_controller.h"

#include <algorithm>

namespace p2p::transport {
namespace {

constexpr double kStartupGain = 2.77;  // 2/ln 2: doubles the rate each round trip
constexpr double kDrainGain = 1 / kStartupGain;
constexpr double kCwndGain = 2;
constexpr double kProbeGains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kProbeCycleLength = sizeof(kProbeGains) / sizeof(kProbeGains[0]);
constexpr double kInitialWindowDatagrams = 32;
constexpr uint64_t kMinCwnd = 4 * RateController::kDatagramBytes;
constexpr uint64_t kMaxCwnd = 8u << 20;
constexpr double kMinPacingRate = 2'000;  // 16 kbit/s: a path slower than this is not a path
constexpr double kMaxPacingRate = 10e9 / 8;
// Congestion, as opposed to random loss: more than this share lost in a round while the queueing
// delay has grown beyond half the minimum round trip (and at least 5 ms).
constexpr double kCongestedLossShare = 0.02;
constexpr double kCongestionBackoff = 0.85;
// The window spans at least this long a round trip: acknowledgements wait up to 2 ms at the
// receiver and for the threads on both ends, so on a LAN or loopback a window of the bare minimum
// round trip would starve the very measurement it is made from.
constexpr int64_t kMinWindowRttUs = 5'000;
// Every few seconds a bulk sender lets its window fall to the minimum for a couple of round trips:
// the queue it keeps drains and its minimum round trip is measured afresh. A session that joined a
// path where another kept a queue standing would otherwise count that queue as path, keep a larger
// window and take ever more of the link.
constexpr int64_t kProbeRttIntervalUs = 5'000'000;
constexpr int64_t kProbeRttHoldUs = 20'000;
// Sessions sharing a bottleneck are held by their windows, each in proportion to its own estimate,
// which keeps any split once reached. A few datagrams' allowance added to every window gives the
// smaller share the larger relative room, so the split moves towards even shares.
constexpr double kShareAllowanceDatagrams = 8;

double windowSeconds(int64_t minRttUs) {
  return static_cast<double>(std::max(minRttUs, kMinWindowRttUs)) / 1e6;
}

}  // namespace

RateController::RateController(int64_t nowUs, int64_t initialRttUs)
    : deliveredTimeUs_(nowUs),
      newestAckedSentUs_(nowUs),
      initialRttUs_(initialRttUs),
      pacingRate_(0),
      cwnd_(static_cast<uint64_t>(kInitialWindowDatagrams * kDatagramBytes)),
      tokens_(0),
      lastRefillUs_(nowUs) {
  updateOutputs(initialRttUs);
  tokens_ = burstBytes();
}

void RateController::setInitialRtt(int64_t rttUs) {
  if (rttUs <= 0 || bottleneck_ > 0) return;
  initialRttUs_ = rttUs;
  updateOutputs(rttUs);
}

DeliverySnapshot RateController::onSend(int64_t nowUs, bool idle, bool appLimited, uint64_t inFlight) {
  // After a quiet spell the delivery clock restarts, so the pause is not read as a slow path.
  if (idle) {
    deliveredTimeUs_ = nowUs;
    newestAckedSentUs_ = nowUs;
  }
  // A live stream sends a frame, pauses, sends the next: a sample spanning a pause measures the
  // application, not the path, until everything sent before the pause has been delivered.
  if (appLimited) appLimitedUntil_ = std::max<uint64_t>(delivered_ + inFlight, 1);
  return DeliverySnapshot{delivered_, deliveredTimeUs_, newestAckedSentUs_,
                          appLimited || appLimitedUntil_ != 0};
}

void RateController::onAcked(const DeliverySnapshot& snapshot, size_t bytes, int64_t sentUs, int64_t nowUs) {
  delivered_ += bytes;
  deliveredInRound_ += bytes;
  if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
  deliveredTimeUs_ = nowUs;
  newestAckedSentUs_ = std::max(newestAckedSentUs_, sentUs);
  if (snapshot.delivered >= roundEndDelivered_) {
    roundEnded_ = true;
    roundEndDelivered_ = delivered_;
  }
  // The rate over the slower of the two intervals: how fast this data left, and how fast it came
  // back; either alone can be compressed by bunching.
  const int64_t sendInterval = sentUs - snapshot.firstSentUs;
  const int64_t ackInterval = nowUs - snapshot.deliveredTimeUs;
  const int64_t interval = std::max(sendInterval, ackInterval);
  if (interval <= 0) return;
  const double rate =
      static_cast<double>(delivered_ - snapshot.delivered) * 1e6 / static_cast<double>(interval);
  takeSample(rate, snapshot.appLimited);
}

void RateController::takeSample(double rate, bool appLimited) {
  // A sample taken while the application was short of data only says the path is at least that fast.
  double& slot = roundMax_[round_ % roundMax_.size()];
  if (appLimited && rate < bottleneck_) return;
  roundMeasured_ = true;
  slot = std::max(slot, rate);
  bottleneck_ = std::max(bottleneck_, rate);
}

void RateController::onAckProcessed(int64_t nowUs, uint64_t inFlight, int64_t srttUs, int64_t minRttUs) {
  if (roundEnded_) {
    roundEnded_ = false;
    endRound(srttUs, minRttUs);
  }
  switch (phase_) {
    case Phase::kStartup:
      break;
    case Phase::kDrain:
      if (static_cast<double>(inFlight) <= bottleneck_ * windowSeconds(minRttUs)) {
        phase_ = Phase::kProbe;
        cycleIndex_ = 2;  // start cruising; the next probe comes a few round trips later
        cycleStartUs_ = nowUs;
        probeRttDueUs_ = nowUs + kProbeRttIntervalUs;
      }
      break;
    case Phase::kProbe:
      advanceProbeCycle(nowUs, inFlight, minRttUs);
      if (nowUs >= probeRttDueUs_) {
        // Only a sender that keeps a queue standing drains it (one limited by its application, or
        // whose round trip is near the minimum, has nothing to drain).
        const bool standingQueue = srttUs - minRttUs > std::max<int64_t>(minRttUs / 4, 5'000);
        if (appLimitedUntil_ != 0 || !standingQueue) {
          probeRttDueUs_ = nowUs + kProbeRttIntervalUs;
        } else {
          phase_ = Phase::kProbeRtt;
          probeRttDoneUs_ = 0;
        }
      }
      break;
    case Phase::kProbeRtt:
      probeRtt(nowUs, inFlight, minRttUs);
      break;
  }
  updateOutputs(minRttUs);
}

void RateController::endRound(int64_t srttUs, int64_t minRttUs) {
  const double lossShare =
      deliveredInRound_ + lostInRound_ > 0
          ? static_cast<double>(lostInRound_) / static_cast<double>(deliveredInRound_ + lostInRound_)
          : 0;
  const int64_t queueingUs = srttUs - minRttUs;
  const bool congested =
      lossShare > kCongestedLossShare && queueingUs > std::max<int64_t>(minRttUs / 2, 5'000);
  deliveredInRound_ = 0;
  lostInRound_ = 0;
  // A round that only saw the application's own pace says nothing new about the path: the
  // estimate it had carries over, instead of ageing out while a live stream is quiet.
  double& slot = roundMax_[round_ % roundMax_.size()];
  if (!roundMeasured_) slot = std::max(slot, bottleneck_);
  roundMeasured_ = false;
  // Next round: the oldest round's samples leave the estimate.
  ++round_;
  roundMax_[round_ % roundMax_.size()] = 0;
  bottleneck_ = *std::max_element(roundMax_.begin(), roundMax_.end());
  if (congested) {
    for (double& r : roundMax_) r *= kCongestionBackoff;
    bottleneck_ *= kCongestionBackoff;
  }
  if (phase_ == Phase::kStartup) {
    if (bottleneck_ >= fullBandwidth_ * 1.25) {
      fullBandwidth_ = bottleneck_;
      roundsWithoutGrowth_ = 0;
    } else if (++roundsWithoutGrowth_ >= 3 || congested) {
      phase_ = Phase::kDrain;
    }
  }
}

void RateController::advanceProbeCycle(int64_t nowUs, uint64_t inFlight, int64_t minRttUs) {
  const double bdp = bottleneck_ * windowSeconds(minRttUs);
  const double gain = kProbeGains[cycleIndex_];
  bool next = nowUs - cycleStartUs_ > minRttUs;
  // Probing lasts until the extra data is really in flight; draining ends as soon as the queue is gone.
  if (gain > 1 && static_cast<double>(inFlight) < gain * bdp && nowUs - cycleStartUs_ < 4 * minRttUs)
    next = false;
  if (gain < 1 && static_cast<double>(inFlight) <= bdp) next = true;
  if (!next) return;
  cycleIndex_ = (cycleIndex_ + 1) % kProbeCycleLength;
  cycleStartUs_ = nowUs;
}

void RateController::probeRtt(int64_t nowUs, uint64_t inFlight, int64_t minRttUs) {
  if (probeRttDoneUs_ == 0 && inFlight <= kMinCwnd)
    probeRttDoneUs_ = nowUs + std::max(minRttUs, kProbeRttHoldUs);
  if (probeRttDoneUs_ == 0 || nowUs < probeRttDoneUs_) return;
  phase_ = Phase::kProbe;
  cycleIndex_ = 2;
  cycleStartUs_ = nowUs;
  probeRttDueUs_ = nowUs + kProbeRttIntervalUs;
}

void RateController::updateOutputs(int64_t minRttUs) {
  const double rtt = windowSeconds(minRttUs);
  if (bottleneck_ <= 0) {
    // Nothing measured yet: the initial window over the handshake's round trip, rising as in start-up.
    const double initialRtt = static_cast<double>(std::max<int64_t>(initialRttUs_, 1'000)) / 1e6;
    pacingRate_ =
        std::clamp(kStartupGain * static_cast<double>(cwnd_) / initialRtt, kMinPacingRate, kMaxPacingRate);
    return;
  }
  double gain = 1;
  double cwndGain = kCwndGain;
  switch (phase_) {
    case Phase::kStartup:
      gain = kStartupGain;
      cwndGain = kStartupGain;
      break;
    case Phase::kDrain:
      gain = kDrainGain;
      cwndGain = kStartupGain;
      break;
    case Phase::kProbe:
      gain = kProbeGains[cycleIndex_];
      break;
    case Phase::kProbeRtt:
      cwndGain = 0;  // the window falls to its minimum
      break;
  }
  pacingRate_ = std::clamp(gain * bottleneck_, kMinPacingRate, kMaxPacingRate);
  const double bdp = bottleneck_ * rtt;
  const double allowance =
      phase_ == Phase::kProbe ? std::min(kShareAllowanceDatagrams * kDatagramBytes, bdp) : 0;
  const auto target = static_cast<uint64_t>(cwndGain * bdp + allowance);
  // In start-up the window never shrinks: it only grows with what was delivered.
  const uint64_t floor = phase_ == Phase::kStartup ? cwnd_ : kMinCwnd;
  cwnd_ = std::clamp(std::max(target, floor), kMinCwnd, kMaxCwnd);
}

double RateController::burstBytes() const {
  // About a millisecond at the pacing rate, and at least two datagrams: a frame never leaves as
  // one burst into a shallow bottleneck queue.
  return std::max(2.0 * kDatagramBytes, pacingRate_ * 0.001);
}

void RateController::refill(int64_t nowUs) {
  tokens_ = std::min(burstBytes(), tokens_ + pacingRate_ * static_cast<double>(nowUs - lastRefillUs_) / 1e6);
  lastRefillUs_ = nowUs;
}

int64_t RateController::nextSendUs(int64_t nowUs) const {
  const double refilled = tokens_ + pacingRate_ * static_cast<double>(nowUs - lastRefillUs_) / 1e6;
  if (refilled > 0) return nowUs;
  return nowUs + 1 + static_cast<int64_t>(-refilled * 1e6 / pacingRate_);
}

}  // namespace p2p::transport
